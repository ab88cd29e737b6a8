#!/usr/bin/env bash
# The Wireshark dissector against a real capture: a job of two frames run by
# the stand-ins through the server on loopback, a priority packet and one
# damaged datagram, captured with tcpdump and read back with tshark field by
# field. Exits 77 (skipped) where tcpdump or tshark is not installed; a
# capture that cannot start (no right to capture) is a failure.
# Arguments: the server, the manager tool, the renderer tool, the dissector.
set -u
server=$1 manager=$2 renderer=$3 dissector=$4
if ! command -v tcpdump >/dev/null || ! command -v tshark >/dev/null; then
  echo "skipped: needs tcpdump and tshark"
  exit 77
fi
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cp "$server" "$dir/"
cp "$renderer" "$dir/kelvo.exe"
mkdir -p "$dir/Network"
port=$("$manager" free-port)
manager_port=$("$manager" free-port)
cat >"$dir/Network/Server.ini" <<INI
[Network Configuration]
Manager=127.0.0.1
Port=$port
Manager Port=$manager_port
INI
# Larger than one segment, so that the job data is counted across several.
{ printf 'render-ms=0\n'; head -c 200000 /dev/zero | tr '\0' 'x'; printf '\n'; } >"$dir/scene.scn"
size=$(stat -c %s "$dir/scene.scn")

tcpdump -i lo --immediate-mode -U -w "$dir/capture.pcap" "port $port or port $manager_port" 2>"$dir/tcpdump" &
capture=$!
for _ in $(seq 50); do grep -q listening "$dir/tcpdump" && break; sleep 0.1; done
grep -q listening "$dir/tcpdump" || { cat "$dir/tcpdump"; echo "FAIL: tcpdump cannot capture on lo (run as root)"; exit 1; }
"$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene.scn" 2 >"$dir/manager" 2>&1 &
job=$!
sleep 0.3
TEMP=/capture/temp "$dir/$(basename "$server")" -d >"$dir/out" 2>&1 &
pid=$!
wait $job || fail "job: exit $?"
"$manager" send -w 0 127.0.0.1 "$port" SPRI 0 3 5 >/dev/null
# A PING whose checksum field was left zero; to the server, a datagram cut
# short and one with a tag of no one's (each file goes out in one write).
{ printf 'PING'; head -c 140 /dev/zero; } >"$dir/damaged"
cat "$dir/damaged" >/dev/udp/127.0.0.1/"$manager_port"
printf 'PINGshort' >"$dir/short"
cat "$dir/short" >/dev/udp/127.0.0.1/"$port"
{ printf 'QQQQ'; head -c 140 /dev/zero; } >"$dir/stranger"
cat "$dir/stranger" >/dev/udp/127.0.0.1/"$port"
sleep 0.5
kill -INT $pid
wait $pid 2>/dev/null
sleep 0.5
kill -INT $capture
wait $capture 2>/dev/null

# One line per packet of the dissector: the fields asked for, '|' between.
# Further tshark options (such as decoding a port as ours) in $decode.
decode=()
fields() {  # display filter, fields...
  local filter=$1
  shift
  local args=()
  for field in "$@"; do args+=(-e "$field"); done
  tshark -X lua_script:"$dissector" "${decode[@]}" -r "$dir/capture.pcap" -Y "$filter" -T fields \
    -E separator='|' "${args[@]}" 2>/dev/null
}
expect() {  # what, display filter, expected first line, fields...
  local what=$1 filter=$2 expected=$3
  shift 3
  local got
  got=$(fields "$filter" "$@" | head -1)
  [ "$got" = "$expected" ] || fail "$what: '$got', expected '$expected' ($*)"
}

datagram=(kelvo.tag kelvo.length kelvo.checksum.status)
expect "REGS" 'kelvo.tag == "REGS"' "REGS|0|1" "${datagram[@]}"
expect "AckReady" 'kelvo.ack.name == "AckReady"' "AACK|0|1|4102|0x00001006" "${datagram[@]}" kelvo.value kelvo.ack
expect "frame order" "kelvo.tag == \"NEWF\" && udp.srcport == $port" "NEWF|20|1|1,2,3,4|0" \
  "${datagram[@]}" kelvo.order.job_word kelvo.order.frame
expect "manager's NEWF" "kelvo.tag == \"NEWF\" && udp.dstport == $port && kelvo.length == 0" "0" kelvo.frame
expect "renderer's result" 'kelvo.tag == "KVFR"' "KVFR|0|0|done" kelvo.tag kelvo.result.frame kelvo.result.code kelvo.result.text
expect "frame result" 'kelvo.tag == "FRCM"' "FRCM|68|1|0|0|done" "${datagram[@]}" kelvo.result.frame kelvo.result.code kelvo.result.text
expect "AckResult" 'kelvo.ack == 0x1000' "AckResult" kelvo.ack.name
expect "priority words" 'kelvo.tag == "SPRI"' "SPRI|8|1|3|5" "${datagram[@]}" kelvo.priority.with_user kelvo.priority.without_user
expect "damaged PING" 'kelvo.checksum.status == 0' "PING|0x00000000|0x474e4950" kelvo.tag kelvo.checksum kelvo.checksum.computed
[ "$(fields 'kelvo.checksum.status == 0' kelvo.tag | wc -l)" -eq 1 ] || fail "sound datagrams counted as damaged"
[ -z "$(fields 'kelvo.malformed.size || kelvo.tag == "QQQQ"' kelvo.tag)" ] ||
  fail "strangers' datagrams taken as ours on a port not known as ours"
decode=(-d "udp.port==$port,kelvo")
expect "short datagram on our port" 'kelvo.malformed.size' "9" kelvo.malformed.size
expect "unknown tag on our port" 'kelvo.tag == "QQQQ"' "QQQQ|Unknown tag" kelvo.tag kelvo.meaning
tshark -X lua_script:"$dissector" "${decode[@]}" -r "$dir/capture.pcap" -V 2>&1 | grep -i "lua error" &&
  fail "the dissector raised errors"
decode=()

expect "GSCB" 'kelvosession.command == "GSCB"' "Get machine description" kelvosession.meaning
expect "machine description" 'kelvosession.user' \
  "$(id -un)|/capture/temp|$(getconf _NPROCESSORS_ONLN)|2" \
  kelvosession.user kelvosession.temp_dir kelvosession.system.processors kelvosession.version.platform
expect "job header" 'kelvosession.command == "NJOB"' "1,2,3,4|$size|scene.scn|0" \
  kelvosession.job.job_word kelvosession.job.file_size kelvosession.job.file_name kelvosession.job.archive_size
last=$(fields 'kelvosession.job.data_total' kelvosession.job.data_offset tcp.len kelvosession.job.data_total | tail -1)
IFS='|' read -r offset length total <<<"$last"
[ "$total" = "$size" ] && [ $((offset + length)) -eq "$size" ] || fail "job data: last segment '$last', job of $size bytes"
expect "EXIT" 'kelvosession.command == "EXIT"' "End of connection" kelvosession.meaning
fields 'kelvosession.command == "EXIT"' kelvosession.command | grep -qv EXIT && fail "job data taken as commands"

if [ $failures -ne 0 ]; then
  tshark -X lua_script:"$dissector" -r "$dir/capture.pcap" 2>&1 | head -60
  exit 1
fi
echo "dissector: all checks passed"
