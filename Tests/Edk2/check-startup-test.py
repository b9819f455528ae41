#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/edk2-platform-check-startup on small stand-ins for a platform
build: PEIFV's map with PlatformPei's base address, and an object file with
the symbols SmmStartup and @LongMode at CLANGDWARF's offsets. The 16-bit code
inside one page passes; across a page it fails, naming the boundary; a
RELEASE map names PlatformPei by its GUID.

    check-startup-test.py PROJECT-ROOT
"""

import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(sys.argv[1])
CHECK = ROOT / "scripts" / "edk2-platform-check-startup"
GUID = "222c386d-5abc-4fb4-b124-fbb82488acf4"
# SmmStartup at 0x1BA0 of PlatformPei, its 64-bit code from 0x1BF4.
SYMBOLS = '.text\n.globl SmmStartup\n.org 0x1ba0\nSmmStartup:\n.skip 0x54\n"@LongMode":\nnop\n'


def build_folder(work, base, name):
    folder = work / f"{base:x}-{name}"
    debug = folder / "X64" / "OvmfPkg" / "PlatformPei" / "PlatformPei" / "DEBUG"
    debug.mkdir(parents=True)
    (folder / "FV" / "Ffs" / f"{GUID}PlatformPei").mkdir(parents=True)
    source = work / "symbols.s"
    source.write_text(SYMBOLS)
    subprocess.run(["clang", "-c", str(source), "-o", str(debug / "PlatformPei.debug")], check=True)
    (folder / "FV" / "PEIFV.Fv.map").write_text(
        "EFI_FV_TOTAL_SIZE = 0xd0000\n\n"
        "PeiCore (Fixed Flash Address, BaseAddress=0x0000830140, EntryPoint=0x000083743f, Type=PE)\n\n"
        f"{name} (Fixed Flash Address, BaseAddress={base:#012x}, EntryPoint=0x00008529c2, Type=PE)\n")
    return folder


def main():
    cases = [
        # base, the map's name, exit status, what the output must hold
        (0x8492C0, "PlatformPei", 0, "inside the page at 0x84a000"),
        (0x84B000, "PlatformPei", 0, "0x84cba0..0x84cbf3, inside the page at 0x84c000"),
        (0x849440, "PlatformPei", 1, "crosses the 4 KiB page boundary at 0x84b000"),
        (0x84940D, "PlatformPei", 1, "0x84afad..0x84b000 crosses the 4 KiB page boundary at 0x84b000"),
        (0x84940C, "PlatformPei", 0, "0x84afac..0x84afff, inside the page at 0x84a000"),
        (0x849440, GUID.upper(), 1, "crosses the 4 KiB page boundary at 0x84b000"),
    ]
    failed = False
    with tempfile.TemporaryDirectory() as temporary:
        work = pathlib.Path(temporary)
        for base, name, status, expected in cases:
            folder = build_folder(work, base, name)
            out = subprocess.run([sys.executable, str(CHECK), str(folder), "CLANGDWARF-DEBUG"], capture_output=True,
                                 text=True)
            said = out.stdout + out.stderr
            if out.returncode != status or expected not in said:
                print(f"FAIL: PlatformPei at {base:#x} ({name}): exit {out.returncode}, expected {status} "
                      f"with {expected!r}:\n{said}", file=sys.stderr)
                failed = True
        # A build without PEIFV's map cannot be checked.
        folder = build_folder(work, 0x1000, "PlatformPei")
        (folder / "FV" / "PEIFV.Fv.map").unlink()
        out = subprocess.run([sys.executable, str(CHECK), str(folder)], capture_output=True, text=True)
        if out.returncode != 2 or "PEIFV.Fv.map" not in out.stderr:
            print(f"FAIL: a build without PEIFV's map: exit {out.returncode}: {out.stderr}", file=sys.stderr)
            failed = True
    if failed:
        return 1
    print(f"{len(cases) + 1} cases: inside one page passes, across a page fails naming the boundary")
    return 0


if __name__ == "__main__":
    sys.exit(main())
