#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks that every place that states the project's version states VERSION:

    check_version.py VERSION --root SOURCE --tool SMM-RUN --man FILE --changelog FILE

- smm-run --version: "smm-run VERSION (commit C)", C what git describe
  --always --dirty gives for SOURCE now, or "unknown" when SOURCE is no git
  checkout;
- the configured man page's .TH line and the Debian changelog's first entry;
- the package's .dec (PACKAGE_VERSION), .dsc (PLATFORM_VERSION) and every
  .inf (VERSION_STRING) under SOURCE;
- CHANGELOG.md: in the Keep a Changelog form, its first release heading
  "## [Unreleased]" or "## [VERSION] - DATE".
The Debian package's own version is checked by check_package.sh.
"""

import argparse
import pathlib
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("version")
    parser.add_argument("--root", required=True, type=pathlib.Path)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--man", required=True, type=pathlib.Path)
    parser.add_argument("--changelog", required=True, type=pathlib.Path)
    args = parser.parse_args()
    version = args.version
    problems = []

    described = subprocess.run(["git", "-C", str(args.root), "describe", "--always", "--dirty"],
                               capture_output=True, text=True)
    commit = described.stdout.strip() if described.returncode == 0 else "unknown"
    output = subprocess.run([args.tool, "--version"], capture_output=True, text=True).stdout
    said = re.fullmatch(r"smm-run (\S+) \(commit (\S+)\)\n", output)
    # A build made before the work tree last changed may say it was clean,
    # or the other way round: the commit must match, not the "-dirty".
    if not said or said.group(1) != version or \
            said.group(2).removesuffix("-dirty") != commit.removesuffix("-dirty"):
        problems.append(f"smm-run --version says {output.strip()!r}, expected version {version} and commit {commit}")

    man = args.man.read_text(encoding="utf-8")
    title = next((line for line in man.splitlines() if line.startswith(".TH ")), "")
    if f'"VokCpuStateInfoSmm {version}"' not in title:
        problems.append(f"the man page's title line {title!r} does not name version {version}")
    first = args.changelog.read_text(encoding="utf-8").splitlines()[0]
    if not first.startswith(f"smm-run ({version}) "):
        problems.append(f"the Debian changelog's first entry is {first!r}")

    keys = {".inf": "VERSION_STRING", ".dec": "PACKAGE_VERSION", ".dsc": "PLATFORM_VERSION"}
    checked = 0
    for path in sorted(args.root.rglob("*")):
        relative = path.relative_to(args.root)
        if path.suffix not in keys or relative.parts[0] in ("build", ".git"):
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        found = re.findall(rf"^\s*{keys[path.suffix]}\s*=\s*(\S+)", text, re.MULTILINE)
        checked += 1
        if found != [version]:
            problems.append(f"{relative}: {keys[path.suffix]} is {', '.join(found) or 'missing'}, not {version}")

    changelog = (args.root / "CHANGELOG.md").read_text(encoding="utf-8")
    releases = re.findall(r"^## (.*)$", changelog, re.MULTILINE)
    if not changelog.startswith("<!--") or "# Changelog" not in changelog or not releases:
        problems.append("CHANGELOG.md is not in the Keep a Changelog form (# Changelog, ## releases)")
    elif not (releases[0] == "[Unreleased]" or re.fullmatch(rf"\[{re.escape(version)}\] - \d{{4}}-\d\d-\d\d",
                                                              releases[0])):
        problems.append(f"CHANGELOG.md's first release is {releases[0]!r}, not [Unreleased] or [{version}]")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"version {version} everywhere: smm-run --version (commit {commit}), the man page, the Debian "
          f"changelog, {checked} .inf, .dec and .dsc files; CHANGELOG.md's first release {releases[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
