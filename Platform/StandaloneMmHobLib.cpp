/** @file
  HobLib of a Standalone MM driver in the CMake build: the constructor finds
  the HOB list in the MM configuration table (gEfiHobListGuid);
  GetFirstGuidHob walks it. A kit build uses StandaloneMmPkg's
  StandaloneMmHobLib.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Guid/HobList.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MmServicesTableLib.h>
}

MODULE_GLOBAL CONST VOID *gHobList;

extern "C" EFI_STATUS EFIAPI HobLibConstructor(IN EFI_HANDLE ImageHandle,
                                               IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  for (UINTN Index = 0; Index < MmSystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(&MmSystemTable->MmConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      gHobList = MmSystemTable->MmConfigurationTable[Index].VendorTable;
      break;
    }
  }
  return EFI_SUCCESS;
}

VOID *EFIAPI GetFirstGuidHob(IN CONST EFI_GUID *Guid) {
  CONST UINT8 *Hob = (CONST UINT8 *)gHobList;
  if (Hob == NULL) {
    return NULL;
  }
  for (;;) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    // A HOB shorter than its header would never end the walk.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name, Guid)) {
      return (VOID *)Hob;
    }
    Hob += Header->HobLength;
  }
}
