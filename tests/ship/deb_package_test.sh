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
            lib/systemd/system/KelvoServer.service etc/logrotate.d/kelvo-server \
            usr/share/man/man8/kelvo-server.8.gz usr/share/doc/kelvo-server/copyright \
            usr/share/doc/kelvo-server/changelog.Debian.gz \
            usr/share/kelvo-server/monitoring/kelvo-rules.yml \
            usr/share/kelvo-server/monitoring/kelvo-dashboard.json; do
  [ -f "$root/$path" ] || fail "$path not in the package"
done
[ -d "$root/opt/kelvo-server/Network" ] || fail "no Network directory beside the server"
[ -e "$root/opt/kelvo-server/kelvo.exe" ] && fail "a stand-in renderer takes the renderer's place"
compgen -G "$root/etc/systemd/system/*.wants" >/dev/null && fail "the unit comes enabled"
unit=$root/lib/systemd/system/KelvoServer.service
grep -qx 'ExecStart=/opt/kelvo-server/kelvo-server' "$unit" ||
  fail "the unit does not start the installed server"
# A failed start comes back after a pause, but not the one that found no
# Server.ini (its exit code 2): that node is to be configured first.
for line in Restart=on-failure 'RestartSec=[1-9][0-9]*' RestartPreventExitStatus=2; do
  grep -qx "$line" "$unit" || fail "the unit has no line $line"
done
# The manual page, the copyright and the changelog as Debian has them.
man=$root/usr/share/man/man8/kelvo-server.8.gz
gzip -t "$man" || fail "the manual page is no gzip file"
for option in -c --check --version -install -remove; do
  zcat "$man" | grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" ||
    fail "the manual page has no $option"
done
for code in 1 2 3 4 5 6 7 8 9; do
  zcat "$man" | grep -qx "\.B $code" || fail "the manual page has no service exit code $code"
done
zcat "$man" | grep -q "131" || fail "the manual page has not the exit code of SIGQUIT"
if command -v man >/dev/null; then
  MANWIDTH=80 man --warnings -E UTF-8 -l "$man" >"$dir/man.txt" 2>"$dir/man.err" ||
    fail "man could not render the manual page: $(cat "$dir/man.err")"
  [ -s "$dir/man.err" ] && fail "man warned: $(cat "$dir/man.err")"
  grep -q "kelvo-server - render node server" "$dir/man.txt" || fail "the manual page has no NAME line"
fi
copyright=$root/usr/share/doc/kelvo-server/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
grep -q '^Files: third_party/cpp-httplib/\*' "$copyright" || fail "the copyright file leaves out cpp-httplib"
zcat "$root/usr/share/doc/kelvo-server/changelog.Debian.gz" | head -1 |
  grep -qx 'kelvo-server (1.10-1) unstable; urgency=medium' || fail "the changelog does not open on this release"
if command -v dpkg-parsechangelog >/dev/null; then
  zcat "$root/usr/share/doc/kelvo-server/changelog.Debian.gz" >"$dir/changelog"
  dpkg-parsechangelog -l "$dir/changelog" -S Version 2>&1 | grep -qx 1.10-1 ||
    fail "dpkg-parsechangelog: $(dpkg-parsechangelog -l "$dir/changelog" 2>&1)"
fi
# lintian judges the whole package; the files above must earn no tag of theirs.
if command -v lintian >/dev/null; then
  # An upload to Debian closes the bug that asked for the package; this one ships elsewhere.
  lintian --no-tag-display-limit --suppress-tags initial-upload-closes-no-bugs "$deb" \
    >"$dir/lintian" 2>&1
  grep -E 'manpage|man8|copyright|changelog|monitoring|mail' "$dir/lintian" >"$dir/lintian.ours" &&
    fail "lintian: $(cat "$dir/lintian.ours")"
fi

grep -qF 'install -m 755 <the renderer> /opt/kelvo-server/kelvo.exe' \
  "$root/usr/share/doc/kelvo-server/README.md" ||
  fail "the README's install steps do not say where the renderer goes"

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
grep -q "install -m 755 <the renderer> /opt/kelvo-server/kelvo.exe" "$dir/said" ||
  fail "postinst: no word on where the renderer goes"
grep -q "overrides the package's unit" "$dir/said" && fail "postinst: an override that is not there"
# A unit left by an earlier -install would hide the package's.
mkdir -p "$root/etc/systemd/system" && touch "$root/etc/systemd/system/KelvoServer.service"
cp "$root/opt/kelvo-server/tools/kelvo" "$root/opt/kelvo-server/kelvo.exe"
script "daemon-reload" sh "$dir/control/postinst" configure
grep -q "kelvo.exe" "$dir/said" && fail "postinst: asks for a renderer that is installed"
grep -q "overrides the package's unit" "$dir/said" ||
  fail "postinst: no word on the unit that overrides the package's"
