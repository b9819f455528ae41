#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the build given as $1 into a fresh prefix and checks what lands:
# bin/smm-run that runs, a man page and a bash completion that know every
# option of smm-run --help and complete @FILE, and, when the build has the
# firmware run, an installed tool that stands alone: its --firmware runs from
# a copy of the prefix with the build tree out of its reach, keeps its files in
# the cache and temporary folders only, and leaves no folder behind when it is
# interrupted.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
tool=$prefix/bin/smm-run
man=$prefix/share/man/man1/smm-run.1.gz
completion=$prefix/share/bash-completion/completions/smm-run
docs=$prefix/share/doc/smm-run
for file in "$tool" "$man" "$completion" "$docs/copyright" "$docs/smm-run-fields.md" "$docs/smm-run.schema.json"; do
  [ -e "$file" ] || { echo "not installed: ${file#"$prefix"/}"; exit 1; }
done
# Every file of share/doc/smm-run that the man page's SEE ALSO names is there.
see_also=$(zcat "$man" | sed -n '/^\.SH SEE ALSO/,$p' | sed 's/\\-/-/g' | grep -oE 'smm-run[a-z.-]*\.(md|json)' | sort -u)
[ -n "$see_also" ] || { echo "the man page's SEE ALSO names no document"; exit 1; }
for name in $see_also; do
  [ -f "$docs/$name" ] || { echo "the man page names $name, which is not installed in share/doc/smm-run"; exit 1; }
done
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$docs/smm-run.schema.json" ||
  { echo "the installed schema is no JSON"; exit 1; }
"$tool" --version | grep -q '^smm-run ' || { echo "bin/smm-run does not run"; exit 1; }
"$tool" >/dev/null || { echo "bin/smm-run does not run the bundled sample"; exit 1; }
status=0
# The options column of the usage: the first 23 characters of its lines.
options=$("$tool" --help | awk '/^  -/ { print substr($0, 1, 23) }' | grep -oE -- '--?[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || { echo "no options in smm-run --help"; exit 1; }
page=$(zcat "$man")
for option in $options; do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$option")" <<<"$page" || { echo "the man page lacks $option"; status=1; }
  grep -qw -- "$option" "$completion" || { echo "the completion lacks $option"; status=1; }
done
# The completion loads and offers the options, and files after @.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _smm_run; printf "%s\n" "${COMPREPLY[@]}"' \
    x "$completion" "$@"
}
out=$(complete_words smm-run --wi)
[ "$out" = "--without" ] || { echo "completion of --wi gives '$out'"; status=1; }
mkdir -p "$work/lists"
touch "$work/lists/fleet.txt" "$work/lists/other.txt"
out=$(cd "$work/lists" && complete_words smm-run --batch @fl)
[ "$out" = "@fleet.txt" ] || { echo "completion of @fl gives '$out'"; status=1; }
# A file name with spaces is one completion, wherever a file is completed.
touch "$work/lists/rack 7 node.bin" "$work/lists/rack 7 node.list"
for words in "--smbios rack" "--batch rack" "--batch @rack"; do
  read -r -a typed <<<"$words"
  out=$(cd "$work/lists" && complete_words smm-run "${typed[@]}" | sort)
  want="rack 7 node.bin"$'\n'"rack 7 node.list"
  [ "${typed[1]}" = "@rack" ] && want="@rack 7 node.bin"$'\n'"@rack 7 node.list"
  [ "$out" = "$want" ] || { echo "completion of '$words' gives '$out'"; status=1; }
done

# --- The firmware run from the installed tool alone -------------------------
if "$tool" --firmware --smbios /nonexistent/smm-run-probe 2>&1 | grep -q "no firmware runner"; then
  echo "skipped: this build has no firmware run"
  exit $status
fi
for image in VokCpuStateInfoSmm VokSmbiosMarkerDxe VokPreProbeSmm VokPostProbeSmm VokSmiCallerDxe VokPreProbeStandaloneMm; do
  [ -f "$prefix/lib/smm-run/$image.efi" ] || { echo "not installed: lib/smm-run/$image.efi"; status=1; }
