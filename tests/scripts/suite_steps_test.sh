#!/usr/bin/env bash
# The steps of scripts/test.sh on small projects of their own: a suite that
# runs no test fails, and a build that fails shows the compiler's errors.
# Argument: the top of the source tree.
set -u
steps=$1/scripts/suite.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# project <name> <source text> <with a test: 0 or 1>
project() {
  mkdir -p "$dir/$1"
  printf '%s\n' "$2" >"$dir/$1/main.cpp"
  {
    echo 'cmake_minimum_required(VERSION 3.16)'
    echo "project($1 CXX)"
    echo 'enable_testing()'
    echo 'add_executable(step main.cpp)'
    [ "$3" = 1 ] && echo 'add_test(NAME runs COMMAND step)'
  } >"$dir/$1/CMakeLists.txt"
}

project none 'int main() { return 0; }' 0
project one 'int main() { return 0; }' 1
project broken 'int main() { return kelvo_undeclared_name; }' 1

for case in none one broken; do
  (cd "$dir/$case" && . "$steps" && jobs=2 &&
     suite_build build && suite_ctest build) >"$dir/$case.out" 2>&1
  echo $? >"$dir/$case.status"
done

[ "$(cat "$dir/none.status")" != 0 ] || fail "a suite without tests passed"
grep -q "No tests were found" "$dir/none.out" || fail "no tests: $(cat "$dir/none.out")"
[ "$(cat "$dir/one.status")" = 0 ] || fail "a suite with a passing test failed: $(cat "$dir/one.out")"
[ "$(cat "$dir/broken.status")" != 0 ] || fail "a build that failed passed"
grep -q "kelvo_undeclared_name" "$dir/broken.out" || fail "compiler errors hidden: $(cat "$dir/broken.out")"

# The Wine step's prefix: what an earlier run left goes, and only once that
# run's server has ended. A stand-in wineserver notes its calls and whether
# the old prefix was still there for each.
mkdir -p "$dir/bin" "$dir/prefix/drive_c"
echo stale >"$dir/prefix/system.reg"
cat >"$dir/bin/wineserver" <<'STUB'
#!/usr/bin/env bash
state=gone
[ -e "$WINEPREFIX/system.reg" ] && state=there
echo "$* $state" >>"$WINESERVER_CALLS"
STUB
chmod +x "$dir/bin/wineserver"
(. "$steps" && export WINESERVER_CALLS=$dir/calls PATH=$dir/bin:$PATH &&
   fresh_wine_prefix "$dir/prefix" && [ "$WINEPREFIX" = "$dir/prefix" ]) >"$dir/wine.out" 2>&1 ||
  fail "fresh prefix: $(cat "$dir/wine.out")"
[ -d "$dir/prefix" ] || fail "no prefix directory left"
[ -z "$(ls -A "$dir/prefix")" ] || fail "the prefix keeps an earlier run's files: $(ls -A "$dir/prefix")"
[ "$(head -n 1 "$dir/calls" 2>/dev/null)" = "-k there" ] ||
  fail "the earlier server was not ended before its prefix went: $(cat "$dir/calls" 2>/dev/null)"

[ $failures -eq 0 ] || exit 1
echo "suite steps: all checks passed"
