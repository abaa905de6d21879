#!/usr/bin/env bash
# The manual page and the completions describe the command as it is: every
# option that `KELHASH --help` lists is in packaging/kelhash.1 (as an entry
# of OPTIONS), in the bash completion's list and in the zsh completion, and
# none of them names an option the command lacks. groff -ww reports no
# warning for the page, man -l renders it, and the bash completion
# completes options and files.
#
#   tests/packaging/command_docs.sh KELHASH
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
command=${1:?usage: $0 KELHASH}
page="$root/packaging/kelhash.1"
bash_completion="$root/packaging/kelhash.bash"
zsh_completion="$root/packaging/_kelhash"
fail=0
problem() { echo "command_docs: $*" >&2; fail=1; }

# Option names in a text: words starting with - or -- after anything but a
# letter or digit.
options_in() { grep -oE -- '(^|[^A-Za-z0-9-])--?[a-z0-9][a-z0-9-]*' | sed 's/^[^-]*//' | sort -u; }
# The options of --help: the words starting with - at the start of its
# option lines ("  -h, --help ...", "  --name NAME ...").
help_options=$("$command" --help | sed -n 's/^  \(-[^ ,]*\(,\{0,1\} -[^ ,]*\)*\).*/\1/p' |
               options_in)
[ -n "$help_options" ] || { echo "command_docs: no options in $command --help" >&2; exit 1; }
# The manual's: each .TP entry's first line, roff escapes removed.
page_options=$(awk 'prev == ".TP" {print} {prev = $0}' "$page" | sed 's/\\-/-/g; s/\\f[BIR]//g' |
               options_in)
# The bash completion's word list, and the zsh completion's specs.
bash_options=$(sed -n "/compgen -W '--/,/'/p" "$bash_completion" | sed 's/.*compgen -W//' | options_in)
zsh_options=$(grep "^  '" "$zsh_completion" | sed 's/\[[^]]*\]//g' | options_in)
for where in page bash zsh; do
  eval "theirs=\$${where}_options"
  extra=$(comm -13 <(echo "$help_options") <(echo "$theirs"))
  missing=$(comm -23 <(echo "$help_options") <(echo "$theirs"))
  [ -z "$missing" ] || problem "$where lacks $(echo $missing) of $command --help"
  [ -z "$extra" ] || problem "$where names $(echo $extra), which $command --help does not list"
done

warnings=$(groff -ww -z -man "$page" 2>&1) || true
[ -z "$warnings" ] || problem "groff -ww -z -man: $warnings"
rendered=$(MANWIDTH=80 man -l "$page" 2>&1 | col -b)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT URLS "EXIT STATUS" EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || problem "man -l shows no section $section"
done

complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kelhash
           printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$@"
}
[ "$(complete_words kelhash --dead)" = --deadline ] || problem "bash: --dead does not complete to --deadline"
[ "$(complete_words kelhash --deadline "")" = "$(printf '0\n60\n300\n600')" ] ||
  problem "bash: no values after --deadline"
[ "$(cd "$root/tests/golden" && complete_words kelhash --md5 files.t)" = files.tsv ] ||
  problem "bash: files.t does not complete to files.tsv"
[ "$(cd "$root/tests/golden" && complete_words kelhash -- --dead)" = "" ] ||
  problem "bash: completes options after --"

[ $fail -eq 0 ] || exit 1
echo "command_docs: the manual and both completions cover $(echo $help_options)"
