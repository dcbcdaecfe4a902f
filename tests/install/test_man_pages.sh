#!/usr/bin/env bash
# The man pages kavlo(1) and kavlo-sim(1) as built: they render without a warning, and they
# name every option that the programs' --help names, every command and alias, every action,
# the environment variables and the version that the programs report.
# kavlo-exporter(1) too, when its program is given.
# Usage: test_man_pages.sh KAVLO KAVLO_SIM MAN_DIR [KAVLO_EXPORTER]
set -uo pipefail
kavlo=$1 kavlo_sim=$2 man_dir=$3 kavlo_exporter=${4:-}
# shellcheck source=tests/install/checks.sh
source "$(dirname "$0")/checks.sh"

# page_text PAGE: the page's source with troff's escapes for hyphens and fonts undone, so that
# "\-\-user" and "\fB\-u\fR" read as --user and -u.
page_text() {
  sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/\\%//g' "$man_dir/$1.1"
}

# check_names PAGE WHAT NAME...: every NAME stands in PAGE as a word of its own.
check_names() {
  local page=$1 what=$2 name text missing=()
  shift 2
  text=$(page_text "$page")
  for name; do
    grep -qE -- "(^|[^A-Za-z0-9_-])$name([^A-Za-z0-9_-]|\$)" <<<"$text" || missing+=("$name")
  done
  if ((${#missing[@]} == 0)); then
    pass
  else
    fail "$page(1) names every $what" "missing: ${missing[*]}"
  fi
}

pages=(kavlo kavlo-sim)
[[ -n $kavlo_exporter ]] && pages+=(kavlo-exporter)
for page in "${pages[@]}"; do
  # -ww: every warning; -z: no output but the warnings themselves.
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$man_dir/$page.1" 2>&1)
  check_equal "$page(1) renders without warnings" "" "$warnings"
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man_dir/$page.1" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    if grep -qx "$section" <<<"$rendered"; then
      pass
    else
      fail "$page(1) has the section $section"
    fi
  done
done

version_line=$("$kavlo" --version)
version=${version_line##*(version }
version=${version%)}
check_equal "kavlo(1) is the page of the version that kavlo reports" \
  ".TH KAVLO 1 \"*\" \"Kavlo $version\" \"User Commands\"" \
  "$(sed -nE '1s/"[0-9]{4}-[0-9]{2}-[0-9]{2}"/"*"/p' "$man_dir/kavlo.1")"
sim_version_line=$("$kavlo_sim" --version)
check_equal "kavlo-sim reports the same version" "kavlo-sim (version $version)" "$sim_version_line"

# shellcheck disable=SC2046 # one option a word
check_names kavlo "program option" $("$kavlo" --help | option_words)
for command in get set info; do
  # shellcheck disable=SC2046
  check_names kavlo "option of $command" $("$kavlo" office "$command" --help | option_words)
done
check_names kavlo "command and alias" get GET G g set SET S s info INFO I i
check_names kavlo "action" OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
check_names kavlo "environment variable" KAVLO_CONFIG KAVLO_USER KAVLO_PASSWORD
check_names kavlo "configuration key" url user password cert no_cert_warning timeout \
  wait_timeout devices outputs parallel DEFAULT
check_names kavlo "section" "CONFIGURATION FILE" GROUPS LOADS ENVIRONMENT COMMANDS SECURITY
# shellcheck disable=SC2046
check_names kavlo-sim "option" $("$kavlo_sim" --help | option_words)
check_names kavlo-sim "fault kind" status not-json empty hang drip huge drop

if [[ -n $kavlo_exporter ]]; then
  check_equal "kavlo-exporter reports the same version" "kavlo-exporter (version $version)" \
    "$("$kavlo_exporter" --version)"
  # shellcheck disable=SC2046
  check_names kavlo-exporter "option" $("$kavlo_exporter" --help | option_words)
  check_names kavlo-exporter "metric" kavlo_up kavlo_probe_duration_seconds kavlo_device_info \
    kavlo_output_state kavlo_output_load_watts kavlo_output_energy_joules_total
  check_names kavlo-exporter "section" METRICS SECURITY ENVIRONMENT FILES
fi

finish
