#!/usr/bin/env bash
# The Windows zip: built with CPack from the build tree; it holds the server,
# the stand-in tools apart from the renderer's place, the README and the text
# on -install with Windows line ends. Argument: the build directory.
build=$1
. "$(dirname "$0")/package_common.sh"
zip=$(make_package "$build" ZIP) || exit 1
unzip -q "$zip" -d "$dir/x" || exit 1
top=$dir/x/$(basename "$zip" .zip)
for path in kelvo-server.exe tools/kelvo-manager.exe tools/kelvo.exe README.md INSTALL.txt; do
  [ -f "$top/$path" ] || fail "$path not in the zip"
done
[ -e "$top/kelvo.exe" ] && fail "a stand-in renderer takes the renderer's place"
grep -q 'kelvo-server -install' "$top/INSTALL.txt" || fail "INSTALL.txt says nothing of -install"
grep -q 'beside kelvo-server.exe, named kelvo.exe' "$top/INSTALL.txt" ||
  fail "INSTALL.txt does not say where the renderer goes"
grep -qv $'\r$' "$top/INSTALL.txt" && fail "INSTALL.txt has lines without Windows line ends"
[ $failures -eq 0 ] || exit 1
echo "zip package: all checks passed"
