#!/usr/bin/env zsh
# What zsh offers when Tab is pressed at the end of LINE, one offer a line, in the order that
# zsh made them: an interactive `zsh -f` on a pseudo-terminal (zsh/zpty), with compinit finding
# the completion functions in DIR through fpath, types LINE and Tab. Each call to compadd is
# asked first (compadd -A) for the matches that it would add, and those are printed as the whole
# word they would make, quoted as zsh would insert them, with their description after a tab.
# Usage: zsh -f zsh_offers.zsh DIR LINE
emulate -L zsh
zmodload zsh/zpty || exit 2
dir=$1 line=$2

# The interactive shell's setup, sourced from a file so that none of it is echoed as typed.
setup=$(mktemp) || exit 2
trap 'rm -f $setup; zpty -d offers 2>/dev/null' EXIT
export ZSH_OFFERS_DIR=$dir
cat >$setup <<'EOF'
PROMPT='' RPROMPT=''
unsetopt zle_bracketed_paste
fpath=($ZSH_OFFERS_DIR $fpath)
# One dump for every call of a test run (in its HOME): scanning fpath again each time is slow.
autoload -Uz compinit && compinit -u -C -d "$HOME/.zcompdump"
zstyle ':completion:*' insert-tab false
# Never stop to ask whether to list many matches: nobody would answer.
LISTMAX=100000
bindkey '^I' complete-word
# Marks around what one completion prints, and the end of the shell once it is done.
compprefuncs=(__offers_start)
comppostfuncs=(__offers_end)
__offers_start() { print -r -- '<offers>' }
__offers_end() { print -r -- '</offers>'; exit }
compadd() {
  local -a hits ask prefix hidden_prefix display descriptions
  zparseopts -E O:=ask A:=ask D:=ask P:=prefix p:=hidden_prefix d:=display
  # Calls that only ask for matches add nothing; pass them through.
  if (($#ask)); then
    builtin compadd "$@"
    return
  fi
  if (($#display)); then
    if [[ $display[2] == \(* ]]; then
      eval "descriptions=$display[2]"
    else
      descriptions=("${(@P)display[2]}")
    fi
  fi
  # -D keeps the descriptions of the matches, in step with them.
  builtin compadd -A hits -D descriptions "$@"
  local i word tab=$'\t'
  for ((i = 1; i <= $#hits; i++)); do
    word=$IPREFIX$prefix[2]$hidden_prefix[2]$hits[i]
    print -r -- "$word${descriptions[i]:+$tab$descriptions[i]}"
  done
  builtin compadd "$@"
}
print -r -- '<ready>'
EOF

zpty offers zsh -f -i
zpty -w offers "source ${(q)setup}"
local out
zpty -r -m offers out '*<ready>*' || exit 2
zpty -w -n offers "$line"$'\t'
local text="" chunk
# The shell exits after the completion, which ends the reading.
while zpty -r offers chunk; do
  text+=$chunk
done
text=${text//$'\r'/}
text=${text#*$'<offers>\n'}
text=${text%%$'</offers>'*}
print -rn -- $text
