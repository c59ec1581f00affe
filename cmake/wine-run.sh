#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program of the win32 build under Wine, quietly and without a
# display, in a Wine prefix of its own inside the build tree.
#
#   wine-run.sh PREFIX PROGRAM [ARGS...]
#
# The prefix is created on first use. ctest may start several programs at
# once, so the creation is serialised with a lock and marked done by a stamp
# file; a half-made prefix (an interrupted first run) is completed by the next
# wineboot, which updates whatever is already there.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 PREFIX PROGRAM [ARGS...]" >&2
    exit 2
fi
prefix=$1
shift
# Wine takes only an absolute prefix.
case $prefix in
/*) ;;
*) prefix=$(pwd)/$prefix ;;
esac

WINEPREFIX=$prefix
WINEDEBUG=-all
# No menu entries, and no offer to install the .NET or HTML runtimes: none of
# our programs needs them and the offer would wait for a click.
WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
# Wine refuses a prefix without a home to put user folders in.
: "${HOME:=$prefix}"
export HOME

stamp=$prefix/.talvorn-ready
if [ ! -f "$stamp" ]; then
    mkdir -p "$(dirname "$prefix")"
    lock=$prefix.lock
    (
        flock 9
        if [ ! -f "$stamp" ]; then
            mkdir -p "$prefix"
            if ! wineboot -i >"$prefix.init.log" 2>&1; then
                echo "wine-run.sh: creating the Wine prefix failed; see $prefix.init.log" >&2
                exit 1
            fi
            # Let the first wineserver finish writing the registry before use.
            wineserver -w || true
            touch "$stamp"
        fi
    ) 9>"$lock"
fi

# Start the Wine server, and through a first small program the system
# processes it runs, with no link to our output: whatever holds our stdout or
# stderr open keeps a caller such as ctest waiting for the end of the output,
# and these outlive the program by a while. The server then stays a few
# seconds after its last program, so that the next test finds it running.
# wineserver fails when a server for this prefix already runs: then the system
# processes are up too.
if wineserver -p"${TALVORN_WINE_PERSIST:-5}" </dev/null >/dev/null 2>&1; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
fi

exec wine "$@"
