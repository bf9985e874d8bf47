# usage: zsh -f zsh_complete.zsh LINE...   (in a folder holding _gh-korvel)
# For each LINE: types it into an interactive zsh with that completion loaded,
# presses Tab, and prints the command line as completion left it.
zmodload zsh/zpty
complete_line() {
  zpty z zsh -f -i
  zpty -w z 'PS1="> "; autoload -Uz compinit; compinit -u -D; source ./_gh-korvel'
  # After Tab, the line is printed by a command typed in front of it; the
  # quotes keep the echo of that command from looking like its output.
  zpty -w -n z "$1"$'\t\C-aprint -r -- BU""F:\n'
  local out= chunk tries=0
  while (( tries++ < 200 )); do
    if zpty -r -t z chunk; then out+=$chunk; else sleep 0.05; fi
    [[ $out == *$'\n'BUF:*$'\n'* ]] && break
  done
  zpty -d z
  out=${out##*$'\n'BUF:}
  print -r -- "${out%%$'\r'*}"
}
for line in "$@"; do complete_line "$line"; done
