#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/edk2-platform-derive on small stand-ins for the kit's OVMF DSC and
FDF: the derived pair holds the lines of docs/edk2-package.md where the
document puts them, the crypto classes on the null instances, and a variant's
additions, PlatformPei in FV.PEIFV on a page-aligned copy of the kit's PEIM
rule; a kit FDF without the SMM CPU driver in FV.DXEFV, or without
PlatformPei in FV.PEIFV, is refused.

    derive-test.py PROJECT-ROOT
"""

import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(sys.argv[1])
DERIVE = ROOT / "scripts" / "edk2-platform-derive"
DOC = ROOT / "docs" / "edk2-package.md"
VARIANTS = ROOT / "scripts" / "edk2-platform-variants"

KIT_DSC = """[Defines]
  PLATFORM_NAME                  = Ovmf
  OUTPUT_DIRECTORY               = Build/OvmfX64
  FLASH_DEFINITION               = OvmfPkg/OvmfPkgX64.fdf

[LibraryClasses]
  BaseCryptLib|CryptoPkg/Library/BaseCryptLib/BaseCryptLib.inf
  TlsLib|CryptoPkg/Library/TlsLib/TlsLib.inf
  # BaseCryptLib|CryptoPkg/Library/BaseCryptLib/Commented.inf

[LibraryClasses.common.DXE_SMM_DRIVER]
  BaseCryptLib|CryptoPkg/Library/BaseCryptLib/SmmCryptLib.inf

[Components]
  SecurityPkg/Hash2DxeCrypto/Hash2DxeCrypto.inf {
    <LibraryClasses>
      BaseCryptLib|CryptoPkg/Library/BaseCryptLib/BaseCryptLib.inf
  }
  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuDxeSmm.inf
"""

KIT_FDF = """[FV.PEIFV]
INF  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuDxeSmm.inf
INF  OvmfPkg/PlatformPei/PlatformPei.inf

[FV.DXEFV]
APRIORI DXE {
  INF  MdeModulePkg/Universal/PCD/Dxe/Pcd.inf
}
INF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf
INF  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuDxeSmm.inf
INF  MdeModulePkg/Universal/Variable/RuntimeDxe/VariableSmm.inf

[Rule.Common.PEIM]
  FILE PEIM = $(NAMED_GUID) {
     PEI_DEPEX PEI_DEPEX Optional        $(INF_OUTPUT)/$(MODULE_NAME).depex
     PE32      PE32   Align=Auto         $(INF_OUTPUT)/$(MODULE_NAME).efi
     UI       STRING="$(MODULE_NAME)" Optional
  }

[Rule.Common.DXE_DRIVER]
  FILE DRIVER = $(NAMED_GUID) {
     PE32     PE32                       $(INF_OUTPUT)/$(MODULE_NAME).efi
  }
