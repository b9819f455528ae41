#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Runs the command given as arguments with a temporary folder of its own
# ($TMPDIR), and fails when the command fails or leaves anything in it: a
# test must clean up what it and the programs it runs (lintian, dpkg, cpack)
# put there.
set -uo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$@"
status=$?
left=$(ls -A "$tmp")
if [ -n "$left" ]; then
  echo "left in the temporary folder: $(echo "$left" | tr '\n' ' ')"
  [ "$status" -eq 0 ] && status=1
fi
exit $status
