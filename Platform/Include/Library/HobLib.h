/** @file
  The HOB list of a Standalone MM driver, as far as the driver looks it up:
  the first GUID extension HOB of a GUID and its data, and the HOBs of a
  type.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_HOB_LIB_H_
#define VOK_LIBRARY_HOB_LIB_H_

#include <Pi/PiHob.h>

VOK_EXTERN_C_BEGIN

/**
  Finds the first GUID extension HOB named Guid in the HOB list that the MM
  core published in the MM configuration table.

  @param[in] Guid  The HOB's GUID.

  @return The HOB, or null when the list holds none (or there is no list).
**/
VOID *EFIAPI GetFirstGuidHob(IN CONST EFI_GUID *Guid);

/**
  Finds the first HOB of a type in the HOB list.

  @param[in] Type  The HOB type.

  @return The HOB, or null when the list holds none (or there is no list).
**/
VOID *EFIAPI GetFirstHob(IN UINT16 Type);

/**
  Finds the first HOB of a type at or after a HOB of the list.

  @param[in] Type      The HOB type.
  @param[in] HobStart  A HOB of the list.

  @return The HOB, or null when the rest of the list holds none.
**/
VOID *EFIAPI GetNextHob(IN UINT16 Type, IN CONST VOID *HobStart);

/// The HOB after this one.
#define GET_NEXT_HOB(Hob) ((VOID *)((UINT8 *)(Hob) + ((EFI_HOB_GENERIC_HEADER *)(Hob))->HobLength))

/// The data of a GUID extension HOB, and its size in bytes.
#define GET_GUID_HOB_DATA(GuidHob) ((VOID *)((UINT8 *)(GuidHob) + sizeof(EFI_HOB_GUID_TYPE)))
#define GET_GUID_HOB_DATA_SIZE(GuidHob) \
  ((UINT16)(((EFI_HOB_GENERIC_HEADER *)(GuidHob))->HobLength - sizeof(EFI_HOB_GUID_TYPE)))

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_HOB_LIB_H_
