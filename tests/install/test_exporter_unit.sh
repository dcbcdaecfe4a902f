#!/usr/bin/env bash
# kavlo-exporter's systemd unit as `cmake --install` installs it, into temporary prefixes:
#   test_exporter_unit.sh CMAKE BUILD_DIR prefix
#       ExecStart names the program under the prefix given at install time, not the configured
#       one, and not the DESTDIR that a staged install adds; the monitoring files come along.
#   test_exporter_unit.sh CMAKE BUILD_DIR hardened SYSTEMD_ANALYZE
#       `systemd-analyze security --offline=yes` rates the unit's exposure at most 2.0, and
#       `systemd-analyze verify` takes it beside its installed program and man page. Ends with status 77
#       (skipped) when systemd-analyze was not found.
set -uo pipefail
cmake=$1 build=$2 mode=$3 systemd_analyze=${4:-}
# shellcheck source=tests/install/checks.sh
source "$(dirname "$0")/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit_path=lib/systemd/system/kavlo-exporter.service

# install_runtime PREFIX [DESTDIR]: the runtime component installed into PREFIX (under DESTDIR).
install_runtime() {
  if ! DESTDIR=${2:-} "$cmake" --install "$build" --component runtime --prefix "$1" \
    >"$work/install.log" 2>&1; then
    fail "cmake --install --prefix $1 ${2:+(DESTDIR $2)}" "$(tail -20 "$work/install.log")"
    return 1
  fi
}

# exec_start UNIT: the program that the unit's ExecStart starts.
exec_start() {
  sed -nE 's/^ExecStart=([^ ]+).*/\1/p' "$1"
}

if [[ $mode == prefix ]]; then
  prefix=$work/prefix
  if install_runtime "$prefix"; then
    check_equal "ExecStart of the unit installed with --prefix" "$prefix/bin/kavlo-exporter" \
      "$(exec_start "$prefix/$unit_path")"
    if [[ -x $prefix/bin/kavlo-exporter ]]; then pass; else fail "the program is installed"; fi
    check_equal "the unit's other lines are the template's" \
      "$(grep -v '^ExecStart=' "$(dirname "$0")/../../exporter/kavlo-exporter.service.in")" \
      "$(grep -v '^ExecStart=' "$prefix/$unit_path")"
    for file in kavlo.rules.yml kavlo-dashboard.json; do
      if [[ -s $prefix/share/doc/kavlo/monitoring/$file ]]; then
        pass
      else
        fail "share/doc/kavlo/monitoring/$file is installed"
      fi
    done
  fi
  # A staged install, as a package build makes it: the unit names the program where the
  # package puts it.
  staged=$work/staged
  if install_runtime /opt/kavlo "$staged"; then
    check_equal "ExecStart of the unit installed with DESTDIR" /opt/kavlo/bin/kavlo-exporter \
      "$(exec_start "$staged/opt/kavlo/$unit_path")"
  fi
  finish
  exit
fi

if [[ -z $systemd_analyze ]]; then
  echo "systemd-analyze was not found when the build was configured: skipped"
  exit 77
fi
prefix=$work/prefix
if install_runtime "$prefix"; then
  unit=$prefix/$unit_path
  report=$("$systemd_analyze" security --offline=yes "$unit" 2>&1)
  # "→ Overall exposure level for kavlo-exporter.service: 1.2 OK 🙂"
  exposure=$(sed -nE 's/.*Overall exposure level for [^:]+: ([0-9]+\.[0-9]+) .*/\1/p' <<<"$report")
  if [[ -z $exposure ]]; then
    fail "systemd-analyze security reports an overall exposure" "$report"
  elif awk -v level="$exposure" 'BEGIN { exit !(level <= 2.0) }'; then
    pass
  else
    fail "overall exposure at most 2.0, not $exposure" "$(grep '✗' <<<"$report")"
  fi
  echo "exposure: $exposure"
  # verify runs `man` for the unit's Documentation=: the installed page answers.
  if output=$(MANPATH=$prefix/share/man "$systemd_analyze" verify "$unit" 2>&1) &&
    [[ -z $output ]]; then
    pass
  else
    fail "systemd-analyze verify takes the installed unit without a word" "$output"
  fi
fi
finish
