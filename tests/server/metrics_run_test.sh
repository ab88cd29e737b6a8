#!/usr/bin/env bash
# The metrics endpoint of the real server: off unless [Metrics] Port is set
# (nothing listens but the manager port), and on, scraped over HTTP after a
# whole job of three frames from the manager stand-in, checked by promtool and
# read by kelvo-manager status. Arguments: the server, the manager tool, the
# renderer tool, and the emulator that runs them (may be empty).
set -u
server=$1 manager=$2 renderer=$3 emulator=${4:-}
. "$(dirname "${BASH_SOURCE[0]}")/../support/prelude.sh"
renderer_home
metrics_port=$(free_port)
write_settings() {  # extra lines
  server_ini "$dir/Network/Server.ini" 127.0.0.1 "$port" "$manager_port" 4 "$1"
}

stop_server() {
  kill -INT "$1"
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  wait "$1" 2>/dev/null
}

# TCP ports listening for this process and its children.
listening_ports() {
  local pids
  pids=$(pgrep -d'|' -P "$1"; echo "$1")
  ss -Hltnp 2>/dev/null | grep -E "pid=($(echo "$pids" | paste -sd'|')),"
}

# Off by default: the server runs without a [Metrics] section. Under Wine the
# wineserver holds every socket, so there only the log tells.
write_settings ""
$emulator "$program" -d >"$dir/off.out" 2>&1 &
pid=$!
if [ -z "$emulator" ]; then
  for _ in $(seq 200); do
    listening_ports $pid | grep -q ":$port " && break
    sleep 0.1
  done
  if ! listening_ports $pid | grep -q ":$port "; then
    fail "the server without [Metrics] did not listen on its port $port"
  else
    others=$(listening_ports $pid | grep -v ":$port ")
    [ -z "$others" ] || fail "the server without [Metrics] listens elsewhere too: $others"
  fi
else
  answered=0
  for _ in $(seq 10); do
    $emulator "$manager" describe 127.0.0.1 "$port" >/dev/null 2>&1 && answered=1 && break
  done
  [ $answered -eq 1 ] || fail "the server without [Metrics] did not answer on its port $port"
fi
stop_server $pid
grep -q "Metrics endpoint listening" "$dir/off.out" && fail "the endpoint started without [Metrics]"

# On: a whole job, then the scrape.
write_settings "[Metrics]
Port=$metrics_port"
printf 'render-ms=20\nrender this\n' > "$dir/scene one.scn"
job_bytes=$(wc -c < "$dir/scene one.scn")
$emulator "$program" -d >"$dir/out" 2>&1 &
pid=$!
timeout 120 $emulator "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene one.scn" 3 \
  >"$dir/manager" 2>&1 || fail "manager stand-in: exit $?"
grep -q "job done" "$dir/manager" || fail "job not done"

scrape() { curl -s --max-time 10 "http://127.0.0.1:$metrics_port/metrics" | tr -d '\r'; }
value() { awk -v s="$1" '$1 == s {print $2}' "$dir/scrape"; }
# The manager's last session may still be closing.
for _ in $(seq 100); do
  scrape > "$dir/scrape"
  [ "$(value kelvo_sessions_open)" = 0 ] && break
  sleep 0.1
done
promtool check metrics < "$dir/scrape" > "$dir/promtool" 2>&1 ||
  fail "promtool: $(cat "$dir/promtool")"
expect() {  # series, value
  local got
  got=$(value "$1")
  [ "$got" = "$2" ] || fail "$1 is '${got}', not $2"
}
expect 'kelvo_jobs_received_total' 1
expect 'kelvo_job_bytes_received_total' "$job_bytes"
expect 'kelvo_registration_state{state="registered"}' 1
expect 'kelvo_keepalive_state{state="watching"}' 1
expect 'kelvo_sessions_open' 0
expect 'kelvo_job_number' 1
expect 'kelvo_renderer_launches_total' 1
expect 'kelvo_frames_completed_total' 3
for quiet in kelvo_renderer_failed_starts_total kelvo_renderers_ended_by_force_total \
             kelvo_frames_in_error_total kelvo_frames_lost_total kelvo_results_given_up_total; do
  expect "$quiet" 0
done
for family in kelvo_jobs_refused_total kelvo_datagrams_dropped_total kelvo_connections_refused_total \
              kelvo_archive_commands_total; do
  sum=$(grep "^$family" "$dir/scrape" | awk '{s += $2} END {print s + 0}')
  [ "$sum" = 0 ] || fail "$family adds up to $sum, not 0"
done
heard=$(value kelvo_manager_last_heard_seconds)
awk -v s="${heard:-x}" 'BEGIN {exit !(s ~ /^[0-9.]+$/ && s < 60)}' ||
  fail "manager last heard '${heard}' s ago"
grep -q '^kelvo_build_info{version="1.10",system="' "$dir/scrape" || fail "no build info"
expect 'kelvo_renderer_installed' 1
numeric_above() {  # series, floor: a number above it
  local got
  got=$(value "$1")
  awk -v s="${got:-x}" -v f="$2" 'BEGIN {exit !(s ~ /^[0-9.e+]+$/ && s + 0 > f)}' ||
    fail "$1 is '${got}', not a number above $2"
}
numeric_above kelvo_temp_free_bytes 0
numeric_above process_cpu_seconds_total 0
now=$(date +%s)
numeric_above process_start_time_seconds $((now - 600))
started=$(value process_start_time_seconds)
[ "${started%.*}" -le "$now" ] 2>/dev/null || fail "process_start_time_seconds ${started} is after now"
# Wine says nothing of the working set or the handles.
if [ -z "$emulator" ]; then
  numeric_above process_resident_memory_bytes $((1 << 20))
  numeric_above process_open_fds 2
  numeric_above process_max_fds "$(value process_open_fds)"
fi
[ "$(value kelvo_frame_seconds_count)" = "$(value 'kelvo_frame_seconds_bucket{le="+Inf"}')" ] ||
  fail "kelvo_frame_seconds_count is not its +Inf bucket"

status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$metrics_port/other")
[ "$status" = 404 ] || fail "/other answered $status, not 404"
$emulator "$manager" status 127.0.0.1 "$metrics_port" | tr -d '\r' > "$dir/status" ||
  fail "kelvo-manager status: exit $?"
grep -q "^Manager: registered, keep-alive watching, last heard" "$dir/status" ||
  fail "status lines: $(cat "$dir/status")"
grep -q "^Jobs: 1 received ($job_bytes B), 0 refused" "$dir/status" ||
  fail "status lines: $(cat "$dir/status")"
stop_server $pid

if [ $failures -ne 0 ]; then
  echo "--- scrape"; cat "$dir/scrape"
  echo "--- manager"; tr -d '\r' <"$dir/manager"
  echo "--- server"; tr -d '\r' <"$dir/out"
  exit 1
fi
echo "metrics run: all checks passed"
