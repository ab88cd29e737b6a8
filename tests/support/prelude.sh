# Sourced by the tests that run the real programs. Before it: $server, the
# manager tool $manager and the $emulator (may be empty). Gives $dir, removed
# at the exit with what runs in the background, the server copied there as
# $program, and fail, free_port, renderer_home and server_ini.
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
cp "$server" "$dir/"
program="$dir/$(basename "$server")"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
free_port() { $emulator "$manager" free-port | tr -d '\r'; }
# The stand-in renderer $renderer as kelvo.exe beside the server, the
# Network folder, and free ports for the server ($port) and the manager
# ($manager_port).
renderer_home() {
  cp "$renderer" "$dir/kelvo.exe"
  mkdir -p "$dir/Network"
  port=$(free_port)
  manager_port=$(free_port)
}

# Server.ini at $1: manager host $2, port $3, manager port $4 (empty: none,
# and the default acknowledgment timeout), trace level $5, then each further
# argument as a line.
server_ini() {
  local file=$1 host=$2 port=$3 manager_port=$4 level=$5 line
  shift 5
  {
    printf '[Network Configuration]\nManager=%s\nPort=%s\n' "$host" "$port"
    if [ -n "$manager_port" ]; then
      printf 'Manager Port=%s\n[Timers]\nAcknowledgment Timeout=5\n' "$manager_port"
    fi
    printf '[Debug]\nLevel=%s\n' "$level"
    for line in "$@"; do printf '%s\n' "$line"; done
  } >"$file"
}
