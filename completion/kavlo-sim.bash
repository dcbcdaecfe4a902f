# bash completion for kavlo-sim                                -*- shell-script -*-
#
# Offers kavlo-sim's options, file names after the options that take a file, and the fault
# kinds and methods. Installed as share/bash-completion/completions/kavlo-sim; or source it
# from ~/.bashrc. Needs nothing from bash-completion itself.

_kavlo_sim() {
  COMPREPLY=()
  local -a options=(--listen --port --path --url-file --stop-after --send-timeout --devices
    --outputs --name --serial --pulse-delay --stuck-outputs --user --users-file --quiet --journal
    --tls --ca-out --cert --key --fault --fault-devices --fault-method --fault-body
    --fault-content-type --drip-interval --huge-size -h --help --version)
  local -a flags=(--quiet --tls -h --help --version)

  # Bash splits "--fault=drop" into "--fault", "=", "drop"; read the words in that shape.
  local cur=${COMP_WORDS[COMP_CWORD]-} prev=${COMP_WORDS[COMP_CWORD - 1]-} option="" value
  local head=""
  if [[ $cur == = ]]; then
    option=$prev
    value=""
  elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
    value=$cur
  elif [[ $cur == --*=* ]]; then
    # A line split without "=" among the word breaks.
    option=${cur%%=*}
    value=${cur#*=}
    head="$option="
  elif [[ $prev == -* && " ${flags[*]} " != *" $prev "* && " ${options[*]} " == *" $prev "* ]]; then
    option=$prev
    value=$cur
  fi

  local candidate name
  case $option in
    "") ;;
    --url-file | --users-file | --journal | --ca-out | --cert | --key)
      compopt -o filenames 2>/dev/null
      while IFS= read -r name; do
        COMPREPLY+=("$head$name")
      done < <(compgen -f -- "$value")
      return 0
      ;;
    --fault)
      for candidate in status: not-json empty hang drip huge drop; do
        [[ $candidate == "$value"* ]] && COMPREPLY+=("$head$candidate")
      done
      # status: wants its code right after the colon.
      if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *status: ]]; then
        compopt -o nospace 2>/dev/null
      fi
      return 0
      ;;
    --fault-method)
      for candidate in GET POST; do
        [[ $candidate == "$value"* ]] && COMPREPLY+=("$head$candidate")
      done
      return 0
      ;;
    *)
      # Any other value is the user's own: an address, a number, a name.
      [[ " ${options[*]} " == *" $option "* ]] && return 0
      ;;
  esac

  if [[ $cur == -* ]]; then
    for candidate in "${options[@]}"; do
      [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done
  fi
  return 0
}

complete -F _kavlo_sim kavlo-sim
