#!/usr/bin/env bash
# Line and branch coverage that the corpora in the tree reach, per target and
# for src/ as a whole: fuzz/coverage.sh [TARGET...]. Builds the targets with
# clang's source-based coverage in build/fuzz-coverage (sanitizers kept), runs
# each over its corpus, and prints llvm-cov's totals.
set -u
cd "$(dirname "$0")/.." || exit 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(datagrams sessions sessions_socket settings command_lines job_paths metrics_http socket_tables)
build=build/fuzz-coverage
tools=$(dirname "$(readlink -f "$(command -v clang++)")")
profdata=$tools/llvm-profdata; [ -x "$profdata" ] || profdata=llvm-profdata
cov=$tools/llvm-cov; [ -x "$cov" ] || cov=llvm-cov
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVO_FUZZ=ON -DKELVO_TESTS=OFF -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null || exit 1
cmake --build "$build" -j"${KELVO_BUILD_JOBS:-6}" $(printf ' --target fuzz_%s' "${targets[@]}") >/dev/null || exit 1
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/kelvo-coverage.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
objects=()
printf '%-14s %8s %8s\n' target lines branches
for target in "${targets[@]}"; do
  binary=$build/fuzz/fuzz_$target
  LLVM_PROFILE_FILE="$scratch/$target-%p.profraw" TMPDIR=$scratch \
    "$binary" -runs=0 "$PWD/fuzz/corpus/$target" >/dev/null 2>&1
  "$profdata" merge -sparse "$scratch/$target"-*.profraw -o "$scratch/$target.profdata"
  totals=$("$cov" report "$binary" -instr-profile="$scratch/$target.profdata" \
             --ignore-filename-regex='third_party|fuzz/|/usr/' | tail -1)
  # TOTAL regions missed cover% functions missed exec% lines missed cover% branches missed cover%
  printf '%-14s %8s %8s\n' "$target" "$(awk '{print $10}' <<<"$totals")" "$(awk '{print $13}' <<<"$totals")"
  objects+=(-object "$binary")
done
"$profdata" merge -sparse "$scratch"/*.profdata -o "$scratch/all.profdata"
first=${objects[1]}
totals=$("$cov" report "$first" "${objects[@]:2}" -instr-profile="$scratch/all.profdata" \
           --ignore-filename-regex='third_party|fuzz/|/usr/' | tail -1)
printf '%-14s %8s %8s\n' "src/ (all)" "$(awk '{print $10}' <<<"$totals")" "$(awk '{print $13}' <<<"$totals")"
[ -n "${KELVO_COVERAGE_FILES:-}" ] && "$cov" report "$first" "${objects[@]:2}" \
  -instr-profile="$scratch/all.profdata" --ignore-filename-regex='third_party|fuzz/|/usr/'
exit 0
