#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures, builds and tests every build of the library:
#   posix       libtalvorn.so, tests run natively
#   posix-asan  the same under AddressSanitizer and UBSan (clang)
#   posix-tsan  the same under ThreadSanitizer (clang)
#   win32       TALVORN.dll cross-built with mingw-w64, tests run under Wine
#   posix-fuzz  the libFuzzer targets (clang, ASan+UBSan), each run for a
#               bounded time (TALVORN_FUZZ_SECONDS, default 20)
# and then the steps that use the posix build:
#   docs        the API reference (target docs, Doxygen): fails on any warning
#   python      the Python binding's pytest tests against libtalvorn.so
#   dotnet      the C# binding built with mcs, its tests run by mono against libtalvorn.so
#   deb         makes the .deb, installs it into /usr, builds hosts against it
#               and removes it again; it changes the machine, so it runs by
#               default only as root with CI set (named, it always runs)
#
# Usage: scripts/test-all.sh [PRESET|STEP...]  (default: all of them)
# Environment:
#   TALVORN_BUILD_ROOT  where the build trees go (default: build/ of the repo;
#                       each preset builds in <root>/<preset>)
#   TALVORN_JOBS        parallel compile jobs (default: the processor count)
#   TALVORN_CTEST_ARGS  ctest arguments (default: -LE soak, which leaves out the
#                       long soak suites; set it empty to run them too, or to
#                       e.g. "-R Udp")
# Exits non-zero when any preset fails to configure, build or pass its tests;
# the others are still run so that one report shows every build.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${TALVORN_BUILD_ROOT:-$repo/build}
jobs=${TALVORN_JOBS:-$(nproc 2>/dev/null || echo 2)}
read -r -a ctest_extra <<<"${TALVORN_CTEST_ARGS--LE soak}"
if [ $# -gt 0 ]; then
    presets=("$@")
else
    presets=(posix posix-asan posix-tsan win32 posix-fuzz docs python dotnet)
    if [ "$(id -u)" -eq 0 ] && [ -n "${CI:-}" ]; then
        presets+=(deb)
    fi
fi

# Read by the sanitizer builds only (the same as in the test presets).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}

describe() {
    case $1 in
    posix) echo "Linux x86-64, libtalvorn.so, tests run natively" ;;
    posix-asan) echo "Linux x86-64 under AddressSanitizer + UBSan, tests run natively" ;;
    posix-tsan) echo "Linux x86-64 under ThreadSanitizer, tests run natively" ;;
    win32) echo "32-bit Windows, TALVORN.dll, tests run under Wine" ;;
    posix-fuzz) echo "Linux x86-64 libFuzzer targets, each run for a bounded time" ;;
    docs) echo "the API reference of talvorn.h by Doxygen, no warning allowed" ;;
    python) echo "the Python binding (bindings/python) under pytest, against libtalvorn.so" ;;
    dotnet) echo "the C# binding (bindings/dotnet) by mcs, its tests under mono, against libtalvorn.so" ;;
    deb) echo "the .deb of the posix build installed into /usr, hosts built against it, removed" ;;
    *) echo "preset $1" ;;
    esac
}

# ThreadSanitizer needs the address layout it was built for; with a kernel
# that randomises mmap more widely than it expects, its programs die at start.
# Such kernels are handled by running without address randomisation.
tsan_wrapper=()
tsan_probe() {
    local dir=$build_root/.tsan-probe
    mkdir -p "$dir"
    printf '#include <thread>\nint v;\nint main(){std::thread t([]{v=1;});t.join();return v-1;}\n' \
        >"$dir/probe.cpp"
    if ! clang++ -fsanitize=thread -o "$dir/probe" "$dir/probe.cpp" >"$dir/log" 2>&1; then
        echo "  (cannot build a ThreadSanitizer probe; see $dir/log)"
        return
    fi
    if "$dir/probe" >>"$dir/log" 2>&1; then
        return
    fi
    if setarch "$(uname -m)" -R "$dir/probe" >>"$dir/log" 2>&1; then
        tsan_wrapper=(setarch "$(uname -m)" -R)
        echo "  (ThreadSanitizer needs address randomisation off here: running under setarch -R)"
    else
        echo "  (ThreadSanitizer programs fail to start here, even under setarch -R; see $dir/log)"
    fi
}

now() { date +%s; }
declare -A result closing times
failed=0

