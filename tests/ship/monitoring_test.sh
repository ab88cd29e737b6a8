#!/usr/bin/env bash
# The monitoring files that ship with the package: the alerting rules pass
# promtool's check and their unit tests, every dashboard query parses, and
# every metric (and label value) the rules and the dashboard name is one a
# real node exports. Arguments: the server, the manager tool, the source
# directory, and the emulator that runs the programs (may be empty).
set -u
server=$1 manager=$2 source=$3 emulator=${4:-}
rules=$source/monitoring/kelvo-rules.yml
dashboard=$source/monitoring/kelvo-dashboard.json
for tool in promtool curl jq; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

promtool check rules "$rules" >"$dir/check" 2>&1 || fail "promtool check rules: $(cat "$dir/check")"
(cd "$source/monitoring" && promtool test rules kelvo-rules_test.yml) >"$dir/test" 2>&1 ||
  fail "promtool test rules: $(cat "$dir/test")"
# Every alert of the file has a unit test.
for alert in $(grep -oP '^\s+- alert: \K\w+' "$rules"); do
  grep -q "alertname: $alert\$" "$source/monitoring/kelvo-rules_test.yml" ||
    fail "no unit test of the alert $alert"
done

# The dashboard: JSON, and its queries PromQL (as recording rules, with the
# node variable filled in).
jq -e '.panels | length > 0' "$dashboard" >/dev/null || fail "the dashboard is no dashboard JSON"
jq -r '.. | objects | .expr? // empty' "$dashboard" >"$dir/queries"
[ -s "$dir/queries" ] || fail "the dashboard has no query"
{
  echo "groups:"
  echo "  - name: dashboard"
  echo "    rules:"
  n=0
  while IFS= read -r query; do
    n=$((n + 1))
    printf '      - record: dashboard_query_%d\n        expr: %s\n' "$n" \
      "$(jq -Rn --arg q "${query//\$instance/.+}" '$q')"
  done <"$dir/queries"
} >"$dir/dashboard-rules.yml"
promtool check rules "$dir/dashboard-rules.yml" >"$dir/dcheck" 2>&1 ||
  fail "a dashboard query does not parse: $(cat "$dir/dcheck")"

# A real node with its endpoint on, scraped.
cp "$server" "$dir/"
program="$dir/$(basename "$server")"
mkdir -p "$dir/Network"
port=$($emulator "$manager" free-port | tr -d '\r')
metrics_port=$($emulator "$manager" free-port | tr -d '\r')
printf '[Network Configuration]\nManager=127.0.0.1\nPort=%s\n[Metrics]\nPort=%s\n[Debug]\nLevel=2\n' \
  "$port" "$metrics_port" >"$dir/Network/Server.ini"
$emulator "$program" -d >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -s --max-time 5 "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null | tr -d '\r' >"$dir/scrape"
  [ -s "$dir/scrape" ] && break
  sleep 0.1
done
kill -INT $pid
wait $pid 2>/dev/null
[ -s "$dir/scrape" ] || { fail "the node's endpoint did not answer: $(cat "$dir/out")"; exit 1; }
grep -oP '^# TYPE \K\S+' "$dir/scrape" | sort -u >"$dir/exported"

# Names used: by the rules' expressions and the dashboard's queries.
grep -oP '^\s+expr: \K.*' "$rules" >"$dir/used"
cat "$dir/queries" >>"$dir/used"
# The node's TYPE lines are there before any sample (a frame's figures come
# only after one), so a name used is checked against them; a histogram's
# series go by its family's name.
grep -oP '^# TYPE \K\S+(?= histogram$)' "$dir/scrape" >"$dir/histograms"
names=$(grep -oE '\b(kelvo|process)_[a-z_]+' "$dir/used" | sort -u)
[ -n "$names" ] || fail "no metric name found in the rules and the dashboard"
for name in $names; do
  family=${name%_bucket}
  family=${family%_sum}
  family=${family%_count}
  grep -qx "$name" "$dir/exported" ||
    { [ "$family" != "$name" ] && grep -qx "$family" "$dir/histograms"; } ||
    fail "$name is used but not exported"
done
grep -qE '\bup\{job="kelvo"\} == 0' "$rules" || fail "no alert on up == 0"
# Label values the selectors match exactly must be ones the node exports.
grep -oE 'kelvo_[a-z_]+\{[^}]*\}' "$dir/used" | sort -u | while IFS= read -r selector; do
  name=${selector%%\{*}
  for pair in $(grep -oE '[a-z_]+="[a-z_]+"' <<<"$selector"); do
    grep -qE "^$name\{(.*,)?$pair(,.*)?\} " "$dir/scrape" ||
      echo "$selector: no series $name with $pair"
  done
done >"$dir/labels"
[ -s "$dir/labels" ] && fail "$(cat "$dir/labels")"

[ $failures -eq 0 ] || exit 1
echo "monitoring: $(echo "$names" | wc -l) metric names checked against a real node; all checks passed"
