#!/usr/bin/env bash
# Executions per second of the fuzz targets: fuzz/bench.sh [SECONDS] [TARGET...]
# Each fuzzes for SECONDS (default 30) from its seed corpus alone, with a
# fixed seed, so that runs before and after a change compare; one at a time,
# so that they do not slow each other down. Builds them as fuzz/run.sh does.
set -u
cd "$(dirname "$0")/.." || exit 2
seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(datagrams sessions sessions_socket settings command_lines job_paths metrics_http socket_tables)
build=${KELVO_FUZZ_BUILD:-build/fuzz}
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/kelvo-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
. fuzz/engine.sh
for target in "${targets[@]}"; do
  # A replay of the seeds builds the target.
  fuzz/run.sh "$target" 0 >/dev/null 2>&1 || { echo "$target: does not build or fails its seeds"; exit 1; }
  mkdir -p "$scratch/$target"
  engine_options "$target"
  result=$(TMPDIR=$scratch "$PWD/$build/fuzz/fuzz_$target" -seed=1 -max_total_time="$seconds" \
             -print_final_stats=1 -artifact_prefix="$scratch/" "${engine[@]}" "$scratch/$target" \
             "$PWD/fuzz/corpus/$target" 2>&1 |
           awk '/^stat::number_of_executed_units/ {runs=$2} /^stat::average_exec_per_sec/ {rate=$2}
                END {print runs " executions, " rate " per second"}')
  echo "$target: $result"
done
