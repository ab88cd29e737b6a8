#!/usr/bin/env bash
# One whole job through the real programs: the server in console mode, the
# manager stand-in delivering a job of three frames, and the stand-in renderer
# that the server starts as kelvo.exe. Arguments: the server, the manager
# tool, the renderer tool, and the emulator that runs them (may be empty).
set -u
server=$1 manager=$2 renderer=$3 emulator=${4:-}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
cp "$server" "$dir/"
cp "$renderer" "$dir/kelvo.exe"
program="$dir/$(basename "$server")"
mkdir -p "$dir/Network"

port=$($emulator "$manager" free-port | tr -d '\r')
manager_port=$($emulator "$manager" free-port | tr -d '\r')
cat > "$dir/Network/Server.ini" <<INI
[Network Configuration]
Manager=127.0.0.1
Port=$port
Manager Port=$manager_port
[Timers]
Acknowledgment Timeout=5
[Debug]
Level=4
INI
printf 'render-ms=50\n' > "$dir/scene one.scn"

$emulator "$program" -d >"$dir/out" 2>&1 &
pid=$!
timeout 120 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene one.scn" 3 \
  >"$dir/manager" 2>&1
status=$?
kill -INT $pid
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid 2>/dev/null

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ $status -eq 0 ] || fail "manager stand-in: exit $status"
grep -q "job done" "$dir/manager" || fail "job not done"
[ "$(grep -c 'frame [0-9]: FRCM' "$dir/manager")" -eq 3 ] || fail "three frames not completed"
[ -f "$dir/Network/Temp/scene one.scn" ] && fail "job file left behind after the end of the job"
if [ $failures -ne 0 ]; then
  echo "--- manager"; tr -d '\r' <"$dir/manager"
  echo "--- server"; tr -d '\r' <"$dir/out"
  exit 1
fi
echo "job run: all checks passed"
