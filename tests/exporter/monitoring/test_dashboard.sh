#!/usr/bin/env bash
# The Grafana dashboard, which can't be loaded into Grafana here:
#   - it is JSON in Grafana's dashboard format: schemaVersion, title, uid, panels with a type, a
#     title and a gridPos, each target with an expr and a refId of its own, the data source as a
#     template variable that every panel uses, and a variable of the targets;
#   - it shows what it is for: total load, load per output named by kavlo_load_info, outputs off,
#     devices down;
#   - every query parses: each expr, its template variables replaced by harmless values, goes as
#     a recording rule into a rules file that `promtool check rules` reads. A copy with one query
#     broken must then fail, so the check can't pass by reading nothing.
# Usage: test_dashboard.sh PROMTOOL JQ DASHBOARD
# shellcheck disable=SC2016 # the $ of jq and of Grafana's variables, in single quotes for them
set -uo pipefail
promtool=$1 jq=$2 dashboard=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/checks.sh
source "$here/../../install/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check_jq WHAT FILTER: FILTER, a jq expression, is true of the dashboard.
check_jq() {
  local result
  result=$("$jq" -e "$2" "$dashboard" 2>&1)
  if [[ $result == true ]]; then pass; else fail "$1" "jq: $2" "gave: $result"; fi
}

if ! "$jq" empty "$dashboard" 2>"$work/jq.log"; then
  fail "the dashboard is valid JSON" "$(cat "$work/jq.log")"
  finish
  exit
fi
pass

check_jq "schemaVersion, title and uid" \
  '(.schemaVersion | type == "number" and . >= 30) and (.title | type == "string" and . != "")
   and (.uid | type == "string" and test("^[A-Za-z0-9_-]{1,40}$"))'
check_jq "panels, each with a unique id, a type, a title and a whole gridPos" \
  '(.panels | type == "array" and length > 0)
   and ([.panels[].id] | length == (unique | length))
   and all(.panels[]; (.type | type == "string") and (.title | type == "string")
     and all(.gridPos.h, .gridPos.w, .gridPos.x, .gridPos.y; type == "number")
     and .gridPos.x + .gridPos.w <= 24)'
check_jq "every panel has targets, each with an expr and a refId unique in its panel" \
  'all(.panels[]; (.targets | type == "array" and length > 0)
     and all(.targets[]; (.expr | type == "string" and . != "") and (.refId | type == "string"))
     and ([.targets[].refId] | length == (unique | length)))'
check_jq "a data source variable of Prometheus, used by every panel and target" \
  '([.templating.list[] | select(.type == "datasource" and .query == "prometheus")
     | .name] == ["datasource"])
   and all(.panels[], .panels[].targets[]; .datasource.uid == "${datasource}")'
check_jq "a target variable from the instances of kavlo_up, used by every query" \
  '([.templating.list[] | select(.name == "target" and .type == "query"
      and .datasource.uid == "${datasource}"
      and (.query.query | test("^label_values\\(kavlo_up, *instance\\)$")))] | length == 1)
   and all(.panels[].targets[]; .expr | contains("instance=~\"$target\""))'
check_jq "a panel of the total load" \
  'any(.panels[].targets[].expr; test("^sum\\(kavlo_device_load_watts\\{"))'
check_jq "a panel of the load per output, named by kavlo_load_info where present" \
  'any(.panels[]; any(.targets[].expr; test("kavlo_output_load_watts.*group_left\\(load\\) kavlo_load_info"))
     and any(.targets[].expr; test("kavlo_output_load_watts.*unless on\\(instance, device, output\\) kavlo_load_info")))'
check_jq "panels of the outputs off and of the devices down" \
  'any(.panels[].targets[].expr; contains("kavlo_output_state{instance=~\"$target\"} == 0"))
   and any(.panels[].targets[].expr; contains("kavlo_up{instance=~\"$target\"} == 0"))'

# rules_of FILTER: a rules file (JSON is YAML) with a recording rule for each query that FILTER
# picks out of the dashboard: panels' exprs, and the metric selector inside each variable's
# label_values(). Grafana's variables become values that any query takes.
rules_of() {
  "$jq" "$1"' | [.[] | gsub("\\$__(rate_interval|interval|range)"; "5m")
                     | gsub("\\$\\{?[A-Za-z_][A-Za-z0-9_]*\\}?"; "x")]
             | {groups: [{name: "dashboard",
                          rules: [to_entries[] | {record: "dashboard:query_\(.key)",
                                                  expr: .value}]}]}' "$dashboard"
}
queries='[.panels[].targets[].expr]
         + [.templating.list[] | select(.type == "query") | .query.query
            | capture("^label_values\\((?<selector>.+), *[A-Za-z_]+\\)$").selector]'
rules_of "$queries" >"$work/queries.rules.yml"
count=$("$jq" '[.panels[].targets[]] | length' "$dashboard")
if output=$("$promtool" check rules "$work/queries.rules.yml" 2>&1) &&
  grep -q "SUCCESS: $((count + 1)) rules found" <<<"$output"; then
  pass
else
  fail "every query of the dashboard ($count and a variable's) parses" "$output"
fi
rules_of "$queries"' | .[0] += ")"' >"$work/broken.rules.yml"
if output=$("$promtool" check rules "$work/broken.rules.yml" 2>&1); then
  fail "promtool rejects a copy with a broken query" "$output"
else
  pass
fi
finish
