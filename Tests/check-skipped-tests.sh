#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# scripts/skipped-tests --summary, the last lines of scripts/test, on two
# small JUnit reports: what ran, passed and failed in each, and the skipped
# tests of both counted by reason, each reason as a test gave it. $1: the
# project's root.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/one.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="5" failures="1" skipped="3">
  <testcase name="a" status="run"><system-out>ok</system-out></testcase>
  <testcase name="b" status="fail"><failure message="Failed"/><system-out>bad</system-out></testcase>
  <testcase name="c" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>skipped: no EDK II tree; set VOK_EDK2_WORKSPACE
</system-out></testcase>
  <testcase name="d" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>x.cpp:1: Skipped
no shared SMBIOS samples; set VOK_SHARED_DIR
</system-out></testcase>
  <testcase name="e" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>skipped: no EDK II tree; set VOK_EDK2_WORKSPACE
</system-out></testcase>
</testsuite>
XML
cat >"$work/two.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="2" failures="0" skipped="1">
  <testcase name="a" status="run"><system-out>ok</system-out></testcase>
  <testcase name="c" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>skipped: no EDK II tree; set VOK_EDK2_WORKSPACE
</system-out></testcase>
</testsuite>
XML
got=$(python3 "$root/scripts/skipped-tests" --summary plain="$work/one.xml" sanitized="$work/two.xml")
want="scripts/test: plain: 5 tests: 2 ran (1 passed, 1 failed), 3 skipped
scripts/test: sanitized: 2 tests: 1 ran (1 passed, 0 failed), 1 skipped
scripts/test: skipped, by reason (all builds):
scripts/test:   3: no EDK II tree; set VOK_EDK2_WORKSPACE
scripts/test:   1: no shared SMBIOS samples; set VOK_SHARED_DIR"
if [ "$got" != "$want" ]; then
  echo "the summary is:"
  echo "$got"
  echo "not:"
  echo "$want"
  exit 1
fi
# scripts/test ends with it.
tail -4 "$root/scripts/test" | grep -q "scripts/skipped-tests --summary" || { echo "scripts/test does not end with the summary"; exit 1; }
