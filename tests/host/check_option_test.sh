#!/usr/bin/env bash
# The options that change nothing, as an operator runs them: --version, and
# -c / --check on a table of Server.ini files. Each run must leave the folder
# as it was. Arguments: the server program and the emulator (may be empty).
set -u
server=$1 emulator=${2:-}
. "$(dirname "${BASH_SOURCE[0]}")/../support/prelude.sh"
run() { $emulator "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
listing() { (cd "$dir" && find . -printf '%p %s %T@ %m\n' | sort); }

out=$(run "$program" --version)
status=$?
[ $status -eq 0 ] || fail "--version: exit $status"
grep -qx 'Kelvo Network Renderer Server Release 1.10' <<<"$out" || fail "--version: no release: $out"
grep -qE '^Build [0-9a-z.-]+ \((linux|windows), ' <<<"$out" || fail "--version: no build: $out"
[ -e "$dir/Network" ] && fail "--version made the Network folder"

# No Network folder at all: nothing is made, and the start's outcome is told.
for option in -c --check /c -check; do
  out=$(run "$program" $option)
  status=$?
  [ $status -eq 2 ] || fail "$option without Server.ini: exit $status: $out"
  grep -qF "a start would write the defaults there and stop" <<<"$out" || fail "$option: $out"
  [ -e "$dir/Network" ] && fail "$option made the Network folder"
done

mkdir "$dir/Network"
# Cases: exit code | Server.ini (printf format) | lines that must be printed (;-separated)
while IFS='|' read -r code ini expected; do
  [ -n "$code" ] || continue
  printf "$ini" >"$dir/Network/Server.ini"
  before=$(listing)
  out=$(run "$program" -c)
  status=$?
  [ "$status" -eq "$code" ] || fail "$ini: exit $status, expected $code: $out"
  IFS=';' read -ra lines <<<"$expected"
  for line in "${lines[@]}"; do
    grep -qF -- "$line" <<<"$out" || fail "$ini: no line '$line' in: $out"
  done
  [ "$(listing)" = "$before" ] || fail "$ini: the check changed the folder: $(listing)"
done <<'CASES'
0|[Network Configuration]\nManager=farm\nPort=1800\n[Debug]\nLevel=2\n|Manager=farm;Port=1800;Level=2;Manager Port=1708;Address=127.0.0.1;A start would go ahead
0|[Network Configuration]\nManager=10.0.0.5\n[Metrics]\nPort=9100\nAddress=0.0.0.0\n|Port=9100;Address=0.0.0.0;Manager's name: a numeric address
0|[Network Configuration]\nManager=farm\n[Metrics]\nPort=27291x\n|warning: [Metrics] Port=27291x is not a port number;Port=0 ; the endpoint is off
0|[Network Configuration]\nManager=farm\n[Metrics]\nPort=\n|warning: [Metrics] Port is empty
0|[Network Configuration]\nManager=farm\n[Metrics]\nPort=9100\nAddress=node12\n|warning: [Metrics] Address=node12 is not a numeric IPv4 or IPv6 address
0|[Network Configuration]\nManager=farm\nVersion=100\n|warning: Server.ini is of another version: a start would rewrite it.
0|[Timers]\nKelvo Loading Timeout=3\n|warning: Kelvo loading timeout set to 3 seconds!;Manager=localhost
0|\x8f\xfe\x01 random \x00 bytes\n|holds none of the server's sections and keys: the defaults are used.;Manager=localhost
1|[Network Configuration]\nManager=\n|error: [Network Configuration] Manager is empty;A start would fail
CASES

# Every case warned that the renderer is missing; one in place quiets that.
printf '[Network Configuration]\nManager=farm\n' >"$dir/Network/Server.ini"
printf '#!/bin/sh\n' >"$dir/kelvo.exe" && chmod +x "$dir/kelvo.exe"
out=$(run "$program" -c)
grep -qF "Kelvo is not installed" <<<"$out" && fail "renderer in place, still warned: $out"

# A file the check cannot read is no pass (as root every file can be read).
if [ "$(id -u)" != 0 ] && [ -z "$emulator" ]; then
  chmod 000 "$dir/Network/Server.ini"
  out=$(run "$program" -c)
  status=$?
  [ $status -eq 1 ] || fail "unreadable Server.ini: exit $status: $out"
  chmod 644 "$dir/Network/Server.ini"
fi

[ -e "$dir/Network/Server.log" ] && fail "a check wrote Server.log: $(cat "$dir/Network/Server.log")"
[ -e "$dir/Network/Server.lock" ] && fail "a check made Server.lock"
if [ $failures -ne 0 ]; then exit 1; fi
echo "check options: all checks passed"
