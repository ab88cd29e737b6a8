#!/usr/bin/env bash
# Installs what the suites need (Debian, as root) and runs every suite:
# native, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer, the
# Windows build under Wine, and the fuzz targets (built with clang). Exits
# non-zero when any suite fails.
set -u
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
# KELVO_JOBS caps the parallel builds and tests on a shared machine.
jobs=${KELVO_JOBS:-$(nproc)}

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
command -v wine >/dev/null || need+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
command -v tshark >/dev/null || need+=(tshark)
command -v tcpdump >/dev/null || need+=(tcpdump)
command -v logrotate >/dev/null || need+=(logrotate)
command -v unzip >/dev/null || need+=(unzip)
command -v makensis >/dev/null || need+=(nsis)
command -v clang++ >/dev/null || need+=(clang)
# The metrics endpoint's run test scrapes with curl, checks with promtool and
# lists listeners with ss.
command -v curl >/dev/null || need+=(curl)
command -v promtool >/dev/null || need+=(prometheus)
# The package test renders the manual page and runs lintian.
command -v man >/dev/null || need+=(man-db)
command -v lintian >/dev/null || need+=(lintian)
command -v jq >/dev/null || need+=(jq)
command -v ss >/dev/null || need+=(iproute2)
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing: ${need[*]}"
  dpkg --add-architecture i386
  # tshark asks whether non-root users may capture; the suites run as root.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    debconf-set-selections
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null || exit 1
fi

failed=()
. scripts/suite.sh

native_suite() {  # name, build dir, extra cmake arguments...
  local name=$1 dir=$2
  shift 2
  echo "== $name"
  # The tests are asked for: a tree configured without them keeps that.
  suite_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TESTS=ON "$@" &&
    suite_ctest "$dir" -j "$jobs" ||
    failed+=("$name")
}

native_suite native build/native
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  native_suite "asan+ubsan" build/asan -DKELVO_SANITIZE=address,undefined
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  native_suite tsan build/tsan -DKELVO_SANITIZE=thread
# clang's thread-safety analysis: a state touched without its lock does not
# compile.
CC=clang CXX=clang++ native_suite "clang thread-safety" build/clang

echo "== wine"
export WINEDEBUG=-all
unset DISPLAY
# A prefix that has served a few runs crashes the service round trip.
fresh_wine_prefix "$root/build/wineprefix"
wineserver -p
# A run whose output is no pipe primes the persistent server (see the notes on
# Wine's services inheriting ctest's pipes).
wineboot -u </dev/null >/dev/null 2>&1
if suite_build build/mingw -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=ON \
     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake; then
  suite_ctest build/mingw -j 4 || failed+=(wine)
else
  failed+=(wine)
fi
wineserver -k >/dev/null 2>&1

# Fuzzing: clang with its fuzzer runtime (installed here like the other
# dependencies); each target replays its seed corpus, then fuzzes for about a
# minute (KELVO_FUZZ_SECONDS). A finding fails the run; fuzz/run.sh prints
# its reproducer in hex.
fuzz_need=()
command -v clang++ >/dev/null || fuzz_need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  fuzz_need+=(libclang-rt-dev)
if [ ${#fuzz_need[@]} -gt 0 ]; then
  echo "== installing: ${fuzz_need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${fuzz_need[@]}" >/dev/null
fi
if command -v clang++ >/dev/null; then
  echo "== fuzz"
  if CC=clang CXX=clang++ suite_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DKELVO_FUZZ=ON -DKELVO_TESTS=OFF; then
    # The targets share nothing but the build: they run side by side.
    targets=(datagrams sessions sessions_socket settings command_lines job_paths metrics_http socket_tables)
    pids=()
    for target in "${targets[@]}"; do
      log=build/fuzz/$target.log
      { fuzz/run.sh "$target" 0 && fuzz/run.sh "$target" "${KELVO_FUZZ_SECONDS:-60}"; } >"$log" 2>&1 &
      pids+=($!)
    done
    for i in "${!targets[@]}"; do
      wait "${pids[$i]}" ||
        { tail -n 40 "build/fuzz/${targets[$i]}.log"; failed+=("fuzz ${targets[$i]}"); }
    done
  else
    failed+=(fuzz)
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