rm -r "$root/etc/systemd" "$root/opt/kelvo-server/kelvo.exe"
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
# Without a running systemd the enable's link (-install makes it offline too)
# goes with the package; a link of that name to another unit stays.
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
for target in /lib/systemd/system/KelvoServer.service /usr/lib/systemd/system/KelvoServer.service \
              /etc/systemd/system/KelvoServer.service; do
  ln -sfn "$target" "$wants/KelvoServer.service"
  script "" sh "$dir/control/prerm" upgrade 1.10
  [ -L "$wants/KelvoServer.service" ] || fail "prerm upgrade: the link to $target went"
  script "" sh "$dir/control/prerm" remove
  if [ "$target" = /etc/systemd/system/KelvoServer.service ]; then
    [ -L "$wants/KelvoServer.service" ] || fail "prerm remove: another unit's link went"
  else
    [ -L "$wants/KelvoServer.service" ] && fail "prerm remove: the link to $target outlived the package"
  fi
done
rm -rf "$root/etc/systemd"

home=$root/opt/kelvo-server
log=$home/Network/Server.log
# The installed server warns once, on the console and in the log, while no
# renderer is where jobs will start it; a copy there quiets it.
port=$("$home/tools/kelvo-manager" free-port)
printf '[Network Configuration]\nManager=127.0.0.1\nPort=%s\n[Debug]\nLevel=2\n' "$port" \
  >"$home/Network/Server.ini"
missing="Kelvo is not installed: /opt/kelvo-server/kelvo.exe not found."
for renderer in missing installed; do
  [ $renderer = installed ] && install -m 755 "$home/tools/kelvo" "$home/kelvo.exe"
  rm -f "$log"
  "$home/kelvo-server" -d >"$dir/console" 2>&1 &
  server=$!
  # The machine description answered: the server serves, past its checks.
  "$home/tools/kelvo-manager" describe 127.0.0.1 "$port" >"$dir/described" 2>&1 ||
    fail "$renderer: the server did not answer: $(cat "$dir/console" "$dir/described")"
  kill -INT $server
  wait $server
  said=$(sed "s#$root##g" "$dir/console")
  logged=$(sed "s#$root##g" "$log")
  if [ $renderer = missing ]; then
    [ "$(grep -cF "$missing" <<<"$said")" = 1 ] ||
      fail "console: not one warning of the missing renderer: $said"
    [ "$(grep -cF "$missing" <<<"$logged")" = 1 ] ||
      fail "log: not one warning of the missing renderer: $logged"
  else
    grep -q "Kelvo is not installed\|Kelvo cannot be started" <<<"$said$logged" &&
      fail "a warning with the renderer in its place: $said"
  fi
done
rm -f "$home/kelvo.exe"

# The log: the package's rule owns the rotation. The server, finding the
# rule beside it, leaves an 8 MB log to logrotate; logrotate takes it past
# 10 MiB and keeps eight generations. A server without the rule moves the
# log aside itself.
rm -f "$home/Network/Server.ini" "$home"/Network/Server*.log*
for rule in present absent; do
  [ $rule = absent ] && mv "$root/etc/logrotate.d/kelvo-server" "$dir/rule.kept"
  truncate -s 9M "$log"
  "$home/kelvo-server" -d >/dev/null 2>&1
  grep -qa "Server.ini not found" "$log" "$home/Network/Server.old.log" 2>/dev/null ||
    fail "rule $rule: the server logged nothing"
  if [ $rule = present ]; then
    [ -e "$home/Network/Server.old.log" ] && fail "the server rotated the log that logrotate owns"
  else
    [ -e "$home/Network/Server.old.log" ] ||
      fail "a server without the package's rule kept a 9 MB log"
  fi
  rm -f "$home/Network/Server.ini" "$home"/Network/Server*.log*
done
mv "$dir/rule.kept" "$root/etc/logrotate.d/kelvo-server"

# The log rule, where logrotate is at hand: a plain rename, and no empty log
# made in its place (the server makes one with its next entry).
if command -v logrotate >/dev/null; then
  mkdir -p "$(dirname "$log")" && echo entry >"$log"
  sed "s#/opt/kelvo-server#$root/opt/kelvo-server#" "$root/etc/logrotate.d/kelvo-server" >"$dir/rule"
  logrotate -f -s "$dir/state" "$dir/rule" || fail "logrotate refused the rule"
  [ -f "$log.1" ] && [ ! -e "$log" ] || fail "logrotate: Server.log not renamed"
  # Rotated this week already: only the size makes the next rotations, and
  # eight generations are kept.
  rm -f "$log".*
  printf 'logrotate state -- version 2\n"%s" %s\n' "$log" "$(date +%Y-%-m-%-d-%-H:%-M:%-S)" \
    >"$dir/state"
  truncate -s 9M "$log"
  logrotate -s "$dir/state" "$dir/rule" || fail "logrotate refused the rule"
  [ -e "$log.1" ] && fail "logrotate: a log under 10 MiB rotated"
  for generation in $(seq 10); do
    truncate -s 11M "$log"
    logrotate -s "$dir/state" "$dir/rule" || fail "logrotate refused the rule"
    [ -e "$log" ] && { fail "logrotate: a log over 10 MiB not rotated"; break; }
  done
  kept=$(ls "$log".* | wc -l)
  [ "$kept" = 8 ] || fail "logrotate kept $kept generations, not 8: $(ls "$log".*)"
fi

[ $failures -eq 0 ] || exit 1
echo "deb package: all checks passed"
