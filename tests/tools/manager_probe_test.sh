#!/usr/bin/env bash
# The manager stand-in as an operator's probe: packets it sends and prints
# read by name, what a server sends back to a send, `describe` prints the
# machine description, and `job` runs on a server that an earlier job
# registered already and ends at once, with its closing line, on a failed
# start or a frame error. Arguments: the server, the
# manager tool, the renderer tool, and the emulator that runs them (may be
# empty).
set -u
server=$1 manager=$2 renderer=$3 emulator=${4:-}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
tool() { $emulator "$manager" "$@" 2>&1 | tr -d '\r'; }

# Sent packets as the listener prints them: arguments of send, then the line.
listen_port=$(tool free-port)
tool listen "$listen_port" 8 >"$dir/listened" &
listener=$!
sleep 1
cases=(
  "AACK AckReady|AACK AckReady"
  "AACK 4096|AACK AckResult"
  "AACK 99|AACK unknown acknowledgement 99"
  "NEWF 4|NEWF frame 4"
  "SPRI 0 3 5|SPRI priority with user 3, without user 5"
  "KVFR 0 7 1 abc|frame 7: KVFR, code 1, \"abc\""
  "FRER 0 2 -1|frame 2: FRER, code -1, \"\""
)
for case in "${cases[@]}"; do
  # shellcheck disable=SC2086
  tool send -w 0 127.0.0.1 "$listen_port" ${case%%|*} >/dev/null || fail "send ${case%%|*}: failed"
done
wait $listener
sed 's/ from 127\.0\.0\.1:[0-9]*$//' "$dir/listened" >"$dir/texts"
for case in "${cases[@]}"; do
  grep -qxF "${case#*|}" "$dir/texts" || fail "send ${case%%|*}: listener did not print '${case#*|}'"
done
grep -q "bad checksum" "$dir/listened" && fail "a well-formed packet printed as damaged"

# Refused arguments: a tag of five letters, a payload beyond 128 bytes, an
# unknown option, a manager port 0.
long=$(printf 'x%.0s' $(seq 130))
for args in "send -w 0 127.0.0.1 $listen_port PINGS" \
            "send -w 0 127.0.0.1 $listen_port KVFR 0 $long" \
            "send -x 1 127.0.0.1 $listen_port PING" "send -m 0 127.0.0.1 $listen_port PING"; do
  # shellcheck disable=SC2086
  $emulator "$manager" $args >/dev/null && fail "$args: accepted"
done

# A server, described and then given two jobs in a row.
cp "$server" "$dir/"
cp "$renderer" "$dir/kelvo.exe"
mkdir -p "$dir/Network"
port=$(tool free-port)
manager_port=$(tool free-port)
cat >"$dir/Network/Server.ini" <<INI
[Network Configuration]
Manager=127.0.0.1
Port=$port
Manager Port=$manager_port
[Debug]
Level=4
INI
printf 'render-ms=0\n' >"$dir/scene.scn"
TEMP=/probe/temp $emulator "$dir/$(basename "$server")" -d >"$dir/out" 2>&1 &
pid=$!
timeout 60 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene.scn" 2 >"$dir/first" 2>&1 ||
  fail "first job: exit $?"
tool describe 127.0.0.1 "$port" >"$dir/described" || fail "describe: failed"
timeout 60 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene.scn" 1 >"$dir/second" 2>&1 ||
  fail "second job on the registered server: exit $?"

# What came back to a send, by name, or that nothing did.
$emulator "$manager" send -m "$manager_port" 127.0.0.1 "$port" PING >"$dir/answered" 2>&1
status=$?
[ "$status" = 0 ] || fail "send PING to the server: exit $status"
tr -d '\r' <"$dir/answered" | grep -qx '<- AACK AckPing' || fail "send PING: the answer not printed"
silent=$(tool free-port)
$emulator "$manager" send -m "$(tool free-port)" -w 1 127.0.0.1 "$silent" PING \
  >"$dir/unanswered" 2>&1
status=$?
[ "$status" = 3 ] || fail "send to a silent port: exit $status, not 3"
grep -q '^nothing came back to the manager port' "$dir/unanswered" ||
  fail "send to a silent port: not said"

# A renderer that cannot start and a frame error end the job at once, well
# before its own time-outs (60 s for the renderer, 120 s for a frame). The
# failed start comes first: a cancelled renderer still going down would
# report the node idle into the next job.
mv "$dir/kelvo.exe" "$dir/renderer.kept"
timeout 30 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene.scn" 1 \
  >"$dir/no-renderer" 2>&1
status=$?
[ "$status" = 1 ] || fail "job without a renderer: exit $status, not 1"
mv "$dir/renderer.kept" "$dir/kelvo.exe"
printf 'render-ms=0\nfail-frame=1\n' >"$dir/failing.scn"
timeout 30 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/failing.scn" 3 \
  >"$dir/frame-error" 2>&1
status=$?
[ "$status" = 1 ] || fail "job with a frame error: exit $status, not 1"
kill -INT $pid
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done

for line in '^   memory: .* MiB physical' '^   processors: [1-9]' '^   OS version: ' '^   user: *"..*"$'; do
  grep -q "$line" "$dir/described" || fail "describe: no line like '$line'"
done
[ -z "$emulator" ] && ! grep -qF 'temp dir:   "/probe/temp"' "$dir/described" && fail "describe: TEMP not shown"
grep -q EXIT "$dir/described" && fail "describe confirmed a registration with EXIT"
grep -qx '<- REGS' <(tr -d '\r' <"$dir/first") || fail "first job: no REGS seen"
tr -d '\r' <"$dir/second" | grep -q 'taking the server as registered' || fail "second job: waited for REGS"
closing() { tr -d '\r' <"$dir/$1" | tail -n 1; }
for run in first second; do
  [ "$(closing $run)" = "job done" ] || fail "$run job: not done"
  tr -d '\r' <"$dir/$run" | grep -q '^.. AACK [0-9]' && fail "$run job: acknowledgement printed as a number"
done
[ "$(closing frame-error)" = 'job failed: frame 1: FRER, code 0, "failed"' ] ||
  fail "job with a frame error: closing line '$(closing frame-error)'"
case "$(closing no-renderer)" in
  'job failed: the renderer did not start: '*'FRER, code 1, "Error starting Kelvo"') ;;
  *) fail "job without a renderer: closing line '$(closing no-renderer)'" ;;
esac
if [ $failures -ne 0 ]; then
  for f in listened described first second answered unanswered frame-error no-renderer out; do
    echo "--- $f"
    tr -d '\r' <"$dir/$f"
  done
  exit 1
fi
echo "manager probe: all checks passed"
