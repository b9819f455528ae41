/** @file
  The HOB list of a Standalone MM driver, as far as the driver looks it up:
  the first GUID extension HOB of a GUID, and its data.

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

/// The data of a GUID extension HOB, and its size in bytes.
#define GET_GUID_HOB_DATA(GuidHob) ((VOID *)((UINT8 *)(GuidHob) + sizeof(EFI_HOB_GUID_TYPE)))
#define GET_GUID_HOB_DATA_SIZE(GuidHob) \
  ((UINT16)(((EFI_HOB_GENERIC_HEADER *)(GuidHob))->HobLength - sizeof(EFI_HOB_GUID_TYPE)))

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_HOB_LIB_H_
