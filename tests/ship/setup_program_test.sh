#!/usr/bin/env bash
# The Windows setup program (cpack -G NSIS), silent, in a Wine prefix of its
# own (a fresh machine, and the service's fixed name cannot meet the other
# tests'): bad options change nothing; an install with the manager's name
# runs the service, which takes a job from this machine's manager tool; an
# update keeps the settings; a service of another folder is left alone; a
# service that cannot start is said so, and a second run mends it; the
# uninstall waits until the service is removed, so that a setup can follow
# at once, and exits 0 only then; it keeps Network\ unless asked.
# Arguments: the build directory and the native kelvo-manager.
build=$1 manager=$2
. "$(dirname "$0")/package_common.sh"
setup=$(make_package "$build" NSIS) || exit 1
case $setup in */kelvo-server-*-win32-setup.exe) ;; *) fail "setup program named $setup" ;; esac

export WINEPREFIX=$dir/prefix WINEDEBUG=-all
unset DISPLAY
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$dir"' EXIT
# Killed at a time-out, this script would leave the prefix's server and the
# service running: a watcher ends them once it is gone.
(
  trap - EXIT
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  wineserver -k
  rm -rf "$dir"
) </dev/null >/dev/null 2>&1 &
mkdir -p "$WINEPREFIX"
# Off ctest's pipes: the server and Wine's services would hold them open.
wineserver -p </dev/null >/dev/null 2>&1
wineboot -u </dev/null >/dev/null 2>&1

home="$WINEPREFIX/drive_c/Program Files/Kelvo Server"
other="$WINEPREFIX/drive_c/KelvoNode"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvo Server'
service_key='HKLM\System\CurrentControlSet\Services\KelvoServer'

