#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# scripts/run in a checkout of its own whose build fails, then one whose build
# works: the failure prints the compiler's error and the step that failed
# (standard output stays empty), and on a terminal the build's progress shows
# before the tool runs. $1: the project's root.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checkout=$work/checkout
mkdir -p "$checkout/scripts/packages"
cp "$root/scripts/run" "$root/scripts/setup" "$checkout/scripts/"
cp "$root/scripts/packages/build.txt" "$checkout/scripts/packages/"
cat >"$checkout/CMakePresets.json" <<'JSON'
{
  "version": 6,
  "configurePresets": [
    {"name": "host", "generator": "Ninja", "binaryDir": "${sourceDir}/build/host"},
    {"name": "firmware", "generator": "Ninja", "binaryDir": "${sourceDir}/build/firmware"}
  ],
  "buildPresets": [
    {"name": "host", "configurePreset": "host"},
    {"name": "firmware", "configurePreset": "firmware"}
  ]
}
JSON
cat >"$checkout/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(RunScriptCheck C)
if(CMAKE_BINARY_DIR MATCHES "host$")
  add_executable(smm-run tool.c)
  set_target_properties(smm-run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/Tools/smm-run)
  add_custom_target(smm-run-docs)
endif()
CMAKE
status=0

# A build that fails.
printf 'int main(void) { return undeclared_name; }\n' >"$checkout/tool.c"
set +e
"$checkout/scripts/run" >"$work/out" 2>"$work/err"
code=$?
set -e
if [ "$code" -eq 0 ]; then echo "scripts/run succeeded with a build that fails"; status=1; fi
[ -s "$work/out" ] && { echo "scripts/run wrote to standard output:"; cat "$work/out"; status=1; }
grep -q "undeclared_name" "$work/err" || { echo "the compiler's error is not shown:"; cat "$work/err"; status=1; }
grep -q "^scripts/run: the build of smm-run failed" "$work/err" || { echo "no line says which step failed"; status=1; }

# A build that works, on a terminal: its progress, then the tool's output.
printf '#include <stdio.h>\nint main(void) { puts("the tool ran"); return 0; }\n' >"$checkout/tool.c"
rm -rf "$checkout/build"
if command -v script >/dev/null; then
  script -qec "'$checkout/scripts/run'" "$work/typescript" >/dev/null
  grep -aq '\[1/2\] Building C object' "$work/typescript" || {
    echo "no build progress on the terminal:"
    cat -v "$work/typescript"
    status=1
  }
  grep -aq "the tool ran" "$work/typescript" || { echo "the tool did not run after the build"; status=1; }
else
  echo "skipped: no script(1) for a terminal"
fi
exit $status
