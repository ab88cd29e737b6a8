#!/usr/bin/env bash
# The Windows zip: built with CPack from the build tree; it holds the server,
# the stand-in tools apart from the renderer's place, the README and the text
# on -install with Windows line ends. Argument: the build directory.
set -u
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$dir/out" >"$dir/cpack.log" 2>&1 ||
  { cat "$dir/cpack.log"; exit 1; }
zip=$(ls "$dir"/out/*.zip)
unzip -q "$zip" -d "$dir/x" || exit 1
top=$dir/x/$(basename "$zip" .zip)
for path in kelvo-server.exe tools/kelvo-manager.exe tools/kelvo.exe README.md INSTALL.txt; do
  [ -f "$top/$path" ] || fail "$path not in the zip"
done
[ -e "$top/kelvo.exe" ] && fail "a stand-in renderer takes the renderer's place"
grep -q 'kelvo-server -install' "$top/INSTALL.txt" || fail "INSTALL.txt says nothing of -install"
grep -qv $'\r$' "$top/INSTALL.txt" && fail "INSTALL.txt has lines without Windows line ends"
[ $failures -eq 0 ] || exit 1
echo "zip package: all checks passed"
