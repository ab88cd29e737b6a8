#!/usr/bin/env bash
# Fuzzes every target for SECONDS on CORES cores (default 4), one target after
# another with -fork=CORES, prints each one's executions, then merges what was
# found into the corpora in the tree (fuzz/corpus/TARGET, -merge=1), so that
# the next run starts from there: fuzz/campaign.sh SECONDS [CORES] [TARGET...]
# SECONDS is the time of each target. Findings go to build/fuzz/findings/.
set -u
cd "$(dirname "$0")/.." || exit 2
seconds=${1:?usage: fuzz/campaign.sh SECONDS [CORES] [TARGET...]}
cores=${2:-4}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(datagrams sessions sessions_socket settings command_lines job_paths metrics_http socket_tables)
build=${KELVO_FUZZ_BUILD:-build/fuzz}
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/kelvo-campaign.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
. fuzz/engine.sh
asan_options=${ASAN_OPTIONS:-} ubsan_options=${UBSAN_OPTIONS:-}
status=0
for target in "${targets[@]}"; do
  fuzz/run.sh "$target" 0 >/dev/null 2>&1 || { echo "$target: does not build or fails its seeds"; exit 1; }
  binary=$PWD/$build/fuzz/fuzz_$target
  work=$PWD/$build/corpus/$target
  findings=$PWD/$build/findings/$target-campaign
  mkdir -p "$work" "$findings"
  log=$scratch/$target.log
  # A job's log goes with the job: what its checks and the sanitizers said
  # stays in the findings.
  export KELVO_FUZZ_FAILURES=$findings/broken-promises
  export ASAN_OPTIONS=${asan_options:+$asan_options:}log_path=$findings/sanitizer
  export UBSAN_OPTIONS=${ubsan_options:+$ubsan_options:}log_path=$findings/sanitizer
  engine_options "$target"
  "$binary" -fork="$cores" -ignore_crashes=1 -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" "${engine[@]}" "$work" "$PWD/fuzz/corpus/$target" >"$log" 2>&1
  # The fork mode's last status line counts the executions of all its jobs.
  runs=$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  runs=${runs:-0}
  echo "$target: $runs executions, $(( runs / seconds )) per second on $cores cores"
  # ls fails when any one pattern matches nothing: each is asked alone.
  found=0
  for kind in 'crash-*' 'leak-*' 'timeout-*' broken-promises 'sanitizer.*'; do
    compgen -G "$findings/$kind" >/dev/null && found=1
  done
  if [ "$found" -eq 1 ]; then
    echo "  findings in $findings"
    status=1
  fi
  # Only inputs that add coverage go into the tree, minimised by the merge.
  merged=$scratch/merged-$target
  mkdir -p "$merged"
  "$binary" -merge=1 -timeout=30 -rss_limit_mb=2048 "$merged" "$PWD/fuzz/corpus/$target" "$work" \
    >"$scratch/$target.merge.log" 2>&1 || { echo "  merge failed: $scratch/$target.merge.log"; status=1; continue; }
  # The named seeds stay; the rest of the tree's corpus is what the merge kept.
  # The merge names each input by the SHA-1 of its bytes: one that a named
  # seed already holds is not copied again.
  find "fuzz/corpus/$target" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
  seeds=$scratch/seeds-$target
  find "fuzz/corpus/$target" -type f -exec sha1sum {} + | cut -c1-40 | sort -u >"$seeds"
  find "$merged" -type f -printf '%f\n' | sort | comm -23 - "$seeds" |
    while read -r name; do cp "$merged/$name" "fuzz/corpus/$target/$name"; done
  echo "  corpus: $(ls "fuzz/corpus/$target" | wc -l) inputs"
done
exit $status