# Steps run on the posix build tree (built by the posix preset first, or here).
run_step() {
    local step=$1 posix=$build_root/posix log=$build_root/$1.log
    local t0
    t0=$(now)
    echo
    echo "================================================================"
    echo "== $step: $(describe "$step")"
    echo "================================================================"
    if [ ! -f "$posix/CMakeCache.txt" ] || ! cmake --build "$posix" -j "$jobs" >"$log" 2>&1; then
        cat "$log"
        result[$step]="FAILED (the posix build)"
        failed=1
        return
    fi
    local rc=0
    case $step in
    docs)
        cmake --build "$posix" --target docs 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
        if [ "$rc" -eq 0 ]; then
            echo "reference written: $posix/docs/html/index.html, $posix/docs/man/man3/" | tee -a "$log"
        elif [ -s "$posix/docs/warnings.log" ]; then
            cat "$posix/docs/warnings.log"
        fi
        ;;
    python)
        # Debian's pytest (python3-pytest) runs under the system's python3.
        local pytest=(pytest-3)
        command -v pytest-3 >/dev/null || pytest=(python3 -m pytest)
        # The log goes into the build tree, not beside the interpreter.
        TALVORN_LOG_DIR=$build_root/python-log TALVORN_LIBRARY=$posix/libtalvorn.so \
            timeout 600 "${pytest[@]}" -q -p no:cacheprovider \
            "$repo/bindings/python/tests" 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
        ;;
    dotnet)
        local out=$build_root/dotnet
        mkdir -p "$out"
        {
            mcs -nologo -warnaserror -target:library -out:"$out/Talvorn.Net.dll" \
                "$repo/bindings/dotnet/Talvorn.cs" &&
                mcs -nologo -warnaserror -out:"$out/TalvornTests.exe" -r:"$out/Talvorn.Net.dll" \
                    "$repo/bindings/dotnet/tests/TalvornTests.cs" &&
                mcs -nologo -warnaserror -out:"$out/Echo.exe" -r:"$out/Talvorn.Net.dll" \
                    "$repo/bindings/dotnet/examples/Echo.cs" &&
                TALVORN_LOG_DIR=$out/log LD_LIBRARY_PATH=$posix timeout 600 mono "$out/TalvornTests.exe" \
                    "$repo/include/talvorn.h" "$repo/exports/TALVORN.def"
        } 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
        ;;
    deb)
        bash "$repo/tests/packaging/check-deb.sh" --build "$posix" --source "$repo" \
            --work "$build_root/deb-check" 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
        ;;
    esac
    times[$step]="$(($(now) - t0)) s"
    closing[$step]=$(tail -n 1 "$log")
    if [ "$rc" -eq 0 ]; then
        result[$step]="passed"
    else
        result[$step]="FAILED"
        failed=1
    fi
}

for preset in "${presets[@]}"; do
    case $preset in
    docs | python | dotnet | deb)
        if [ ! -f "$build_root/posix/CMakeCache.txt" ]; then
            cmake --preset posix -B "$build_root/posix" >/dev/null
        fi
        run_step "$preset"
        continue
        ;;
    esac
    dir=$build_root/$preset
    echo
    echo "================================================================"
    echo "== $preset: $(describe "$preset")"
    echo "== build tree: $dir"
    echo "== ctest arguments: ${ctest_extra[*]:-(none)}"
    echo "================================================================"
    wrapper=()
    if [ "$preset" = posix-tsan ]; then
        tsan_probe
        wrapper=("${tsan_wrapper[@]}")
    fi

    t0=$(now)
    configure_extra=()
    if [ "$preset" = posix-fuzz ]; then
        configure_extra=("-DTALVORN_FUZZ_SECONDS=${TALVORN_FUZZ_SECONDS:-20}")
    fi
    if ! cmake --preset "$preset" -B "$dir" "${configure_extra[@]}"; then
        result[$preset]="FAILED (configure)"
        failed=1
        continue
    fi
    t1=$(now)
    # The build lists the test suites by running the test program, so it too
    # runs under the wrapper.
    if ! "${wrapper[@]}" cmake --build "$dir" -j "$jobs"; then
        result[$preset]="FAILED (build)"
        failed=1
        continue
    fi
    t2=$(now)
    log=$dir/ctest-output.log
    echo "-- running the $preset tests: $(describe "$preset")"
    "${wrapper[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 900 \
        "${ctest_extra[@]}" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    t3=$(now)
    times[$preset]="configure $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s"
    closing[$preset]=$(grep -E "tests passed, .* tests failed out of|No tests were found" "$log" | tail -n 1)
    [ -n "${closing[$preset]}" ] && closing[$preset]="ctest: ${closing[$preset]}"
    if [ "$rc" -eq 0 ]; then
        result[$preset]="passed"
    else
        result[$preset]="FAILED (tests)"
        failed=1
    fi
done

echo
echo "================================================================"
echo "== Summary"
echo "================================================================"
for preset in "${presets[@]}"; do
    printf '%-11s %s\n' "$preset" "${result[$preset]:-not run}"
    printf '%-11s   %s\n' "" "$(describe "$preset")"
    [ -n "${closing[$preset]:-}" ] && printf '%-11s   %s\n' "" "${closing[$preset]}"
    [ -n "${times[$preset]:-}" ] && printf '%-11s   %s\n' "" "${times[$preset]}"
done
exit "$failed"
