#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# vok-firmware-run's command line: --help prints the usage, and an unknown
# option, a missing or bad value, or a structure file that cannot be opened is
# one line on standard error and exit 2, each before anything boots (a boot
# takes seconds; each of these must end well within them). $1: the program.
set -uo pipefail
program=$1
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
status=0
check() {
  local want=$1 expected=$2
  shift 2
  local out err code
  out=$(timeout 20 "$program" "$@" 2>"$errors")
  code=$?
  err=$(cat "$errors")
  if [ "$code" -ne "$want" ]; then
    echo "vok-firmware-run $*: exit $code, not $want"
    status=1
  fi
  if [ "$want" -eq 0 ]; then
    grep -q -- "$expected" <<<"$out" || { echo "vok-firmware-run $*: no '$expected' in: $out"; status=1; }
  else
    [ -z "$out" ] || { echo "vok-firmware-run $*: printed on standard output: $out"; status=1; }
    [ "$(wc -l <<<"$err")" -eq 1 ] || { echo "vok-firmware-run $*: not one line: $err"; status=1; }
    grep -q -- "$expected" <<<"$err" || { echo "vok-firmware-run $*: no '$expected' in: $err"; status=1; }
  fi
}
check 0 "^usage: vok-firmware-run" --help
check 0 "^usage: vok-firmware-run" -h
check 0 "^usage: vok-firmware-run" --serial --help
check 2 "unknown option '--bogus'" --bogus
check 2 "unknown option '--hide-3'" --hide3 --hide-3
check 2 "--selector needs a value" --selector
check 2 "--selector abc: not a number" --selector abc
check 2 "--selector 256: not a number from 0 to 255" --selector 256
check 2 "--processors 0: not a number" --processors 0
check 2 "--entry 16: 32 or 64" --entry 16
check 2 "--calls smm: smi or entry" --calls smm
check 2 "--mm classic: traditional or standalone" --mm classic
check 2 "--mm standalone needs --ovmf" --mm standalone
check 2 "/nonexistent/structure.bin: cannot open" /nonexistent/structure.bin
exit $status
