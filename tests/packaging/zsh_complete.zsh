#!/usr/bin/zsh -f
# Prints the completions that zsh offers for a line typed up to the cursor,
# one a line, with the completion functions of FOLDER first in fpath:
#   zsh_complete.zsh FOLDER "kestrow-cli receive --"
# A second zsh runs on a pseudo-terminal; its compadd is wrapped to print each
# match, and the line is typed with a Tab.
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT= RPROMPT= ; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
# The markers are written in two pieces, so that the terminal's echo of these
# lines is never taken for them.
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  local -a __hits; builtin compadd -A __hits "$@"; local r=$?
  (( $#__hits )) && print -r -l -- "<""HIT>"${^__hits}
  builtin compadd "$@"
  return r
}'
zpty -w z 'finish () { print -r -- "<""END>"; exit }'
zpty -w z 'zstyle ":completion:*" list-prompt ""; zstyle ":completion:*" select-prompt ""; comppostfuncs=(finish)'
zpty -w z 'zstyle ":completion:*:default" list-colors ""; setopt nolistbeep; unsetopt automenu menucomplete'
zpty -w -n z "$2"$'\t'
while zpty -r z line; do
  [[ $line == *'<END>'* ]] && break
  [[ $line == *'<HIT>'* ]] && print -r -- ${${${line##*<HIT>}%$'\n'}%$'\r'}
done
zpty -d z
