#!/usr/bin/env bash
# A job's story in Server.log, through the real programs: jobs with completed
# frames, with a frame error, whose renderer cannot start, and cancelled while
# it loads. Arguments: the server, the manager tool, the renderer tool, and
# the emulator that runs them (may be empty).
set -u
server=$1 manager=$2 renderer=$3 emulator=${4:-}
. "$(dirname "${BASH_SOURCE[0]}")/../support/prelude.sh"
renderer_home
server_ini "$dir/Network/Server.ini" 127.0.0.1 "$port" "$manager_port" 2
printf 'render-ms=50\n' > "$dir/done.scn"
printf 'render-ms=50\nfail-frame=1\n' > "$dir/error.scn"
printf 'report-when=%s\n' "$dir/loaded" > "$dir/cancelled.scn"
printf 'render-ms=50\n' > "$dir/unstarted.scn"

job() {  # job file, frames
  timeout 120 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$1" "$2" \
    >>"$dir/manager" 2>&1
}
log() { tr -d '\r' <"$dir/Network/Server.log"; }
await() {  # a pattern of the log
  for _ in $(seq 300); do log | grep -qE "$1" && return 0; sleep 0.1; done
  return 1
}

$emulator "$program" -d >"$dir/out" 2>&1 &
pid=$!
job "$dir/done.scn" 2
job "$dir/error.scn" 2
await "Job ended: job=2 "
job "$dir/cancelled.scn" 1 &
await "Renderer started: job=3 "
$emulator "$manager" send -m "$manager_port" -w 0 127.0.0.1 "$port" CANC >/dev/null 2>&1
# Loaded once called off: its announcement is answered with the cancel.
touch "$dir/loaded"
wait $!
rm "$dir/kelvo.exe"
job "$dir/unstarted.scn" 1
await "Job ended: job=4 "
kill -INT $pid
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid 2>/dev/null

expect() {  # a pattern the log must hold, what it shows
  log | grep -qE "$1" || fail "$2 (no line like: $1)"
}
num='[0-9]+(\.[0-9])?'
expect "Job arrived: job=1 bytes=[0-9]+ from=127\.0\.0\.1 stored=.*done\.scn$" "the arrival"
expect "Renderer started: job=1 pid=[0-9]+ command=.*kelvo\.exe.* -server .*done\.scn" \
  "the renderer's start"
for frame in 0 1; do
  expect "Frame ended: job=1 frame=$frame result=completed wall_s=$num cpu_s=($num|unknown) peak_mib=($num|unknown)$" \
    "frame $frame's end"
done
expect "Job ended: job=1 frames_completed=2 frames_in_error=0 seconds=[0-9]+$" "the first job's end"
expect "Frame ended: job=2 frame=0 result=completed " "the second job's first frame"
expect "Frame ended: job=2 frame=1 result=error wall_s=$num cpu_s=($num|unknown) peak_mib=($num|unknown) error=\"[^\"]*\"$" \
  "the frame error with the renderer's text"
expect "Job ended: job=2 frames_completed=1 frames_in_error=1 " "the second job's end"
expect "Job ended: job=3 frames_completed=0 frames_in_error=0 " "the cancelled job's end"
expect "Renderer not started: job=4 reason=no program to start$" "the renderer that cannot start"
expect "Job ended: job=4 frames_completed=0 frames_in_error=0 " "the unstarted job's end"
if [ $failures -ne 0 ]; then
  echo "--- log"; log
  echo "--- manager"; tr -d '\r' <"$dir/manager"
  exit 1
fi
echo "job story: all checks passed"
