#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the posix preset and runs the example echo host on 127.0.0.1:7000.
# Stop it with Ctrl-C. Extra arguments go to the host (echo --help lists them).
# Its log goes to Log/ beside the executable, configured by LOGFILE.INI there.
#
# Environment: TALVORN_BUILD_ROOT  where the build tree goes (default: build/)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${TALVORN_BUILD_ROOT:-$repo/build}/posix

cmake --preset posix -B "$dir"
cmake --build "$dir" -j "${TALVORN_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target echo
exec "$dir/examples/echo" --port 7000 --bind 127.0.0.1 "$@"
