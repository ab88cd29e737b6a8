#!/usr/bin/env bash
# Measures the server beside floors taken in the same run on the same machine
# and prints one table (Markdown). Each ratio is the server's cost in units of
# its floor's cost: time and memory divided by the floor's, a rate's floor
# divided by the server's. 1.00 is as good as the floor.
#
# Usage: bench/run.sh [-s job MiB] [-f frames] [-p pings] [-n servers]
#                     [-i idle seconds] [-w]
#   Defaults: a 1024 MiB job, 2000 frames, 2000 pings, 100 servers, 10 s
#   idle. -w leaves out the rows of the Windows build under Wine. For a quick
#   run: bench/run.sh -s 64 -f 200 -p 200 -n 10 -i 2
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=1024 frames=2000 pings=2000 servers=100 idle=10 wine_rows=1
while getopts "s:f:p:n:i:w" option; do
  case $option in
    s) size_mib=$OPTARG ;;
    f) frames=$OPTARG ;;
    p) pings=$OPTARG ;;
    n) servers=$OPTARG ;;
    i) idle=$OPTARG ;;
    w) wine_rows=0 ;;
    *) sed -n '2,11p' "$0"; exit 2 ;;
  esac
done
command -v wine >/dev/null || wine_rows=0

say() { echo "bench: $*" >&2; }
die() { say "$*"; exit 1; }

build() {  # build dir, cmake arguments...
  local dir=$1
  shift
  [ -f "$dir/build.ninja" ] || nice -n 5 cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null || return 1
  nice -n 5 cmake --build "$dir" --target kelvo-server kelvo-bench-peer -j2 >"$dir/bench-build.log" 2>&1 ||
    { cat "$dir/bench-build.log" >&2; return 1; }
}
native=$root/build/native
build "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo || die "the native build failed"
peer=$native/bench/peers/kelvo-bench-peer
mingw=$root/build/mingw
if [ $wine_rows -eq 1 ]; then
  build "$mingw" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" ||
    die "the Windows build failed"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  [ $wine_rows -eq 1 ] && wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

background() {  # command...; its pid in $last
  "$@" &
  last=$!
  pids+=("$last")
}
stop() {  # pids...: asked first, killed after 10 s
  kill -INT "$@" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$@" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null
  wait "$@" 2>/dev/null
}

free_ports() { "$peer" ports "$1" || die "no free ports"; }

# A server's home: the program (a hard link where it can be, so that many
# servers share its pages as copies of one install would), the peer as the
# renderer and the settings. Arguments: directory, program, renderer, port,
# manager port, and the metrics port (none: the endpoint is off).
make_home() {
  local dir=$1 program=$2 renderer=$3 port=$4 manager_port=$5 metrics_port=${6:-}
  mkdir -p "$dir/Network"
  ln "$program" "$dir/" 2>/dev/null || cp "$program" "$dir/"
  cp "$renderer" "$dir/kelvo.exe"
  printf '[Network Configuration]\r\nManager=127.0.0.1\r\nPort=%s\r\nManager Port=%s\r\n' \
    "$port" "$manager_port" >"$dir/Network/Server.ini"
  [ -n "$metrics_port" ] && printf '[Metrics]\r\nPort=%s\r\n' "$metrics_port" >>"$dir/Network/Server.ini"
  return 0
}

# Starts the server of a home in console mode; its pid in $last. Arguments:
# directory, port, and "wine" for the Windows build.
start_server() {
  local dir=$1 port=$2 runner=()
  [ "${3:-}" = wine ] && runner=(wine)
  local program
  program=$(ls "$dir"/kelvo-server*)
  KELVO_SERVER_PORT=$port background "${runner[@]}" "$program" -d >"$dir/out" 2>&1 </dev/null
}

# Waits until the server answers PING (its start delay is below 3 s).
await_server() {  # port, manager port
  "$peer" probe "$1" "$2" && return 0
  say "the server on port $1 did not answer"
  return 1
}

