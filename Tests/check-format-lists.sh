#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# scripts/format --check checks the sources or fails: in a scratch git
# checkout it names a badly formatted file and passes a well-formatted one,
# and where it cannot list the sources (a `git archive` export with no .git,
# a PATH without git) it fails instead of passing on nothing. $1: the
# project's root.
set -uo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
make_tree() {
  mkdir -p "$1/scripts"
  cp "$root/scripts/format" "$1/scripts/"
  cp "$root/.clang-format" "$1/"
  printf 'int   main( void ){return 0;}\n' >"$1/bad.cpp"
}
expect() {
  local want=$1 what=$2 pattern=$3 out code
  shift 3
  out=$("$@" 2>&1)
  code=$?
  if [ "$want" = fail ] && [ "$code" -eq 0 ]; then
    echo "$what: scripts/format --check passed: $out"
    status=1
  elif [ "$want" = pass ] && [ "$code" -ne 0 ]; then
    echo "$what: scripts/format --check failed: $out"
    status=1
  fi
  [ -z "$pattern" ] || grep -q -- "$pattern" <<<"$out" || { echo "$what: no '$pattern' in: $out"; status=1; }
}

# A git checkout: the bad file is named; once formatted, it passes.
make_tree "$work/checkout"
git -C "$work/checkout" init -q
git -C "$work/checkout" add -A
expect fail "a checkout with a badly formatted file" "not formatted: bad.cpp" "$work/checkout/scripts/format" --check
clang-format -i "$work/checkout/bad.cpp"
expect pass "the same file formatted" "" "$work/checkout/scripts/format" --check

# An export without .git.
make_tree "$work/export"
expect fail "an export without .git" "cannot list the sources" "$work/export/scripts/format" --check

# No git on PATH: only what the script needs besides it.
mkdir -p "$work/bin"
for program in bash dirname clang-format; do ln -s "$(command -v "$program")" "$work/bin/$program"; done
expect fail "no git on PATH" "cannot list the sources" env PATH="$work/bin" "$work/checkout/scripts/format" --check
exit $status
