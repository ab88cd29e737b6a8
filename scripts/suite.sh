# The steps of one test suite, sourced by scripts/test.sh (and by its test):
# a build that shows the compiler's errors when it fails, and a test run that
# fails when it runs no test.

# suite_build <build dir> <cmake arguments...>: configures and builds; on a
# failure prints the end of the log (kept in <build dir>/build.log).
suite_build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  if { cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "${jobs:-8}"; } \
       >"$dir/build.log" 2>&1; then
    return 0
  fi
  echo "-- build failed; the end of $dir/build.log:"
  tail -n "${KELVO_BUILD_LOG_LINES:-60}" "$dir/build.log"
  return 1
}

# suite_ctest <build dir> <ctest arguments...>: a suite that finds no test
# fails (a tree configured with -DKELVO_TESTS=OFF).
suite_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --timeout 120 --no-tests=error "$@"
}

# fresh_wine_prefix <dir>: points WINEPREFIX at dir, emptied for this run: the
# server of an earlier run ends first, and nothing that its runs left in the
# prefix (installed services, registry) reaches this one.
fresh_wine_prefix() {
  export WINEPREFIX=$1
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
}
