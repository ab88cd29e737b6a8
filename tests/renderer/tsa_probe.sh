#!/usr/bin/env bash
# The supervisor reaches out (peers, processes, effects) only with its lock
# free: clang's thread-safety analysis must refuse each way of doing it
# under the lock, and accept the supervisor as it is.
# Usage: tsa_probe.sh <clang++> <source dir>
set -u
cxx=$1 src=$2
compile() {
  "$cxx" -std=c++17 -fsyntax-only -Wthread-safety -Werror -I"$src/src" "$@" \
    "$src/src/renderer/renderer_identity.cpp" 2>&1
}
if ! out=$(compile); then
  echo "the supervisor does not compile as it is:"; echo "$out"; exit 1
fi
status=0
while IFS='|' read -r probe what expected; do
  out=$(compile -DKELVO_TSA_PROBE="$probe")
  if [ $? -eq 0 ]; then
    echo "FAIL: $what under the lock compiles"; status=1
  elif ! grep -q "$expected" <<<"$out"; then
    echo "FAIL: $what under the lock is refused for another reason:"; echo "$out"; status=1
  else
    echo "ok: $what under the lock is refused"
  fi
done <<'TABLE'
1|a send to a peer|requires holding role 'outside_'
2|a kill of the renderer|requires holding role 'outside_'
3|running the effects|cannot call function 'Run' while mutex 'mu_' is held
TABLE
exit $status