# Memory of processes from /proc/<pid>/smaps_rollup, in KiB, summed: Rss Pss
# Private.
memory() {
  local pid
  for pid in "$@"; do cat "/proc/$pid/smaps_rollup"; done |
    awk '/^Rss:/ {r += $2} /^Pss:/ {p += $2} /^Private_(Clean|Dirty):/ {v += $2}
         END {print r, p, v}'
}
# CPU time of all threads of a process, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%.0f", n}'; }

rows=()
row() {  # figure, server, floor, ratio
  rows+=("| $1 | $2 | $3 | $4 |")
  say "$1: $2 (floor $3, ratio $4)"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.3g", a / b; else print "n/a"}'; }

ping_rows() {
  local port manager echo_port
  read -r port manager echo_port < <(free_ports 3 | paste -sd' ')
  make_home "$work/ping" "$native/kelvo-server" "$peer" "$port" "$manager"
  start_server "$work/ping" "$port"
  local server=$last
  background "$peer" echo "$echo_port"
  local echo=$last
  local s50=0 s99=0 e50=0 e99=0 lost=$pings
  await_server "$port" "$manager" &&
    read -r s50 s99 e50 e99 lost < <("$peer" ping "$port" "$echo_port" "$manager" "$pings")
  stop "$server" "$echo"
  row "PING → AckPing p50, µs ($pings each, in turn; $lost lost)" "$s50" "$e50 (UDP echo)" "$(ratio "$s50" "$e50")"
  row "PING → AckPing p99, µs" "$s99" "$e99 (UDP echo)" "$(ratio "$s99" "$e99")"
}

# PING with the metrics endpoint on, first alone, then with /metrics scraped
# every 100 ms meanwhile; the pairs 2 ms apart, so that the run lasts long
# enough for the scrapes to meet it (about one in fifty pings).
scraped_ping_rows() {
  local port manager echo_port metrics_port gap=2
  read -r port manager echo_port metrics_port < <(free_ports 4 | paste -sd' ')
  make_home "$work/scraped" "$native/kelvo-server" "$peer" "$port" "$manager" "$metrics_port"
  start_server "$work/scraped" "$port"
  local server=$last
  background "$peer" echo "$echo_port"
  local echo=$last
  local q50=0 q99=0 f50=0 f99=0 qlost=$pings s50=0 s99=0 e50=0 e99=0 lost=$pings scraper=""
  : >"$work/scrapes"
  if await_server "$port" "$manager"; then
    read -r q50 q99 f50 f99 qlost < <("$peer" ping "$port" "$echo_port" "$manager" "$pings" "$gap")
    background "$peer" scrape "$metrics_port" 100 >"$work/scrapes"
    scraper=$last
    read -r s50 s99 e50 e99 lost < <("$peer" ping "$port" "$echo_port" "$manager" "$pings" "$gap")
    # Its count stops here: its stop below takes a while.
    cp "$work/scrapes" "$work/scrapes.during"
  fi
  [ -n "$scraper" ] && stop "$scraper"
  stop "$server" "$echo"
  local scrapes answered
  scrapes=$(wc -l <"$work/scrapes.during" 2>/dev/null || echo 0)
  answered=$(awk '$1 == 200' "$work/scrapes.during" 2>/dev/null | wc -l)
  row "PING → AckPing p50, µs, metrics endpoint on, not scraped ($pings each, in turn, $gap ms apart; $qlost lost)" \
    "$q50" "$f50 (UDP echo)" "$(ratio "$q50" "$f50")"
  row "PING → AckPing p99, µs, endpoint on, not scraped" "$q99" "$f99 (UDP echo)" "$(ratio "$q99" "$f99")"
  row "PING → AckPing p50, µs, /metrics scraped every 100 ms (same; $lost lost)" \
    "$s50" "$e50 (UDP echo)" "$(ratio "$s50" "$e50")"
  row "PING → AckPing p99, µs, scraped every 100 ms" "$s99" "$e99 (UDP echo)" "$(ratio "$s99" "$e99")"
  row "Scrapes answered 200 meanwhile" "$answered/$scrapes" "$scrapes/$scrapes (every one)" \
    "$(ratio "$scrapes" "$answered")"
}

# PING alone, then while a local program that is not the renderer sends it
# KVRD at 1,000 a second from ever new ports (another user where the bench
# runs as root); the pairs 1 ms apart, so that the run meets many of them.
# The flooded run's floor is the quiet one.
flooded_ping_rows() {
  local port manager echo_port gap=1 rate=1000
  read -r port manager echo_port < <(free_ports 3 | paste -sd' ')
  make_home "$work/flooded" "$native/kelvo-server" "$peer" "$port" "$manager"
  start_server "$work/flooded" "$port"
  local server=$last
  background "$peer" echo "$echo_port"
  local echo=$last
  local stranger=()
  [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
    stranger=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  local q50=0 q99=0 qe50=0 qe99=0 qlost=$pings f50=0 f99=0 fe50=0 fe99=0 lost=$pings flood=""
  if await_server "$port" "$manager"; then
    read -r q50 q99 qe50 qe99 qlost < <("$peer" ping "$port" "$echo_port" "$manager" "$pings" "$gap")
    background "${stranger[@]}" "$peer" flood "$port" "$rate" 600
    flood=$last
    sleep 0.5
    read -r f50 f99 fe50 fe99 lost < <("$peer" ping "$port" "$echo_port" "$manager" "$pings" "$gap")
  fi
  [ -n "$flood" ] && stop "$flood"
  stop "$server" "$echo"
  local who="same user"
  [ ${#stranger[@]} -gt 0 ] && who="another user"
  row "PING → AckPing p50, µs, no flood ($pings each, in turn, $gap ms apart; $qlost lost)" \
    "$q50" "$qe50 (UDP echo)" "$(ratio "$q50" "$qe50")"
  row "PING → AckPing p99, µs, no flood" "$q99" "$qe99 (UDP echo)" "$(ratio "$q99" "$qe99")"
  row "PING → AckPing p50, µs, KVRD at $rate/s from changing ports ($who; same; $lost lost)" \
    "$f50" "$q50 (no flood)" "$(ratio "$f50" "$q50")"
  row "PING → AckPing p99, µs, KVRD at $rate/s" "$f99" "$q99 (no flood)" "$(ratio "$f99" "$q99")"
}

job=$work/job.scn
make_job() {
  head -c $((size_mib << 20)) /dev/zero >"$job"
  sync
}
# The copy is taken before and after the server's reception and the faster
# one kept, so that the page cache's write-back of one does not land on the
# other alone.
copy_seconds=0
copy_floor() {
  local seconds
  seconds=$("$peer" copy "$job" "$work/copy.out") || die "the socket-to-file copy failed"
  rm -f "$work/copy.out"
  sync
  copy_seconds=$(awk -v a="$copy_seconds" -v b="$seconds" 'BEGIN {print (a > 0 && a < b) ? a : b}')
}

# Seconds from the job's first byte to AckReady into $result (0 on failure).
# Arguments: name, program, renderer, and "wine" for the Windows build.
job_seconds() {
  local name=$1 program=$2 renderer=$3 kind=${4:-}
  local port manager
  read -r port manager < <(free_ports 2 | paste -sd' ')
  make_home "$work/$name" "$program" "$renderer" "$port" "$manager"
  start_server "$work/$name" "$port" "$kind"
  local server=$last
  result=0
  await_server "$port" "$manager" && result=$("$peer" deliver "$port" "$manager" "$job")
  stop "$server"
  rm -rf "${work:?}/$name"
  sync
}

job_row() {  # label, seconds
  local rate
  rate=$(awk -v s="$2" -v m="$size_mib" 'BEGIN {if (s > 0) printf "%.0f", m / s}')
  row "$1 ($size_mib MiB), s" "$2 (${rate:-?} MiB/s)" "$copy_seconds (socket-to-file copy)" \
    "$(ratio "$2" "$copy_seconds")"
}

# The bare relay and its renderer, for the frame rows.
relay_port=0 relay_manager=0
relay_start() {
  read -r relay_port relay_manager < <(free_ports 2 | paste -sd' ')
  background "$peer" relay "$relay_port" "$relay_manager"
  local relay=$last
  sleep 0.2
  KELVO_SERVER_PORT=$relay_port background "$peer" -server none
  relay_pids=("$relay" "$last")
  sleep 0.2
}

# Frame rows: a server's frames and the bare relay's in turn. Arguments:
# label, name, program, renderer, and "wine" for the Windows build.
frame_rows() {
  local label=$1 name=$2 program=$3 renderer=$4 kind=${5:-}
  local port
  port=$(free_ports 1)
  make_home "$work/$name" "$program" "$renderer" "$port" "$relay_manager"
  echo "render-ms=0" >"$work/small.scn"
  start_server "$work/$name" "$port" "$kind"
  local server=$last rate=0 floor=0
  await_server "$port" "$relay_manager" &&
    read -r rate floor < <("$peer" frames "$port" "$relay_port" "$relay_manager" "$frames" "$work/small.scn")
  stop "$server"
  rm -rf "${work:?}/$name"
  row "$label ($frames frames), frames/s" "$rate" "$floor (bare relay, in turn)" "$(ratio "$floor" "$rate")"
}

idle_rows() {
  local port manager
  read -r port manager < <(free_ports 2 | paste -sd' ')
  make_home "$work/idle" "$native/kelvo-server" "$peer" "$port" "$manager"
  start_server "$work/idle" "$port"
  local server=$last
  await_server "$port" "$manager"
  background "$peer" hello "$manager"
  local hello=$last
  local ns start end
  start=$(date +%s.%N)
  ns=$(cpu_ns "$server")
  sleep "$idle"
  ns=$(($(cpu_ns "$server") - ns))
  end=$(date +%s.%N)
  local s_rss s_pss s_priv h_rss h_pss h_priv
  read -r s_rss s_pss s_priv < <(memory "$server")
  read -r h_rss h_pss h_priv < <(memory "$hello")
  stop "$server" "$hello"
  local cpu_ms wall_ms
  cpu_ms=$(awk -v n="$ns" 'BEGIN {printf "%.2f", n / 1e6}')
  wall_ms=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.0f", (b - a) * 1000}')
  row "Idle resident set, KiB" "$s_rss" "$h_rss (process that only registers)" "$(ratio "$s_rss" "$h_rss")"
  row "Idle proportional set, KiB" "$s_pss" "$h_pss (same)" "$(ratio "$s_pss" "$h_pss")"
  row "Idle private memory, KiB" "$s_priv" "$h_priv (same)" "$(ratio "$s_priv" "$h_priv")"
  row "Idle CPU over ${idle} s, ms" "$cpu_ms" "$wall_ms (one core, wall time)" "$(ratio "$cpu_ms" "$wall_ms")"
}

threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Two idle servers side by side, one with the metrics endpoint on (never
# scraped), the other without: the floor is the same server with it off.
metrics_idle_rows() {
  local on_port on_manager off_port off_manager metrics_port
  read -r on_port on_manager off_port off_manager metrics_port < <(free_ports 5 | paste -sd' ')
  make_home "$work/idle-on" "$native/kelvo-server" "$peer" "$on_port" "$on_manager" "$metrics_port"
  make_home "$work/idle-off" "$native/kelvo-server" "$peer" "$off_port" "$off_manager"
  start_server "$work/idle-on" "$on_port"
  local on=$last
  start_server "$work/idle-off" "$off_port"
  local off=$last
  await_server "$on_port" "$on_manager"
  await_server "$off_port" "$off_manager"
  local on_ns off_ns
  on_ns=$(cpu_ns "$on")
  off_ns=$(cpu_ns "$off")
  sleep "$idle"
  on_ns=$(($(cpu_ns "$on") - on_ns))
  off_ns=$(($(cpu_ns "$off") - off_ns))
  local on_rss on_pss on_priv off_rss off_pss off_priv on_threads off_threads
  read -r on_rss on_pss on_priv < <(memory "$on")
  read -r off_rss off_pss off_priv < <(memory "$off")
  on_threads=$(threads "$on")
  off_threads=$(threads "$off")
  stop "$on" "$off"
  local on_ms off_ms
  on_ms=$(awk -v n="$on_ns" 'BEGIN {printf "%.2f", n / 1e6}')
  off_ms=$(awk -v n="$off_ns" 'BEGIN {printf "%.2f", n / 1e6}')
  row "Idle resident set, metrics endpoint on, KiB" "$on_rss" "$off_rss (same server, endpoint off)" "$(ratio "$on_rss" "$off_rss")"
  row "Idle proportional set, metrics endpoint on, KiB" "$on_pss" "$off_pss (same)" "$(ratio "$on_pss" "$off_pss")"
  row "Idle private memory, metrics endpoint on, KiB" "$on_priv" "$off_priv (same)" "$(ratio "$on_priv" "$off_priv")"
  row "Idle threads, metrics endpoint on" "$on_threads" "$off_threads (same)" "$(ratio "$on_threads" "$off_threads")"
  row "Idle CPU over ${idle} s, metrics endpoint on, ms" "$on_ms" "$off_ms (same)" "$(ratio "$on_ms" "$off_ms")"
}

# n processes registering with one counter at once into $arrived, $seconds
# and $pss (the mean per process). Argument: kind (server or hello).
scale() {
  local kind=$1 ports manager
  mapfile -t ports < <(free_ports $((servers + 1)))
  manager=${ports[$servers]}
  local out=$work/count.$kind
  background "$peer" count "$manager" "$servers" 30 >"$out"
  local counter=$last
  for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
  local started=() i
  for ((i = 0; i < servers; i++)); do
    if [ "$kind" = server ]; then
      make_home "$work/farm/$i" "$native/kelvo-server" "$peer" "${ports[$i]}" "$manager"
      start_server "$work/farm/$i" "${ports[$i]}"
    else
      background "$peer" hello "$manager" 3000
    fi
    started+=("$last")
  done
  wait "$counter"
  read -r arrived seconds < <(tail -1 "$out")
  read -r _ pss _ < <(memory "${started[@]}")
  pss=$((pss / servers))
  stop "${started[@]}"
  rm -rf "$work/farm"
}

scale_rows() {
  scale server
  local s_arrived=$arrived s_seconds=$seconds s_pss=$pss
  scale hello
  local h_arrived=$arrived h_seconds=$seconds h_pss=$pss
  row "$servers servers at once: REGS arrived" "$s_arrived/$servers" "$h_arrived/$servers (processes that only register)" \
    "$(ratio "$h_arrived" "$s_arrived")"
  row "$servers servers at once: last REGS after, s" "$s_seconds" "$h_seconds (same, after the same random delay below 3 s)" \
    "$(ratio "$s_seconds" "$h_seconds")"
  row "$servers servers at once: proportional set per server, KiB" "$s_pss" "$h_pss (same)" "$(ratio "$s_pss" "$h_pss")"
}

wine_start() {
  export WINEPREFIX=$root/build/wineprefix WINEDEBUG=-all
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wineboot -u </dev/null >/dev/null 2>&1
}

ping_rows
scraped_ping_rows
flooded_ping_rows
make_job
copy_floor
job_seconds job "$native/kelvo-server" "$peer"
copy_floor
job_row "Job reception until the renderer runs" "$result"
relay_start
frame_rows "Frame relay, renderer answering at once" frames "$native/kelvo-server" "$peer"
if [ $wine_rows -eq 1 ]; then
  wine_start
  wine_peer=$mingw/bench/peers/kelvo-bench-peer.exe
  job_seconds wine-job "$mingw/kelvo-server.exe" "$wine_peer" wine
  job_row "Windows build under Wine: job reception" "$result"
  frame_rows "Windows build under Wine: frame relay" wine-frames "$mingw/kelvo-server.exe" "$wine_peer" wine
fi
stop "${relay_pids[@]}"
rm -f "$job"
idle_rows
metrics_idle_rows
scale_rows

echo "Machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), Linux $(uname -r)"
echo
echo "| Figure | Server | Floor | Ratio |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
