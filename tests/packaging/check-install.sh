#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build of the library into a fresh prefix, builds host programs
# outside the source tree against what was installed, runs their loopback
# echo exchange, and checks that the cpack archive holds the same files.
#
#   posix: a CMake project with find_package(talvorn); a program compiled
#          with pkg-config's flags; a program that only dlopen()s the
#          installed libtalvorn.so.MAJOR and looks the exports up by name.
#   win32: the same two linked hosts, cross-built (find_package through the
#          MinGW import library, pkg-config), run under Wine beside a copy of
#          the installed DLL; a host that LoadLibraryA()s the installed
#          TALVORN.dll and GetProcAddress()es every decorated name; and a host
#          built with Microsoft's conventions (clang for i686-pc-windows-msvc,
#          lld-link) against TALVORN.lib. The installed DLL exports each
#          function under its decorated and its plain name; the hosts linked
#          through either import library import the decorated names only.
#
# Usage:
#   check-install.sh --mode posix|win32 --build DIR --source DIR --work DIR --cc CC
#                    [--objdump OBJDUMP] [--toolchain FILE] [--clang CLANG]
#                    [--lld-link LLD_LINK] [-- EMULATOR...]
# WORK is emptied first and left behind for inspection. Needs cmake, cpack,
# pkg-config and diff; nothing leaves the machine (the exchange is loopback).
set -euo pipefail

mode="" build="" source="" work="" cc="" objdump=objdump toolchain="" clang="" lld_link=""
emulator=()
while [ $# -gt 0 ]; do
    case $1 in
    --mode) mode=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --objdump) objdump=$2; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --clang) clang=$2; shift 2 ;;
    --lld-link) lld_link=$2; shift 2 ;;
    --) shift; emulator=("$@"); break ;;
    *) echo "check-install.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -z "$mode" ] || [ -z "$build" ] || [ -z "$source" ] || [ -z "$work" ] || [ -z "$cc" ]; then
    echo "check-install.sh: --mode, --build, --source, --work and --cc are needed" >&2
    exit 2
fi

