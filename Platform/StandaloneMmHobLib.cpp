/** @file
  HobLib of a Standalone MM driver in the CMake build: the constructor finds
  the HOB list in the MM configuration table (gEfiHobListGuid);
  GetFirstGuidHob, GetFirstHob and GetNextHob walk it. A kit build uses StandaloneMmPkg's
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

/**
  The walk of the list: the first HOB at or after Hob that is of Type (and,
  for a GUID extension HOB with Guid, of that GUID). A HOB shorter than its
  header ends the walk, since stepping over it would never end (or would land
  inside it); so does the end of the list.
**/
STATIC VOID *FindHob(IN CONST UINT8 *Hob, IN UINT16 Type, IN CONST EFI_GUID *Guid OPTIONAL) {
  if (Hob == NULL) {
    return NULL;
  }
  for (;;) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    if (Header->HobType == Type) {
      if (Guid == NULL) {
        return (VOID *)Hob;
      }
      if (Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
          CompareGuid(&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name, Guid)) {
        return (VOID *)Hob;
      }
    }
    Hob += Header->HobLength;
  }
}

VOID *EFIAPI GetFirstGuidHob(IN CONST EFI_GUID *Guid) {
  return FindHob((CONST UINT8 *)gHobList, EFI_HOB_TYPE_GUID_EXTENSION, Guid);
}

VOID *EFIAPI GetFirstHob(IN UINT16 Type) {
  return FindHob((CONST UINT8 *)gHobList, Type, NULL);
}

VOID *EFIAPI GetNextHob(IN UINT16 Type, IN CONST VOID *HobStart) {
  return FindHob((CONST UINT8 *)HobStart, Type, NULL);
}
