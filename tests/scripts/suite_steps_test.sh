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

[ $failures -eq 0 ] || exit 1
echo "suite steps: all checks passed"
