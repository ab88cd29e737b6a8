#!/usr/bin/env bash
# The server in console mode, as an operator runs it: started in a directory of
# its own, fed a datagram, stopped with Ctrl+C (SIGINT). Arguments: the server
# program, the manager tool, and the emulator that runs them (may be empty).
set -u
server=$1 manager=$2 emulator=${3:-}
. "$(dirname "${BASH_SOURCE[0]}")/../support/prelude.sh"

run() { $emulator "$@"; }
# Waits up to 20 s for a text in a file.
wait_for() {
  for _ in $(seq 200); do grep -qF -- "$2" "$1" && return 0; sleep 0.1; done
  return 1
}

# Without settings: the defaults are written and the server does not start.
out=$(run "$program" -d)
status=$?
out=$(printf '%s' "$out" | tr -d '\r')
[ $status -eq 255 ] || fail "no Server.ini: exit $status"
case "$out" in
  *"Running in console mode."*"Server.ini not found. Default created. Server not loaded.") ;;
  *) fail "no Server.ini: output: $out" ;;
esac
[ -f "$dir/Network/Server.ini" ] || fail "no default Server.ini written"

port=$(free_port)
server_ini "$dir/Network/Server.ini" 127.0.0.1 "$port" "" 4

$emulator "$program" -d >"$dir/out" 2>&1 &
pid=$!
wait_for "$dir/out" "Starting TCP Server" || fail "server did not start: $(cat "$dir/out")"

# A second server from the same folder ends by itself, as a failure, before
# it starts anything.
timeout 30 $emulator "$program" -d >"$dir/second" 2>&1
status=$?
[ $status -eq 255 ] || fail "folder in use: exit $status"
grep -qF "is in use by another server" "$dir/second" || fail "folder in use: $(cat "$dir/second")"
grep -qF "Starting UDP Server" "$dir/second" && fail "second server in the same folder started"

# A server from another folder on the taken port does too.
mkdir -p "$dir/other/Network"
cp "$program" "$dir/other/"
cp "$dir/Network/Server.ini" "$dir/other/Network/"
timeout 30 $emulator "$dir/other/$(basename "$program")" -d >"$dir/third" 2>&1
status=$?
[ $status -eq 255 ] || fail "taken port: exit $status"
grep -qF "Starting TCP Server" "$dir/third" && fail "third server served on a taken port"
grep -qF "Starting UDP Server" "$dir/third" || fail "third server: $(cat "$dir/third")"

# Below level 4 no trace line reaches the console: a failed start still says
# its cause there, and the log keeps it. The first server holds both ports.
other_program="$dir/other/$(basename "$program")"
expect_cause() {  # label, expected text
  local status=$1 label=$2 text=$3
  [ "$status" -eq 255 ] || fail "$label: exit $status"
  tr -d '\r' <"$dir/said" >"$dir/said.clean"
  grep -qF -- "$text" "$dir/said.clean" || fail "$label: console: $(cat "$dir/said.clean")"
  grep -qF "The server did not start:" "$dir/said.clean" ||
    fail "$label: no closing line on the console: $(cat "$dir/said.clean")"
  grep -qF -- "$text" "$dir/other/Network/Server.log" || fail "$label: not in Server.log"
  [ "$(grep -cF -- "$text" "$dir/said.clean")" -eq 1 ] || fail "$label: said more than once"
}
for level in 0 1 2 3; do
  server_ini "$dir/other/Network/Server.ini" 127.0.0.1 "$port" "" "$level"
  timeout 30 $emulator "$other_program" -d >"$dir/said" 2>&1
  expect_cause $? "taken port, level $level" "could not be bound to port $port"
  server_ini "$dir/other/Network/Server.ini" no-such-host.invalid "$port" "" "$level"
  timeout 30 $emulator "$other_program" -d >"$dir/said" 2>&1
  expect_cause $? "unresolved manager, level $level" '"no-such-host.invalid" could not be resolved'
done
# A TCP port taken by a listener alone.
if command -v python3 >/dev/null; then
  tcp_port=$(free_port)
  python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("0.0.0.0",int(sys.argv[1]))); s.listen(); time.sleep(30)' "$tcp_port" &
  holder=$!
  sleep 0.5
  server_ini "$dir/other/Network/Server.ini" 127.0.0.1 "$tcp_port" "" 2
  timeout 30 $emulator "$other_program" -d >"$dir/said" 2>&1
  expect_cause $? "taken TCP port" "could not listen on port $tcp_port"
  kill $holder 2>/dev/null
fi

run "$manager" send 127.0.0.1 "$port" PING >/dev/null
wait_for "$dir/out" 'Packet "PING" from 127.0.0.1 (127.0.0.1)' || fail "datagram not logged"

kill -INT $pid
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && fail "server still running 10 s after Ctrl+C"
wait $pid 2>/dev/null

tr -d '\r' <"$dir/out" >"$dir/clean"
head -3 "$dir/clean" | grep -qF "Kelvo Network Renderer Server Release 1.10" || fail "no banner"
grep -qF "Running in console mode." "$dir/clean" || fail "no console line"
count=$(grep -cF "Server canceled. Shutting down..." "$dir/clean")
[ "$count" -eq 1 ] || fail "cancel warning logged $count times"
order=$(grep -oE "Server Shutdown Completed|Server Shutdown|Closing UDP Server|Closing TCP Server" \
  "$dir/clean" | head -4 | paste -sd, -)
[ "$order" = "Server Shutdown,Closing UDP Server,Closing TCP Server,Server Shutdown Completed" ] ||
  fail "shutdown order: $order"
log=$(tr -d '\r' <"$dir/Network/Server.log")
case "$log" in *"Server canceled. Shutting down..."*) ;; *) fail "cancel not in Server.log" ;; esac

# A manager name that does not resolve ends the server by itself, as a
# failure.
sed -i 's/^Manager=.*/Manager=no-such-host.invalid/' "$dir/Network/Server.ini"
timeout 30 $emulator "$program" -d >"$dir/unresolved" 2>&1
status=$?
[ $status -eq 255 ] || fail "unresolved manager: exit $status"
grep -qF "Starting UDP Server" "$dir/unresolved" && fail "unresolved manager: server ran"
grep -qF "KelvoServer error:" "$dir/unresolved" || fail "unresolved manager: no error logged"

if [ $failures -ne 0 ]; then
  echo "--- server output"; cat "$dir/clean"
  exit 1
fi
echo "console mode: all checks passed"
