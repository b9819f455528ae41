#!/usr/bin/env bash
# Installs the build given as $1 into a fresh prefix and checks what lands:
# bin/smm-run that runs, a man page and a bash completion that know every
# option of smm-run --help.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
tool=$prefix/bin/smm-run
man=$prefix/share/man/man1/smm-run.1
completion=$prefix/share/bash-completion/completions/smm-run
for file in "$tool" "$man" "$completion"; do
  [ -e "$file" ] || { echo "not installed: ${file#"$prefix"/}"; exit 1; }
done
"$tool" --version | grep -q '^smm-run ' || { echo "bin/smm-run does not run"; exit 1; }
"$tool" >/dev/null || { echo "bin/smm-run does not run the bundled sample"; exit 1; }
status=0
# The options column of the usage: the first 23 characters of its lines.
options=$("$tool" --help | awk '/^  -/ { print substr($0, 1, 23) }' | grep -oE -- '--?[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || { echo "no options in smm-run --help"; exit 1; }
for option in $options; do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$option")" "$man" || { echo "the man page lacks $option"; status=1; }
  grep -qw -- "$option" "$completion" || { echo "the completion lacks $option"; status=1; }
done
# The completion loads and offers the options.
out=$(bash -c 'source "$1"; COMP_WORDS=(smm-run --wi); COMP_CWORD=1; _smm_run; echo "${COMPREPLY[*]}"' x "$completion")
[ "$out" = "--without" ] || { echo "completion of --wi gives '$out'"; status=1; }
exit $status
