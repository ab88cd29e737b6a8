#!/usr/bin/env bash
# The Debian package: built with CPack from the build tree, unpacked into a
# scratch root, its maintainer scripts run there against a systemctl that
# only records its calls, and the installed program run. Argument: the build
# directory.
build=$1
. "$(dirname "$0")/package_common.sh"
deb=$(make_package "$build" DEB) || exit 1
root=$dir/root
dpkg-deb -x "$deb" "$root" && dpkg-deb -e "$deb" "$dir/control" || exit 1

for path in opt/kelvo-server/kelvo-server opt/kelvo-server/tools/kelvo-manager \
            opt/kelvo-server/tools/kelvo usr/share/doc/kelvo-server/README.md \
            lib/systemd/system/KelvoServer.service etc/logrotate.d/kelvo-server; do
  [ -f "$root/$path" ] || fail "$path not in the package"
done
[ -d "$root/opt/kelvo-server/Network" ] || fail "no Network directory beside the server"
[ -e "$root/opt/kelvo-server/kelvo.exe" ] && fail "a stand-in renderer takes the renderer's place"
compgen -G "$root/etc/systemd/system/*.wants" >/dev/null && fail "the unit comes enabled"
grep -qx 'ExecStart=/opt/kelvo-server/kelvo-server' "$root/lib/systemd/system/KelvoServer.service" ||
  fail "the unit does not start the installed server"

"$root/opt/kelvo-server/kelvo-server" -? >"$dir/usage" 2>&1
grep -q -- '-install' "$dir/usage" || { fail "the installed program printed no usage"; cat "$dir/usage"; }
[ -d "$root/opt/kelvo-server/Network/Jobs" ] || fail "the installed program made no directory layout"

# Maintainer scripts: a systemd that runs is a directory in the root; the
# stub systemctl records its calls and reports the unit enabled when told.
mkdir -p "$dir/bin" "$root/run/systemd/system"
cat >"$dir/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_CALLS"
[ "$1" != is-enabled ] || [ -n "${UNIT_ENABLED:-}" ]
STUB
chmod +x "$dir/bin/systemctl"
script() {  # expected calls, environment settings, script and arguments
  local expected=$1
  shift
  : >"$dir/calls"
  env PATH="$dir/bin:$PATH" DPKG_ROOT="$root" SYSTEMCTL_CALLS="$dir/calls" "$@" >"$dir/said" 2>&1 ||
    fail "$*: exit $?"
  local calls
  calls=$(paste -sd';' "$dir/calls")
  [ "$calls" = "$expected" ] || fail "$*: systemctl '$calls', expected '$expected'"
}
ini=$root/opt/kelvo-server/Network/Server.ini
rm -f "$ini"
script "daemon-reload" sh "$dir/control/postinst" configure
grep -q "systemctl enable --now KelvoServer" "$dir/said" || fail "postinst: no word on configuring"
printf '[Network Configuration]\nManager=127.0.0.1\n' >"$ini"
script "daemon-reload;is-enabled --quiet KelvoServer.service" sh "$dir/control/postinst" configure
script "daemon-reload;is-enabled --quiet KelvoServer.service;start KelvoServer.service" \
  UNIT_ENABLED=1 sh "$dir/control/postinst" configure 1.10
script "stop KelvoServer.service" sh "$dir/control/prerm" upgrade 1.10
script "stop KelvoServer.service;disable KelvoServer.service" sh "$dir/control/prerm" remove
script "daemon-reload" sh "$dir/control/postrm" remove
[ -f "$ini" ] || fail "postrm remove: the settings went"
script "daemon-reload" sh "$dir/control/postrm" purge
[ -d "$root/opt/kelvo-server/Network" ] && fail "postrm purge: Network left behind"
rm -rf "$root/run/systemd"
script "" sh "$dir/control/postinst" configure
script "" sh "$dir/control/prerm" remove

# The log rule, where logrotate is at hand: a plain rename, and no empty log
# made in its place (the server makes one with its next entry).
if command -v logrotate >/dev/null; then
  log=$root/opt/kelvo-server/Network/Server.log
  mkdir -p "$(dirname "$log")" && echo entry >"$log"
  sed "s#/opt/kelvo-server#$root/opt/kelvo-server#" "$root/etc/logrotate.d/kelvo-server" >"$dir/rule"
  logrotate -f -s "$dir/state" "$dir/rule" || fail "logrotate refused the rule"
  [ -f "$log.1" ] && [ ! -e "$log" ] || fail "logrotate: Server.log not renamed"
fi

[ $failures -eq 0 ] || exit 1
echo "deb package: all checks passed"
