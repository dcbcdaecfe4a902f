# bash completion for kavlo                                    -*- shell-script -*-
#
# Offers the program options; device names from the configuration file (-c FILE, or
# $KAVLO_CONFIG); the commands and their aliases; each command's options; and, in `set`, the
# action names after an output ID. Installed as share/bash-completion/completions/kavlo, where
# bash-completion loads it the first time kavlo is completed; or source it from ~/.bashrc.
# Needs nothing from bash-completion itself.

# _kavlo_words: the words of the line as the user sees them, in _kavlo_w, and the index of the
# word being completed, in _kavlo_c. Bash splits words at "=" and ":" too (COMP_WORDBREAKS), so
# --config=x and http://host arrive in pieces; pieces with no blank between them are joined.
_kavlo_words() {
  _kavlo_w=()
  _kavlo_c=0
  if [[ -z ${COMP_LINE-} ]]; then
    _kavlo_w=("${COMP_WORDS[@]}")
    _kavlo_c=$COMP_CWORD
    return
  fi
  local line=$COMP_LINE word i j=-1 glue
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    glue=1
    if [[ $line == [[:blank:]]* ]]; then
      glue=0
      line=${line#"${line%%[![:blank:]]*}"}
    fi
    # Never join onto the command's own name; join only across "=" and ":".
    if ((glue && j >= 1)) && [[ $word == [=:]* || ${_kavlo_w[j]} == *[=:] ]]; then
      _kavlo_w[j]+=$word
    else
      _kavlo_w[++j]=$word
    fi
    ((i == COMP_CWORD)) && _kavlo_c=$j
    line=${line#"$word"}
  done
  ((COMP_CWORD >= ${#COMP_WORDS[@]})) && _kavlo_c=$((j + 1))
  return 0
}

# _kavlo_long WORD OPTION...: the OPTION that WORD names, exactly or as an unambiguous prefix
# (the tool takes --pass for --password); prints nothing when none or several fit.
_kavlo_long() {
  local word=$1 option found=""
  shift
  for option; do
    [[ $option == "$word" ]] && { printf '%s' "$option"; return; }
  done
  for option; do
    if [[ $option == "$word"* ]]; then
      [[ -n $found ]] && return
      found=$option
    fi
  done
  printf '%s' "$found"
}

# _kavlo_devices FILE: the names that stand for a device or a group in the INI file FILE, one a
# line: sections with a url key (or every section, when DEFAULT has one) or a devices key of their
# own, DEFAULT aside. Host sections, which hold credentials, have neither.
_kavlo_devices() {
  local file=$1
  # A file typed as ~/devices.ini reaches us unexpanded.
  # shellcheck disable=SC2088
  [[ $file == "~/"* ]] && file=$HOME/${file#"~/"}
  [[ -f $file && -r $file ]] || return 0
  awk '
    function indent(text) { match(text, /^[ \t]*/); return RLENGTH }
    /^[ \t]*[#;]/ { next }
    /^[ \t]*$/ { next }
    {
      # A line indented deeper than its key continues the value, whatever it holds.
      if (in_key && indent($0) > key_indent) next
      in_key = 0
    }
    /^[ \t]*\[/ {
      text = $0
      sub(/^[ \t]*\[/, "", text)
      end = index(text, "]")
      if (end == 0) next
      section = substr(text, 1, end - 1)
      if (!(section in seen)) { seen[section] = 1; order[++count] = section }
      next
    }
    {
      split_at = match($0, /[=:]/)
      if (split_at == 0) next
      key = tolower(substr($0, 1, split_at - 1))
      gsub(/^[ \t]+|[ \t]+$/, "", key)
      in_key = 1
      key_indent = indent($0)
      if (key == "url") has_url[section] = 1
      if (key == "devices" && section != "DEFAULT") has_url[section] = 1
    }
    END {
      for (i = 1; i <= count; i++) {
        name = order[i]
        if (name != "DEFAULT" && (has_url[name] || has_url["DEFAULT"])) print name
      }
    }
  ' "$file" 2>/dev/null
}

# _kavlo_offer PREFIX CUR CANDIDATE...: adds to COMPREPLY every candidate that starts with CUR,
# quoted for the shell, with PREFIX before it.
_kavlo_offer() {
  local prefix=$1 cur=$2 candidate
  shift 2
  for candidate; do
    [[ $candidate == "$cur"* ]] && COMPREPLY+=("$prefix$(printf '%q' "$candidate")")
  done
  return 0
}

_kavlo_files() {
  local prefix=$1 cur=$2 name
  compopt -o filenames 2>/dev/null
  while IFS= read -r name; do
    COMPREPLY+=("$prefix$name")
  done < <(compgen -f -- "$cur")
}

_kavlo_actions() {
  local cur=$1
  local -a names=(OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED)
  # The tool takes any case; offer the case that the user started in.
  if [[ $cur == [[:lower:]]* ]]; then
    names=("${names[@],,}")
  fi
  _kavlo_offer "" "$cur" "${names[@]}"
}

# Output IDs are numbers that only the device knows; ALL stands for every one.
_kavlo_all() {
  if [[ $1 == [[:lower:]]* ]]; then
    _kavlo_offer "" "$1" all
  else
    _kavlo_offer "" "$1" ALL
  fi
}

_kavlo() {
  local -a _kavlo_w
  local _kavlo_c
  _kavlo_words
  COMPREPLY=()

  local -a program_longs=(--help --user --password --cert --config --verbose --no-cert-warning
    --timeout --parallel --json --version)
  local -a program_options=(-h -u -p -C -c -v "${program_longs[@]}")
  local -a commands=(get GET G g set SET S s info INFO I i)

  local cur=${_kavlo_w[_kavlo_c]-}
  local device="" command="" config=${KAVLO_CONFIG-} pending="" word option
  local -a command_words=()
  local i k
  for ((i = 1; i < _kavlo_c; i++)); do
    word=${_kavlo_w[i]}
    if [[ -n $pending ]]; then
      [[ $pending == --config ]] && config=$word
      pending=""
    elif [[ -n $command ]]; then
      command_words+=("$word")
    elif [[ $word == --?* ]]; then
      option=$(_kavlo_long "${word%%=*}" "${program_longs[@]}")
      if [[ $word == *=* ]]; then
        [[ $option == --config ]] && config=${word#*=}
      elif [[ $option == --@(user|password|config|timeout|parallel) ]]; then
        pending=$option
      fi
    elif [[ $word == -?* ]]; then
      # Grouped short options: the first one that takes a value takes the rest of the word,
      # or the next word.
      for ((k = 1; k < ${#word}; k++)); do
        case ${word:k:1} in
          u | p | c)
            if ((k + 1 < ${#word})); then
              [[ ${word:k:1} == c ]] && config=${word:k+1}
            else
              pending=-${word:k:1}
              [[ $pending == -c ]] && pending=--config
            fi
            break
            ;;
        esac
      done
    elif [[ -z $device ]]; then
      device=$word
    else
      command=$word
    fi
  done

  if [[ -n $pending ]]; then
    [[ $pending == --config ]] && _kavlo_files "" "$cur"
  elif [[ -z $command ]]; then
    if [[ $cur == --*=* ]]; then
      option=$(_kavlo_long "${cur%%=*}" "${program_longs[@]}")
      [[ $option == --config ]] && _kavlo_files "${cur%%=*}=" "${cur#*=}"
    elif [[ $cur == -* ]]; then
      _kavlo_offer "" "$cur" "${program_options[@]}"
    elif [[ -z $device ]]; then
      local -a devices=()
      if [[ -n $config ]]; then
        mapfile -t devices < <(_kavlo_devices "$config")
      fi
      _kavlo_offer "" "$cur" "${devices[@]}"
    else
      _kavlo_offer "" "$cur" "${commands[@]}"
    fi
  else
    _kavlo_command "$command" "$cur" "${command_words[@]}"
  fi

  # Bash replaces only the part of the word after its last "=" or ":"; trim the offers to that.
  local breaks=""
  [[ $COMP_WORDBREAKS == *=* ]] && breaks+="="
  [[ $COMP_WORDBREAKS == *:* ]] && breaks+=":"
  if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
    local head=${cur%"${cur##*["$breaks"]}"}
    for i in "${!COMPREPLY[@]}"; do
      COMPREPLY[i]=${COMPREPLY[i]#"$head"}
    done
  fi
  return 0
}

# _kavlo_command COMMAND CUR WORD...: completes CUR after COMMAND and the WORDs before CUR.
_kavlo_command() {
  local command=$1 cur=$2 word option pending="" positionals=0
  shift 2
  case $command in
    get | GET | G | g)
      local -a longs=(--help --delimiter --no-header --action-int)
      for word; do
        if [[ -n $pending ]]; then
          pending=""
        elif [[ $word == --?* && $word != *=* ]]; then
          option=$(_kavlo_long "$word" "${longs[@]}")
          [[ $option == --delimiter ]] && pending=1
        elif [[ $word == -d ]]; then
          pending=1
        fi
      done
      if [[ -n $pending ]]; then
        return 0
      elif [[ $cur == -* ]]; then
        _kavlo_offer "" "$cur" -h -d "${longs[@]}"
      else
        _kavlo_all "$cur"
      fi
      ;;
    set | SET | S | s)
      local -a longs=(--help --wait --wait-timeout)
      for word; do
        if [[ -n $pending ]]; then
          pending=""
        elif [[ $word == --?* && $word != *=* ]]; then
          option=$(_kavlo_long "$word" "${longs[@]}")
          [[ $option == --wait-timeout ]] && pending=1
        elif [[ $word != -* || $word == -+([0-9]) ]]; then
          ((positionals++))
        fi
      done
      if [[ -n $pending ]]; then
        return 0
      elif [[ $cur == -* && $cur != -+([0-9]) ]]; then
        _kavlo_offer "" "$cur" -h "${longs[@]}"
      elif ((positionals % 2 == 1)); then
        _kavlo_actions "$cur"
      else
        _kavlo_all "$cur"
      fi
      ;;
    info | INFO | I | i)
      [[ $cur == -* ]] && _kavlo_offer "" "$cur" -h --help
      ;;
  esac
  return 0
}

complete -F _kavlo kavlo