current="setting up"
trap 'echo "check-install.sh: FAILED while $current (logs in $work)" >&2' ERR
step() {
    current=$1
    echo "-- $1"
}
fail() {
    echo "check-install.sh: $*" >&2
    echo "check-install.sh: FAILED while $current (logs in $work)" >&2
    trap - ERR
    exit 1
}
# Runs a command with its output in a log file, shown when it fails.
logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "command failed: $*"
    fi
}
need_file() {
    [ -f "$1" ] || fail "not installed: ${1#"$prefix"/}"
}
# Names of the DLLs a Windows image imports.
imports_of() {
    "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
src=$work/src

step "installing $build into a fresh prefix"
logged "$work/install.log" cmake --install "$build" --prefix "$prefix"
need_file "$prefix/include/talvorn.h"
need_file "$prefix/lib/pkgconfig/talvorn.pc"
need_file "$prefix/share/doc/talvorn/LICENSE"
for f in talvornConfig.cmake talvornConfigVersion.cmake talvornTargets.cmake; do
    need_file "$prefix/lib/cmake/talvorn/$f"
done
version=$(sed -n 's/^#define TALVORN_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/talvorn.h")
major=${version%%.*}
[ -n "$version" ] || fail "no TALVORN_VERSION_STRING in the installed talvorn.h"

# The hosts are built from a copy outside the source tree, so that they can
# reach nothing of the library but the prefix.
cp -R "$source/tests/packaging/consumer" "$src"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
unset PKG_CONFIG_PATH
pc_version=$(pkg-config --modversion talvorn)
[ "$pc_version" = "$version" ] || fail "talvorn.pc says $pc_version, talvorn.h $version"
read -r -a pc_cflags <<<"$(pkg-config --cflags talvorn)"
read -r -a pc_libs <<<"$(pkg-config --libs talvorn)"
linked_defs=(-DCONSUMER_LINKED "-DCONSUMER_PACKAGE_VERSION=\"$pc_version\"")

if [ "$mode" = posix ]; then
    lib=$prefix/lib/libtalvorn.so
    need_file "$lib.$version"
    [ -L "$lib.$major" ] && [ -L "$lib" ] || fail "libtalvorn.so.$major and libtalvorn.so are not links"
    soname=$("$objdump" -p "$lib.$version" | sed -n 's/^[[:space:]]*SONAME[[:space:]]*//p')
    [ "$soname" = "libtalvorn.so.$major" ] || fail "SONAME is '$soname', not libtalvorn.so.$major"
    needed_of() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*NEEDED[[:space:]]*//p'; }

    step "find_package(talvorn): configuring and building a host project outside the tree"
    logged "$work/find_package.log" cmake -S "$src" -B "$work/find_package" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    logged "$work/find_package-build.log" cmake --build "$work/find_package"
    needed_of "$work/find_package/consumer" | grep -qx "libtalvorn.so.$major" ||
        fail "the find_package host does not need libtalvorn.so.$major"
    step "find_package(talvorn): the echo exchange"
    "$work/find_package/consumer"

    step "pkg-config talvorn: compiling a host with its flags"
    mkdir -p "$work/pkg-config"
    logged "$work/pkg-config.log" "$cc" -Wall -Werror=incompatible-pointer-types \
        "${linked_defs[@]}" "${pc_cflags[@]}" "$src/consumer.c" -o "$work/pkg-config/consumer" \
        "${pc_libs[@]}" -Wl,-rpath,"$(pkg-config --variable=libdir talvorn)" -pthread
    step "pkg-config talvorn: the echo exchange"
    "$work/pkg-config/consumer"

    step "dlopen: a host that loads the installed libtalvorn.so.$major by name"
    mkdir -p "$work/load"
    logged "$work/load.log" "$cc" -Wall "${pc_cflags[@]}" "$src/consumer.c" \
        -o "$work/load/consumer" -ldl -pthread
    if needed_of "$work/load/consumer" | grep -q talvorn; then
        fail "the loading host is linked with the library"
    fi
    "$work/load/consumer" "$lib.$major"
    archive_name=talvorn-$version-linux-$(uname -m).tar.gz
elif [ "$mode" = win32 ]; then
    [ ${#emulator[@]} -gt 0 ] || fail "win32 needs the emulator after --"
    [ -n "$toolchain" ] && [ -n "$clang" ] && [ -n "$lld_link" ] ||
        fail "win32 needs --toolchain, --clang and --lld-link"
    dll=$prefix/bin/TALVORN.dll
    for f in "$dll" "$dll.debug" "$prefix/lib/libTALVORN.dll.a" "$prefix/lib/TALVORN.lib" \
        "$prefix/lib/TALVORN.def"; do
        need_file "$f"
    done
    # The DLL is stripped, with a link to its debug information beside it,
    # and carries the version resource (type 16) that Explorer shows.
    "$objdump" -h "$dll" >"$work/dll-sections.txt"
    "$objdump" -h "$dll.debug" >"$work/debug-sections.txt"
    if grep -q '[[:space:]]\.debug_' "$work/dll-sections.txt"; then
        fail "the installed TALVORN.dll still carries debug sections"
    fi
    grep -q '[[:space:]]\.gnu_debuglink' "$work/dll-sections.txt" ||
        fail "the installed TALVORN.dll has no debug link"
    grep -q '[[:space:]]\.debug_info' "$work/debug-sections.txt" ||
        fail "TALVORN.dll.debug holds no debug information"
    "$objdump" -p "$dll" | grep -q 'Entry: ID: 0x000010' ||
        fail "the installed TALVORN.dll has no version resource"
    # The names the DLL exports, from the installed module definition: each
    # function decorated ("IOCP_Name@N == _IOCP_Name@N") and plain, an alias
    # of it ("Alias_IOCP_Name = IOCP_Name@N PRIVATE == IOCP_Name").
    sed -n 's/^[[:space:]]*[A-Za-z_0-9]*@[0-9]*[[:space:]]*==[[:space:]]*\([^[:space:];]*\).*/\1/p' \
        "$prefix/lib/TALVORN.def" | sort >"$work/decorated.txt"
    sed -n 's/^[[:space:]]*[A-Za-z_0-9]*[[:space:]]*=[[:space:]]*[A-Za-z_0-9]*@[0-9]*[[:space:]].*==[[:space:]]*\([A-Za-z_0-9]*\).*/\1/p' \
        "$prefix/lib/TALVORN.def" | sort >"$work/plain.txt"
    [ "$(wc -l <"$work/decorated.txt")" -eq 48 ] || fail "TALVORN.def does not list 48 exports"
    sed 's/^_\(.*\)@[0-9]*$/\1/' "$work/decorated.txt" | sort | diff - "$work/plain.txt" \
        >"$work/plain.diff" || fail "TALVORN.def does not give every export a plain name"
    sort "$work/decorated.txt" "$work/plain.txt" >"$work/exports.txt"
    "$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
        sort >"$work/dll-exports.txt"
    if ! diff -u "$work/exports.txt" "$work/dll-exports.txt" >"$work/dll-exports.diff"; then
        cat "$work/dll-exports.diff" >&2
        fail "the installed TALVORN.dll does not export the 72 names of TALVORN.def"
    fi
    # What a host linked through an import library imports from TALVORN.dll.
    imports_from_dll() {
        "$objdump" -p "$1" | awk '
            /DLL Name:/ { dll = $3; next }
            dll == "TALVORN.dll" && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }
            dll == "TALVORN.dll" && NF == 0 { dll = "" }' | sort
    }
    # Every name a MinGW-linked host imports is a decorated export: the plain
    # aliases are not in libTALVORN.dll.a.
    check_decorated_imports() {
        local list=$work/imports-$(basename "$(dirname "$1")").txt
        imports_from_dll "$1" >"$list"
        [ -s "$list" ] || fail "$1 imports nothing by name from TALVORN.dll"
        if comm -23 "$list" "$work/decorated.txt" | grep .; then
            fail "$1 imports names from TALVORN.dll that are not its decorated exports"
        fi
    }
    # A Windows host finds the DLL beside its executable.
    run_beside_dll() {
        local exe=$1
        shift
        cp "$dll" "$(dirname "$exe")/"
        "${emulator[@]}" "$exe" "$@"
    }
    check_system_imports() {
        logged "$work/image-$(basename "$(dirname "$1")").log" cmake -DOBJDUMP="$objdump" \
            -DIMAGE="$1" -DALLOW=TALVORN.dll -P "$source/cmake/CheckWin32Image.cmake"
    }

    step "find_package(talvorn): cross-building a host project outside the tree"
    # The toolchain confines package searches to the MinGW root; the package
    # directory is given directly.
    logged "$work/find_package.log" cmake -S "$src" -B "$work/find_package" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -Dtalvorn_DIR="$prefix/lib/cmake/talvorn"
    logged "$work/find_package-build.log" cmake --build "$work/find_package"
    exe=$work/find_package/consumer.exe
    imports_of "$exe" | grep -qx TALVORN.dll || fail "the find_package host does not import TALVORN.dll"
    check_system_imports "$exe"
    check_decorated_imports "$exe"
    step "find_package(talvorn): the echo exchange under Wine"
    run_beside_dll "$exe"

    step "pkg-config talvorn: cross-compiling a host with its flags"
    mkdir -p "$work/pkg-config"
    logged "$work/pkg-config.log" "$cc" -Wall -Werror=incompatible-pointer-types \
        "${linked_defs[@]}" "${pc_cflags[@]}" "$src/consumer.c" \
        -o "$work/pkg-config/consumer.exe" "${pc_libs[@]}"
    exe=$work/pkg-config/consumer.exe
    imports_of "$exe" | grep -qx TALVORN.dll || fail "the pkg-config host does not import TALVORN.dll"
    check_system_imports "$exe"
    check_decorated_imports "$exe"
    step "pkg-config talvorn: the echo exchange under Wine"
    run_beside_dll "$exe"

    step "LoadLibraryA: a host that loads the installed TALVORN.dll by its decorated names"
    mkdir -p "$work/load"
    logged "$work/load.log" "$cc" -Wall "${pc_cflags[@]}" "$src/consumer.c" \
        -o "$work/load/consumer.exe"
    if imports_of "$work/load/consumer.exe" | grep -qix TALVORN.dll; then
        fail "the loading host imports TALVORN.dll"
    fi
    # Wine reaches the machine's files through drive Z:.
    "${emulator[@]}" "$work/load/consumer.exe" "Z:$dll"

    step "TALVORN.lib: a host built with Microsoft's conventions (clang-msvc, lld-link)"
    mkdir -p "$work/msvc"
    cp -R "$source/tests/packaging/msvc" "$src/msvc"
    logged "$work/msvc-compile.log" "$clang" --target=i686-pc-windows-msvc -ffreestanding \
        -fno-stack-protector -O1 -Wall -Werror -I"$src/msvc/include" -I"$prefix/include" \
        -c "$src/msvc/msvc_host.c" -o "$work/msvc/msvc_host.obj"
    logged "$work/msvc-link.log" "$lld_link" /nologo /nodefaultlib /entry:HostEntry \
        /subsystem:console "/out:$work/msvc/msvc_host.exe" "$work/msvc/msvc_host.obj" \
        "$prefix/lib/TALVORN.lib"
    # Every export imported by its decorated name from TALVORN.dll, and
    # nothing by a plain name: TALVORN.lib binds the symbols the compiler
    # emits for talvorn.h to the decorated exports.
    imports_from_dll "$work/msvc/msvc_host.exe" >"$work/msvc/imports.txt"
    if ! diff -u "$work/decorated.txt" "$work/msvc/imports.txt" >"$work/msvc/imports.diff"; then
        cat "$work/msvc/imports.diff" >&2
        fail "the host linked with TALVORN.lib does not import the DLL's 48 decorated names"
    fi
    run_beside_dll "$work/msvc/msvc_host.exe" ||
        fail "the TALVORN.lib host exited with $? (the step of msvc_host.c that failed)"
    echo "the TALVORN.lib host imported all 48 decorated names and ran"
    archive_name=talvorn-$version-win32.zip
else
    fail "unknown mode $mode"
fi

step "cpack: the archive of the build holds exactly the installed files"
logged "$work/cpack.log" cpack --config "$build/CPackConfig.cmake" -B "$work/cpack"
archive=$work/cpack/$archive_name
[ -f "$archive" ] || fail "cpack wrote no $archive_name"
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$archive")
top=$work/unpacked/${archive_name%.tar.gz}
top=${top%.zip}
[ -d "$top" ] || fail "$archive_name has no top directory ${top##*/}"
if ! diff -r --no-dereference "$prefix" "$top" >"$work/cpack.diff"; then
    cat "$work/cpack.diff" >&2
    fail "$archive_name differs from the installed prefix"
fi
echo "$archive_name: $(find "$top" -type f -o -type l | wc -l) entries, the same as the prefix"

trap - ERR
echo "packaging check passed ($mode)"
