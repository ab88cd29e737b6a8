#!/usr/bin/env bash
# Fuzzes one target for a while: fuzz/run.sh TARGET SECONDS [libFuzzer options...]
# TARGET is one of datagrams, sessions, settings, command_lines, job_paths.
# SECONDS 0 only replays the seed corpus. Builds build/fuzz with clang when
# needed; new inputs go to build/fuzz/corpus/TARGET (the seeds in the tree stay
# as they are), findings to build/fuzz/findings/TARGET-*/. Exits non-zero on
# a finding, after printing its reproducer in hex.
set -u
cd "$(dirname "$0")/.." || exit 2
target=${1:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]}
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]}
shift 2
build=${KELVO_FUZZ_BUILD:-build/fuzz}
binary=$build/fuzz/fuzz_$target
seeds=$PWD/fuzz/corpus/$target
[ -d "$seeds" ] || { echo "no such target: $target" >&2; exit 2; }

# One build at a time: several targets may start together (scripts/test.sh).
mkdir -p "$build"
(
  flock 9
  if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELVO_FUZZ=ON -DKELVO_TESTS=OFF >/dev/null || exit 1
  fi
  cmake --build "$build" --target "fuzz_$target" >/dev/null
) 9>"$build/.build-lock" || exit 1

work=$PWD/$build/corpus/$target
mkdir -p "$work" "$build/findings"
# Each run's findings in a folder of their own, kept only when there are some.
findings=$(mktemp -d "$PWD/$build/findings/$target-XXXXXX")
# The targets' scratch folders, on a memory file system where there is one;
# a crash leaves its folder behind, so the whole place goes afterwards.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/kelvo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"; rmdir "$findings" 2>/dev/null' EXIT
export TMPDIR=$scratch

. fuzz/engine.sh
engine_options "$target"
common=(-artifact_prefix="$findings/" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 "${engine[@]}")
if [ "$seconds" -eq 0 ]; then
  "$PWD/$binary" "${common[@]}" -runs=0 "$seeds" "$@"
else
  "$PWD/$binary" "${common[@]}" -max_total_time="$seconds" "$work" "$seeds" "$@"
fi
status=$?
found=("$findings"/*)
if [ "$status" -ne 0 ] || [ -e "${found[0]}" ]; then
  for finding in "${found[@]}"; do
    [ -e "$finding" ] || continue
    echo "== finding of $target: $finding"
    od -An -tx1 -v "$finding"
  done
  exit 1
fi
