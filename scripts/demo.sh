#!/usr/bin/env bash
# Builds the server and shows its main job: a render node that registers with
# a manager, describes the machine, takes a job, starts the renderer on it and
# relays three frames. The manager and the renderer are the stand-ins from
# tools/; everything runs on 127.0.0.1. Installs what is missing (Debian, as
# root).
set -u
cd "$(dirname "$0")/.." || exit 1
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null ||
    exit 1
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null &&
  cmake --build build/release >/dev/null || exit 1

bin=build/release
home=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$home"' EXIT
cp "$bin/kelvo-server" "$home/"
cp "$bin/kelvo" "$home/kelvo.exe"  # the renderer the server starts
mkdir -p "$home/Network"
port=$("$bin/kelvo-manager" free-port)
manager_port=$("$bin/kelvo-manager" free-port)
cat > "$home/Network/Server.ini" <<INI
[Network Configuration]
Manager=127.0.0.1
Port=$port
Manager Port=$manager_port
[Debug]
Level=4
INI
printf 'render-ms=300\n' > "$home/scene.scn"

# The manager stand-in listens before the server starts, so that it sees the
# server's first REGS; the server's console goes to a file and is shown after
# the job, so that each side reads in order.
echo "== manager stand-in: kelvo-manager job 127.0.0.1 $port $manager_port scene.scn 3"
"$bin/kelvo-manager" job 127.0.0.1 "$port" "$manager_port" "$home/scene.scn" 3 | sed -u 's/^/MANAGER: /' &
manager=$!
sleep 0.3
echo "== render node: $home/kelvo-server -d (port $port, manager on $manager_port)"
"$home/kelvo-server" -d >"$home/console" 2>&1 &
server=$!
wait $manager
status=$?
echo "== Ctrl+C to the server"
kill -INT $server
wait $server 2>/dev/null
echo "== the server's console"
cat "$home/console"
echo "== Network/Server.log"
cat "$home/Network/Server.log"
exit "$status"
