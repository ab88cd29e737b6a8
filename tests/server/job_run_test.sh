#!/usr/bin/env bash
# One whole job through the real programs: the server in console mode, the
# manager stand-in delivering a job of three frames, and the stand-in renderer
# that the server starts as kelvo.exe. Arguments: the server, the manager
# tool, the renderer tool, and the emulator that runs them (may be empty).
set -u
server=$1 manager=$2 renderer=$3 emulator=${4:-}
. "$(dirname "${BASH_SOURCE[0]}")/../support/prelude.sh"
printf 'render-ms=50\n' > "$dir/scene one.scn"

# A free port may be taken by another program between its pick and the
# server's start: the run is tried again on new ports.
for _ in 1 2 3; do
  renderer_home
  server_ini "$dir/Network/Server.ini" 127.0.0.1 "$port" "$manager_port" 4
  $emulator "$program" -d >"$dir/out" 2>&1 &
  pid=$!
  timeout 120 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene one.scn" 3 \
    >"$dir/manager" 2>&1
  status=$?
  kill -INT $pid 2>/dev/null
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  wait $pid 2>/dev/null
  grep -q "could not listen on port" "$dir/out" || break
done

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
