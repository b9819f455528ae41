/** @file
  The pre-probe as an MM_STANDALONE driver, for a Standalone MM core: the same
  status-code listener, data-extract protocol, load watch and SMI handler as
  the traditional pre-probe (PreProbeSmm.cpp, built with
  VOK_PROBE_STANDALONE_MM so that its own entry is left out), reached
  through the MM services table that the core passes to the entry. The MM
  services table has the layout of the SMM one for every service used here.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Pi/PiMmCis.h>
#include "PreProbe.h"
#include "ProbeLib.h"

VOK_STATIC_ASSERT(sizeof(EFI_MM_SYSTEM_TABLE) == sizeof(EFI_SMM_SYSTEM_TABLE2), "MM and SMM services tables");

VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  PreProbeReadConfig();
  if (MmSystemTable == NULL) {
    ProbePrint("VOK error what=mmst\n");
    return EFI_SUCCESS;
  }
  ProbePrint("VOK note what=standalone-mm\n");
  PreProbeStart((EFI_SMM_SYSTEM_TABLE2 *)(VOID *)MmSystemTable, NULL);
  return EFI_SUCCESS;
}