done
# No path of the build tree is in the tool's data: its images are found from
# the executable's own folder.
build_root=$(cd "$build/.." && pwd)
if objcopy -O binary --only-section=.rodata "$tool" "$work/rodata" 2>/dev/null; then
  if grep -aqF -- "$build_root" "$work/rodata"; then
    echo "bin/smm-run holds paths of the build tree:"
    strings "$work/rodata" | grep -F -- "$build_root" | sort -u
    status=1
  fi
fi
if ! command -v qemu-system-x86_64 >/dev/null || [ ! -f /usr/share/OVMF/OVMF_CODE_4M.secboot.fd ]; then
  echo "skipped: no QEMU or OVMF for the firmware run"
  exit $status
fi
# A copy of the prefix elsewhere, the original removed, run in a mount
# namespace where the build tree (and the checkout above it) is an empty,
# read-only folder.
copy=$work/elsewhere
cp -a "$prefix" "$copy"
rm -rf "$prefix"
export XDG_CACHE_HOME=$work/cache TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
hidden=$(cd "$build_root/.." && pwd)
hide=()
if unshare --mount --propagation private true 2>/dev/null; then
  hide=(unshare --mount --propagation private)
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  hide=(unshare --user --map-root-user --mount)
fi
run_hidden() {
  if [ ${#hide[@]} -gt 0 ]; then
    "${hide[@]}" bash -c 'mount -t tmpfs -o ro tmpfs "$1" && shift && exec "$@"' x "$hidden" "$@"
  else
    "$@"
  fi
}
[ ${#hide[@]} -gt 0 ] || echo "note: no mount namespace here, so the build tree stays visible to the run"
if ! run_hidden "$copy/bin/smm-run" --firmware --json >"$work/firmware.json" 2>"$work/firmware.err"; then
  echo "the installed tool's --firmware failed:"
  cat "$work/firmware.err"
  exit 1
fi
grep -q '"form": "firmware"' "$work/firmware.json" || { echo "no firmware report"; cat "$work/firmware.json"; status=1; }
ls "$XDG_CACHE_HOME"/smm-run/firmware-*.fd >/dev/null 2>&1 || { echo "no firmware image in the cache folder"; status=1; }
left=$(ls -A "$TMPDIR")
[ -z "$left" ] || { echo "the run left in the temporary folder: $left"; status=1; }

# Interrupted: SIGTERM, then SIGINT, once QEMU has started; the tool ends by
# the signal, and no run folder is left.
for signal in TERM INT; do
  python3 - "$copy/bin/smm-run" "$signal" "$TMPDIR" <<'PYTHON' || status=1
import os, signal, subprocess, sys, time
tool, name, tmp = sys.argv[1], sys.argv[2], sys.argv[3]
number = getattr(signal, "SIG" + name)
# A background job of a script has SIGINT ignored; the tool gets it as a
# terminal's ^C would give it.
child = subprocess.Popen([tool, "--firmware"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
deadline = time.time() + 60
while time.time() < deadline and not any(n.startswith("smm-run-") for n in os.listdir(tmp)):
    time.sleep(0.05)
if not os.listdir(tmp):
    child.kill()
    print("SIG%s: the run made no folder in the temporary folder" % name)
    sys.exit(1)
time.sleep(0.5)  # QEMU is booting
child.send_signal(number)
try:
    code = child.wait(timeout=60)
except subprocess.TimeoutExpired:
    child.kill()
    print("SIG%s: the tool did not end" % name)
    sys.exit(1)
left = os.listdir(tmp)
if code != -number:
    print("SIG%s: the tool ended with %s, not by the signal" % (name, code))
    sys.exit(1)
if left:
    print("SIG%s: left behind: %s" % (name, left))
    sys.exit(1)
PYTHON
done
exit $status