"""


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def doc_blocks():
    out = subprocess.run([sys.executable, DERIVE, "--doc", DOC, "--check-doc"], capture_output=True, text=True)
    if out.returncode != 0:
        fail("--check-doc: " + out.stderr)
    blocks, kind = {}, None
    for line in out.stdout.splitlines():
        if line.startswith("## "):
            kind = line[3:]
            blocks[kind] = []
        else:
            blocks[kind].append(line)
    return blocks


def derive(kit, work, additions, fdf_text=KIT_FDF):
    (kit / "OvmfPkg").mkdir(parents=True, exist_ok=True)
    # The kit's files have CRLF line ends.
    (kit / "OvmfPkg" / "OvmfPkgX64.dsc").write_bytes(KIT_DSC.replace("\n", "\r\n").encode())
    (kit / "OvmfPkg" / "OvmfPkgX64.fdf").write_bytes(fdf_text.replace("\n", "\r\n").encode())
    dsc, fdf = work / "out.dsc", work / "out.fdf"
    out = subprocess.run(
        [sys.executable, DERIVE, "--tree", kit, "--doc", DOC, "--variants", VARIANTS, "--additions", additions,
         "--output-directory", "Build/VokPlatform-GCC-DEBUG", "--dsc", dsc, "--fdf", fdf,
         "--fdf-name", "VokPlatform/x/OvmfPkgX64.fdf"],
        capture_output=True, text=True)
    if out.returncode != 0:
        return None, None, out.stderr
    return dsc.read_text(), fdf.read_text(), ""


def main():
    blocks = doc_blocks()
    if not any("VokCpuStateInfoSmm.inf" in line for line in blocks["dsc"]):
        fail("the document's DSC block does not list the driver's INF")
    if blocks["fdf"] != ["INF  VokCpuStateInfoSmmPkg/Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.inf"]:
        fail("the document's FDF block is not the driver's one INF line: %r" % blocks["fdf"])

    with tempfile.TemporaryDirectory() as temporary:
        work = pathlib.Path(temporary)
        dsc, fdf, error = derive(work / "kit", work, "-")
        if dsc is None:
            fail("plain derivation: " + error)
        lines = dsc.splitlines()
        if "  FLASH_DEFINITION               = VokPlatform/x/OvmfPkgX64.fdf" not in lines:
            fail("FLASH_DEFINITION does not name the derived FDF")
        if "  OUTPUT_DIRECTORY               = Build/VokPlatform-GCC-DEBUG" not in lines:
            fail("OUTPUT_DIRECTORY is not the variant's")
        crypto = [l.strip() for l in lines if l.strip().startswith("BaseCryptLib|")]
        if crypto != ["BaseCryptLib|CryptoPkg/Library/BaseCryptLibNull/BaseCryptLibNull.inf"] * 3:
            fail("BaseCryptLib not mapped to the null instance everywhere: %r" % crypto)
        if "  # BaseCryptLib|CryptoPkg/Library/BaseCryptLib/Commented.inf" not in lines:
            fail("a comment was changed")
        if "  TlsLib|CryptoPkg/Library/TlsLibNull/TlsLibNull.inf" not in lines:
            fail("TlsLib not mapped to the null instance")
        if "\n".join(blocks["dsc"]) + "\n" not in dsc:
            fail("the derived DSC does not hold the document's block in one piece")
        fdf_lines = fdf.splitlines()
        at = [i for i, l in enumerate(fdf_lines) if l == blocks["fdf"][0]]
        if len(at) != 1 or fdf_lines[at[0] - 1] != "INF  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuDxeSmm.inf" or \
                fdf_lines.index("[FV.DXEFV]") > at[0]:
            fail("the driver's INF line is not once, right after the SMM CPU driver of FV.DXEFV:\n" + fdf)

        # PlatformPei on its own rule, a copy of the kit's PEIM rule with the
        # image aligned on 4 KiB; the kit's rule itself unchanged.
        if "INF  RuleOverride=VOK_PAGE_ALIGNED OvmfPkg/PlatformPei/PlatformPei.inf" not in fdf_lines or \
                "INF  OvmfPkg/PlatformPei/PlatformPei.inf" in fdf_lines:
            fail("PlatformPei is not on the page-aligned rule:\n" + fdf)
        rule = fdf[fdf.index("[Rule.Common.PEIM.VOK_PAGE_ALIGNED]"):].splitlines()[:6]
        expected_rule = ["[Rule.Common.PEIM.VOK_PAGE_ALIGNED]", "  FILE PEIM = $(NAMED_GUID) {",
                         "     PEI_DEPEX PEI_DEPEX Optional        $(INF_OUTPUT)/$(MODULE_NAME).depex",
                         "     PE32      PE32   Align=4K         $(INF_OUTPUT)/$(MODULE_NAME).efi",
                         "     UI       STRING=\"$(MODULE_NAME)\" Optional", "  }"]
        if rule != expected_rule:
            fail("the page-aligned rule is not the kit's PEIM rule with Align=4K: %r" % rule)
        if "     PE32      PE32   Align=Auto         $(INF_OUTPUT)/$(MODULE_NAME).efi" not in fdf_lines:
            fail("the kit's own PEIM rule was changed")

        dsc, fdf, error = derive(work / "kit", work, "status-code,status-code-volume")
        if dsc is None:
            fail("status-code derivation: " + error)
        if "MdeModulePkg/Universal/StatusCodeHandler/Smm/StatusCodeHandlerSmm.inf {" not in dsc:
            fail("the status-code variant's DSC block is missing")
        apriori = fdf[fdf.index("APRIORI DXE {"):]
        apriori = apriori[:apriori.index("}")].splitlines()
        expected = ["APRIORI DXE {", "  INF  MdeModulePkg/Universal/PCD/Dxe/Pcd.inf",
                    "  INF  MdeModulePkg/Universal/ReportStatusCodeRouter/Smm/ReportStatusCodeRouterSmm.inf",
                    "  INF  MdeModulePkg/Universal/StatusCodeHandler/Smm/StatusCodeHandlerSmm.inf"]
        if apriori != expected:
            fail("the a-priori list is not the kit's, then router and handler: %r" % apriori)

        dsc, _, error = derive(work / "kit", work, "hardened")
        if dsc is None or "gEfiMdeModulePkgTokenSpaceGuid.PcdHeapGuardPropertyMask|0x0C" not in dsc:
            fail("the hardened variant's PCDs are missing: " + error)

        broken = KIT_FDF.replace("INF  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuDxeSmm.inf\nINF  MdeModulePkg/Universal/V",
                                 "INF  MdeModulePkg/Universal/V")
        dsc, _, error = derive(work / "kit", work, "-", broken)
        if dsc is not None or "PiSmmCpuDxeSmm.inf" not in error:
            fail("an FDF without the SMM CPU driver in FV.DXEFV was not refused")

        no_platform_pei = KIT_FDF.replace("INF  OvmfPkg/PlatformPei/PlatformPei.inf\n", "")
        dsc, _, error = derive(work / "kit", work, "-", no_platform_pei)
        if dsc is not None or "PlatformPei.inf" not in error:
            fail("an FDF without PlatformPei in FV.PEIFV was not refused")

        # The Standalone MM variant: its modules after the Standalone MM CPU
        # driver of FV.DXEFV, which a kit FDF without it cannot take.
        dsc, _, error = derive(work / "kit", work, "standalone")
        if dsc is not None or "PiSmmCpuStandaloneMm.inf" not in error:
            fail("an FDF without the Standalone MM CPU driver was not refused for the standalone variant")
        variable = "INF  MdeModulePkg/Universal/Variable/RuntimeDxe/VariableSmm.inf\n"
        with_mm = KIT_FDF.replace(variable, variable + "INF  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuStandaloneMm.inf\n")
        dsc, fdf, error = derive(work / "kit", work, "standalone", with_mm)
        if dsc is None:
            fail("standalone derivation: " + error)
        if "VokCpuStateInfoSmmPkg/Universal/VokCpuStateInfoSmm/VokCpuStateInfoStandaloneMm.inf {" not in dsc:
            fail("the standalone variant's DSC block is missing")
        fdf_lines = fdf.splitlines()
        at = fdf_lines.index("INF  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuStandaloneMm.inf")
        if fdf_lines[at + 3] != "INF  VokCpuStateInfoSmmPkg/Universal/VokCpuStateInfoSmm/VokCpuStateInfoStandaloneMm.inf":
            fail("the standalone driver is not after the router and handler that follow the MM CPU driver:\n" + fdf)
    print("derived DSC and FDF as the document says")


if __name__ == "__main__":
    main()
