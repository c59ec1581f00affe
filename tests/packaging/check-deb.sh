#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Makes the .deb of a posix build, installs it into this machine's /usr, builds
# and runs the echo exchange of hosts that find the library there by the
# system's own search paths alone (find_package with no prefix given,
# pkg-config with no path and no rpath, dlopen of the SONAME, the Python and
# C# bindings without a path), then removes
# the package again and checks that nothing of it is left, so that the next
# run starts from the same machine.
#
# It changes the system: it is for a throwaway machine such as CI's, and it
# must run as root. A package "talvorn" installed before is not touched: the
# check refuses to run.
#
# Usage: check-deb.sh --build DIR --source DIR --work DIR [--cc CC]
# WORK is emptied first and left behind for inspection.
set -euo pipefail

build="" source="" work="" cc=cc
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    *) echo "check-deb.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -z "$build" ] || [ -z "$source" ] || [ -z "$work" ]; then
    echo "check-deb.sh: --build, --source and --work are needed" >&2
    exit 2
fi
# apt-get takes a package file only by a path with a directory in it.
build=$(realpath -m "$build") source=$(realpath -m "$source") work=$(realpath -m "$work")
# The hosts here include python3 and mono in /usr/bin: their log goes into the work folder.
export TALVORN_LOG_DIR=$work/log

current="setting up"
fail() {
    echo "check-deb.sh: $*" >&2
    echo "check-deb.sh: FAILED while $current (logs in $work)" >&2
    exit 1
}
trap 'echo "check-deb.sh: FAILED while $current (logs in $work)" >&2' ERR
step() {
    current=$1
    echo "-- $1"
}
logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "command failed: $*"
    fi
}

[ "$(id -u)" -eq 0 ] || fail "installs a package into /usr: run it as root"
if dpkg-query -W -f='${Status}' talvorn 2>/dev/null | grep -q "ok installed"; then
    fail "a package talvorn is installed already; remove it first (dpkg --purge talvorn)"
fi
# Waits for the package database while another apt or dpkg holds it.
dpkg_lock=(-o DPkg::Lock::Timeout=600)

rm -rf "$work"
mkdir -p "$work"

step "cpack -G DEB"
logged "$work/cpack.log" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb"
deb=$(find "$work/deb" -maxdepth 1 -name 'talvorn_*.deb' | head -n 1)
[ -n "$deb" ] || fail "cpack wrote no talvorn_*.deb"
version=$(dpkg-deb -f "$deb" Version)
major=${version%%.*}
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package names no maintainer"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on libc6"
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents.txt"
for f in /usr/include/talvorn.h "/usr/lib/libtalvorn.so.$version" "/usr/lib/libtalvorn.so.$major" \
    /usr/lib/libtalvorn.so /usr/lib/pkgconfig/talvorn.pc /usr/lib/cmake/talvorn/talvornConfig.cmake \
    /usr/lib/cmake/talvorn/talvornConfigVersion.cmake /usr/lib/cmake/talvorn/talvornTargets.cmake \
    /usr/share/doc/talvorn/LICENSE; do
    grep -qx "$f" "$work/contents.txt" || fail "$(basename "$deb") lacks $f"
done

step "installing $(basename "$deb")"
# Whatever happens from here on, the package goes again.
remove_package() {
    if dpkg-query -W -f='${Status}' talvorn 2>/dev/null | grep -q "ok installed"; then
        echo "-- removing the package talvorn"
        apt-get purge -y -q "${dpkg_lock[@]}" talvorn >"$work/remove.log" 2>&1 ||
            cat "$work/remove.log" >&2
    fi
}
trap remove_package EXIT
# apt-get of a file installs it through dpkg -i and brings its dependencies.
logged "$work/install.log" apt-get install -y -q "${dpkg_lock[@]}" "$deb"
[ -f /usr/include/talvorn.h ] || fail "the package installed no /usr/include/talvorn.h"

unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR CMAKE_PREFIX_PATH LD_LIBRARY_PATH
src=$work/src
cp -R "$source/tests/packaging/consumer" "$src"

step "find_package(talvorn) from /usr: building and running a host"
logged "$work/find_package.log" cmake -S "$src" -B "$work/find_package" -DCMAKE_C_COMPILER="$cc"
grep -qx 'talvorn_DIR:PATH=/usr/lib/cmake/talvorn' "$work/find_package/CMakeCache.txt" ||
    fail "find_package did not find the package in /usr/lib/cmake/talvorn"
logged "$work/find_package-build.log" cmake --build "$work/find_package"
"$work/find_package/consumer"

step "pkg-config talvorn from /usr: a host compiled with its flags, no rpath"
[ "$(pkg-config --modversion talvorn)" = "$version" ] || fail "pkg-config does not see talvorn $version"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs talvorn)"
mkdir -p "$work/pkg-config"
logged "$work/pkg-config.log" "$cc" -Wall -DCONSUMER_LINKED "$src/consumer.c" \
    -o "$work/pkg-config/consumer" "${pc_flags[@]}" -pthread
"$work/pkg-config/consumer"

step "dlopen(\"libtalvorn.so.$major\"): found by the loader's own search"
mkdir -p "$work/load"
logged "$work/load.log" "$cc" -Wall "$src/consumer.c" -o "$work/load/consumer" -ldl -pthread
"$work/load/consumer" "libtalvorn.so.$major"

step "the Python binding finds libtalvorn.so.$major by itself"
py_version=$(python3 -c "import sys; sys.path.insert(0, '$source/bindings/python'); import talvorn; print('%d.%d.%d' % talvorn.version())")
[ "$py_version" = "$version" ] || fail "the Python binding says $py_version, the package $version"

if command -v mcs >/dev/null && command -v mono >/dev/null; then
    step "the C# binding finds libtalvorn.so by itself: its tests under mono"
    mkdir -p "$work/dotnet"
    logged "$work/dotnet-build.log" mcs -nologo -target:library -out:"$work/dotnet/Talvorn.Net.dll" \
        "$source/bindings/dotnet/Talvorn.cs"
    logged "$work/dotnet-build-tests.log" mcs -nologo -out:"$work/dotnet/TalvornTests.exe" \
        -r:"$work/dotnet/Talvorn.Net.dll" "$source/bindings/dotnet/tests/TalvornTests.cs"
    logged "$work/dotnet.log" timeout 300 mono "$work/dotnet/TalvornTests.exe" /usr/include/talvorn.h \
        "$source/exports/TALVORN.def"
fi

step "removing the package"
trap - EXIT
logged "$work/remove.log" apt-get purge -y -q "${dpkg_lock[@]}" talvorn
while read -r f; do
    if [ -f "$f" ] || [ -L "$f" ]; then
        fail "$f is left after the removal"
    fi
done <"$work/contents.txt"

trap - ERR
echo "deb check passed: $(basename "$deb") installed, used from /usr and removed"
