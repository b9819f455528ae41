#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# The README's install lines after scripts/run alone, in a scratch copy of the
# checkout (its tracked and new files as they are now): scripts/run builds,
# then each line of the README's install block runs as written, with HOME a
# scratch folder (so ~/.local is one too) and the package line up to its
# cpack (its .deb is unpacked with dpkg -x, not installed on this machine).
# The installed tool must work: --version, the bundled sample and, where
# QEMU and OVMF are, --firmware. $1: the project's root.
set -euo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/checkout
mkdir -p "$clone" "$work/home"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf -) 2>/dev/null | tar -xf - -C "$clone"
cd "$clone"
if ! scripts/run --version >"$work/run.out" 2>"$work/run.err"; then
  echo "scripts/run failed:"
  tail -20 "$work/run.err"
  exit 1
fi
grep -q '^smm-run ' "$work/run.out" || { echo "scripts/run --version printed:"; cat "$work/run.out"; exit 1; }

# The README's install block: the lines of the first sh block after "To install it".
mapfile -t lines < <(awk '/To install it/ { seen = 1 } seen && /^```sh/ { on = 1; next } on && /^```/ { exit } on' README.md)
[ ${#lines[@]} -ge 2 ] || { echo "no install block in the README"; exit 1; }
status=0
export HOME=$work/home XDG_CACHE_HOME=$work/cache TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
for line in "${lines[@]}"; do
  command=${line%%#*}
  case $command in
    *cpack*) command=${command%%&& sudo*} ;;  # the package is made here, and unpacked below
  esac
  echo "README: $command"
  if ! (cd "$clone" && bash -euo pipefail -c "$command") >"$work/step.log" 2>&1; then
    echo "the README's line failed: $line"
    cat "$work/step.log"
    status=1
  fi
done
[ $status -eq 0 ] || exit $status

prefixes=("$HOME/.local")
deb=$(ls "$clone"/build/host/smm-run_*.deb 2>/dev/null | head -1)
if [ -n "$deb" ]; then
  dpkg -x "$deb" "$work/package"
  prefixes+=("$work/package/usr")
else
  echo "the README's package line made no .deb"
  status=1
fi
for prefix in "${prefixes[@]}"; do
  tool=$prefix/bin/smm-run
  for file in "$tool" "$prefix/share/man/man1/smm-run.1.gz" "$prefix/lib/smm-run/VokCpuStateInfoSmm.efi"; do
    [ -e "$file" ] || { echo "not installed: $file"; status=1; }
  done
  "$tool" --version | grep -q '^smm-run ' || { echo "$tool --version does not run"; status=1; }
  "$tool" --json >"$work/sample.json" || { echo "$tool does not run the bundled sample"; status=1; }
  grep -q '"form": "host"' "$work/sample.json" || { echo "$tool: no report of the bundled sample"; status=1; }
done
if ! command -v qemu-system-x86_64 >/dev/null || [ ! -f /usr/share/OVMF/OVMF_CODE_4M.secboot.fd ]; then
  echo "skipped: no QEMU or OVMF, so the installed tool's --firmware is not run"
  exit $status
fi
if ! "$HOME/.local/bin/smm-run" --firmware --json >"$work/firmware.json" 2>"$work/firmware.err"; then
  echo "the installed tool's --firmware failed:"
  cat "$work/firmware.err"
  exit 1
fi
grep -q '"form": "firmware"' "$work/firmware.json" || { echo "no firmware report"; status=1; }
exit $status