# The service's state as sc prints it (RUNNING, STOPPED), empty when none.
service_state() { wine sc query KelvoServer 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
# A registry value, empty when the key or the value is missing.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
setting() { tr -d '\r' <"$1/Network/Server.ini" | sed -n "s/^$2=//p"; }
# setup OUTPUT ARGUMENTS...: the setup program's exit status.
setup() {
  local out=$1
  shift
  wine "$setup" "$@" >"$dir/$out" 2>&1
}

port=$("$manager" free-port)
manager_port=$("$manager" free-port)

# Each refusal gives its reason in the install log beside the setup program
# (and on the console), with its exit code.
setup_log="$(dirname "$setup")/kelvo-server-setup.log"
rm -f "$setup_log"
for bad in "/S" "/S /MANAGER=" "/S /MANAGER=farm;del" "/S /MANAGER=m1 /PORT=0" \
    "/S /MANAGER=m1 /PORT=65536" "/S /MANAGER=m1 /PORT=01700" \
    "/S /MANAGER=m1 /MANAGERPORT=17x8"; do
  # shellcheck disable=SC2086
  setup bad.out $bad
  status=$?
  [ $status -eq 2 ] || fail "setup $bad: exit $status, not 2"
  tr -d '\r' <"$setup_log" 2>/dev/null | tail -2 | grep -q "^exit 2: ." ||
    fail "setup $bad: no reason in the install log: $(cat "$setup_log" 2>/dev/null)"
  tr -d '\r' <"$dir/bad.out" | grep -q "^exit 2: ." ||
    fail "setup $bad: no reason on the console: $(cat "$dir/bad.out")"
  rm -f "$setup_log"
done
[ -e "$home" ] && fail "a refused setup created $home"
[ -n "$(service_state)" ] && fail "a refused setup installed the service"

setup install.out /S /MANAGER=127.0.0.1 /PORT="$port" /MANAGERPORT="$manager_port" ||
  fail "silent setup: exit $?"
for path in kelvo-server.exe tools/kelvo-manager.exe tools/kelvo.exe INSTALL.txt README.md \
    Uninstall.exe Network/Server.ini; do
  [ -f "$home/$path" ] || fail "$path not installed"
done
[ -e "$home/kelvo.exe" ] && fail "the setup took the renderer's place"
grep -q 'kelvo.exe' "$home/INSTALL.txt" || fail "INSTALL.txt does not say where the renderer goes"
[ "$(setting "$home" Manager)" = 127.0.0.1 ] || fail "Manager not set"
[ "$(setting "$home" Port)" = "$port" ] || fail "Port not set"
[ "$(setting "$home" 'Manager Port')" = "$manager_port" ] || fail "Manager Port not set"
[ -n "$(setting "$home" 'Kelvo Loading Timeout')" ] || fail "the program's defaults not written"
[ "$(service_state)" = RUNNING ] || fail "service not running after the setup: $(service_state)"
[ "$(reg_value "$service_key" ImagePath)" = '"C:\Program Files\Kelvo Server\kelvo-server.exe"' ] ||
  fail "service program: $(reg_value "$service_key" ImagePath)"
[ "$(reg_value "$uninstall_key" InstallLocation)" = 'C:\Program Files\Kelvo Server' ] ||
  fail "not in Add/Remove Programs"
quiet=$(reg_value "$uninstall_key" QuietUninstallString)
[ "$quiet" = '"C:\Program Files\Kelvo Server\Uninstall.exe" /S' ] || fail "quiet uninstall: $quiet"

# The operator's step: the renderer (here its stand-in) beside the server.
cp "$home/tools/kelvo.exe" "$home/kelvo.exe"
printf 'render-ms=50\n' >"$dir/scene.scn"
timeout 120 "$manager" job 127.0.0.1 "$port" "$manager_port" "$dir/scene.scn" 3 >"$dir/job.out" 2>&1 ||
  fail "job through the service: exit $?"
grep -q "job done" "$dir/job.out" || fail "job not done"
[ "$(grep -c 'frame [0-9]: FRCM' "$dir/job.out")" -eq 3 ] || fail "three frames not completed"

# An update over the running service keeps the settings and restarts it.
setup update.out /S || fail "update: exit $?"
[ "$(setting "$home" Manager)" = 127.0.0.1 ] || fail "the update lost the manager"
[ "$(setting "$home" Port)" = "$port" ] || fail "the update lost the port"
[ "$(service_state)" = RUNNING ] || fail "service not running after the update"
[ "$(tr -d '\r' <"$home/Network/Server.log" | grep -c $'Service\tStarted')" -eq 2 ] ||
  fail "the update did not restart the service"

# Another folder cannot take the name of the service that runs.
setup other.out /S /MANAGER=127.0.0.1 /D='C:\KelvoNode'
status=$?
[ $status -eq 3 ] || fail "setup beside an installed service: exit $status, not 3"
tr -d '\r' <"$setup_log" 2>/dev/null | grep -q "^exit 3: " ||
  fail "exit 3: no reason in the install log: $(cat "$setup_log" 2>/dev/null)"
[ -e "$other" ] && fail "the refused setup created C:\\KelvoNode"
[ "$(service_state)" = RUNNING ] || fail "the refused setup touched the running service"

# The service's process in this prefix, empty when none.
service_pid() {
  local pid
  for pid in $(pgrep -f 'kelvo-server\.exe'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" &&
      { echo "$pid"; return; }
  done
}

# Add/Remove Programs' silent uninstall is over when it returns.
wine "$home/Uninstall.exe" /S >"$dir/uninstall.out" 2>&1 || fail "uninstall: exit $?"
[ -n "$(reg_value "$uninstall_key" UninstallString)" ] && fail "still in Add/Remove Programs"
[ -n "$(service_state)" ] && fail "service left after the uninstall: $(service_state)"
# Uninstall.exe itself goes a moment after its end.
gone_soon() {
  for _ in $(seq 50); do
    [ -e "$1" ] || return 0
    sleep 0.1
  done
  return 1
}
gone_soon "$home/Uninstall.exe"
for path in kelvo-server.exe tools INSTALL.txt README.md Uninstall.exe; do
  [ -e "$home/$path" ] && fail "$path left after the uninstall"
done
for path in Network/Server.ini Network/Server.log kelvo.exe; do
  [ -f "$home/$path" ] || fail "the uninstall removed $path"
done
tr -d '\r' <"$home/Network/Server.log" | tail -n 1 | grep -q $'Service\tStopped' ||
  fail "the service did not stop before the uninstall"

# A setup straight after it finds no service in its way.
setup again.out /S /MANAGER=127.0.0.1 || fail "setup after the uninstall: exit $?"
[ "$(service_state)" = RUNNING ] || fail "service not running after setup again: $(service_state)"
[ -f "$home/Uninstall.exe" ] || fail "setup again: no Uninstall.exe"

# A service that does not stop (its process frozen) is not removed: the
# uninstall says so in its exit status.
frozen=$(service_pid)
[ -n "$frozen" ] || fail "no process of the service found"
kill -STOP "$frozen"
wine "$home/Uninstall.exe" /S >"$dir/frozen.out" 2>&1
status=$?
kill -CONT "$frozen"
[ $status -eq 2 ] || fail "uninstall of a service that does not stop: exit $status, not 2"
[ -n "$(service_state)" ] || fail "the frozen service was removed"
# Let go, it stops and goes.
for _ in $(seq 300); do
  [ -z "$(service_state)" ] && break
  sleep 0.2
done
[ -n "$(service_state)" ] && fail "the service did not go once it could stop"

# A folder of one's own, with a manager name that cannot resolve (a
# malformed one fails without asking a name server): the service is
# installed but does not start (exit 4); the setup run again with the right
# name mends it.
setup own.out /S /MANAGER=farm..manager /PORT="$port" /MANAGERPORT="$manager_port" \
  /D='C:\KelvoNode'
status=$?
[ $status -eq 4 ] || fail "setup with a manager that does not resolve: exit $status, not 4"
tr -d '\r' <"$setup_log" 2>/dev/null | grep -q "^exit 4: The service KelvoServer is installed but did not start" ||
  fail "exit 4: no reason in the install log: $(cat "$setup_log" 2>/dev/null)"
[ "$(service_state)" = STOPPED ] || fail "service with no manager: $(service_state)"
[ -n "$(reg_value "$uninstall_key" UninstallString)" ] || fail "the installed service has no uninstaller"
setup mend.out /S /MANAGER=127.0.0.1 /D='C:\KelvoNode' || fail "setup mending the manager: exit $?"
[ "$(setting "$other" Manager)" = 127.0.0.1 ] || fail "the manager not mended"
[ "$(setting "$other" Port)" = "$port" ] || fail "the mending setup lost the port"
[ "$(service_state)" = RUNNING ] || fail "service not running from C:\\KelvoNode"
[ "$(reg_value "$service_key" ImagePath)" = '"C:\KelvoNode\kelvo-server.exe"' ] ||
  fail "service program: $(reg_value "$service_key" ImagePath)"
wine "$other/Uninstall.exe" /S /REMOVENETWORK >"$dir/remove.out" 2>&1 ||
  fail "uninstall /REMOVENETWORK: exit $?"
[ -n "$(service_state)" ] && fail "service left after the second uninstall"
gone_soon "$other"
[ -e "$other" ] && fail "left in C:\\KelvoNode: $(ls -A "$other" | tr '\n' ' ')"
[ -n "$(reg_value "$uninstall_key" UninstallString)" ] && fail "still in Add/Remove Programs"

if [ $failures -ne 0 ]; then
  for log in "$dir"/*.out "$home/Network/Server.log" "$other/Network/Server.log"; do
    [ -f "$log" ] && { echo "--- $log"; tr -d '\r' <"$log"; }
  done
  exit 1
fi
echo "setup program: all checks passed"
