#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Makes the Debian package of the build given as $1 (cpack -G DEB) and checks
# it: it holds exactly the files that cmake --install installs (under /usr),
# dpkg installs it (into a root of its own, not this machine's), the tool it
# installs runs, and lintian reports no error.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# cpack, dpkg and lintian keep their temporary files (lintian's mldbm-elf-*
# among them) in this run's folder, which goes with it.
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
if ! (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(ls "$work"/out/*.deb)
# The same files as cmake --install.
cmake --install "$build" --prefix "$work/prefix/usr" >/dev/null
(cd "$work/prefix" && find . ! -type d | sed 's|^\.||' | sort) >"$work/installed"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||' | grep -v '/$' | sort >"$work/packed"
if ! diff -u "$work/installed" "$work/packed"; then
  echo "the package's files are not those of cmake --install"
  exit 1
fi
# dpkg installs it into a root of its own.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
if ! dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -i "$deb" \
    >"$work/dpkg.log" 2>&1; then
  echo "dpkg -i failed:"
  cat "$work/dpkg.log"
  exit 1
fi
dpkg --root="$root" -s smm-run | grep -q '^Status: install ok installed' || { echo "dpkg has not installed it"; exit 1; }
"$root/usr/bin/smm-run" --version | grep -q '^smm-run ' || { echo "the installed smm-run does not run"; exit 1; }
# The package's version is the project's, as the tool states it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
packaged=$(dpkg-deb -f "$deb" Version)
said=$("$root/usr/bin/smm-run" --version | sed -n 's/^smm-run \([^ ]*\) (commit .*)$/\1/p')
if [ -z "$version" ] || [ "$packaged" != "$version" ] || [ "$said" != "$version" ]; then
  echo "the package's version $packaged, the tool's ${said:-none} and the project's ${version:-none} differ"
  exit 1
fi
# The copyright file is machine-readable (DEP-5) and grants the project's
# licence, with its full text, to every file.
copyright=$root/usr/share/doc/smm-run/copyright
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$copyright" ||
  { echo "the copyright file is not in the machine-readable format"; exit 1; }
grep -qx 'License: BSD-2-Clause-Patent' "$copyright" ||
  { echo "the copyright file does not name the licence BSD-2-Clause-Patent"; exit 1; }
grep -q 'Subject to the terms and conditions of this license, each copyright holder' "$copyright" ||
  { echo "the copyright file lacks the licence's text"; exit 1; }
dpkg-deb -f "$deb" Maintainer | grep -qv 'example\.' ||
  { echo "the package's maintainer is a placeholder"; exit 1; }
# lintian: no errors (warnings and notes are listed, not failed on).
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  echo "lintian:"
  cat "$work/lintian.log"
  exit 1
fi
grep -v 'running with root privileges' "$work/lintian.log" || true
echo "$(basename "$deb"): version $packaged, $(wc -l <"$work/packed") files, installed by dpkg, BSD-2-Clause-Patent, no lintian error"
