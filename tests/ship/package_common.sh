# Sourced by the package tests: a scratch folder, a failure count, and the
# package that CPack makes of the build tree with the generator given.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# make_package BUILD GENERATOR: prints the package's path.
make_package() {
  cpack --config "$1/CPackConfig.cmake" -G "$2" -B "$dir/out" >"$dir/cpack.log" 2>&1 ||
    { cat "$dir/cpack.log" >&2; exit 1; }
  local ending
  case $2 in
    NSIS) ending=exe ;;
    *) ending=$(echo "$2" | tr '[:upper:]' '[:lower:]') ;;
  esac
  ls "$dir"/out/*."$ending"
}
