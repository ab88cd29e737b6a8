#!/bin/bash
# Fails when a source under src/ includes a folder above its own. Each folder
# may include itself and the folders before it; link and renderer share a
# rank, and link reaches renderer only through the supervisor's header.
# Usage: check_layers.sh <source dir>
set -u
root="${1:-.}/src"
rank() {
  case "$1" in
    platform) echo 0 ;; comm) echo 1 ;; env) echo 2 ;;
    link | renderer) echo 3 ;; server) echo 4 ;; host) echo 5 ;;
    *) echo -1 ;;
  esac
}
allowed() {  # from, to, included path
  local from="$1" to="$2" path="$3"
  [ "$from" = "$to" ] && return 0
  [ "$from" = link ] && [ "$to" = renderer ] && [ "$path" = renderer/renderer_supervisor.h ] && return 0
  local a b
  a=$(rank "$from")
  b=$(rank "$to")
  [ "$a" -ge 0 ] && [ "$b" -ge 0 ] && [ "$b" -lt "$a" ]
}
bad=0
while IFS= read -r line; do
  file="${line%%:*}"
  path=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  from=$(cut -d/ -f1 <<<"${file#"$root"/}")
  to="${path%%/*}"
  if ! allowed "$from" "$to" "$path"; then
    echo "${file#"$root"/}: includes $path against the layer order" >&2
    bad=1
  fi
done < <(grep -rE '^#include "[a-z_]+/' "$root" --include=*.h --include=*.cpp)
if [ "$bad" -eq 0 ]; then echo "layers: platform < comm < env < link, renderer < server < host"; fi
exit "$bad"
