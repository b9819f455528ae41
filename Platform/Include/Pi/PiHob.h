/** @file
  The HOB list as far as a Standalone MM driver walks it: the generic header,
  the GUID extension HOB and the end of the list.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PI_HOB_H_
#define VOK_PI_HOB_H_

#include <Base.h>

#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;  ///< Of the whole HOB, this header included.
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

VOK_STATIC_ASSERT(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");

/// A GUID extension HOB: the header, the GUID, then the data.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

VOK_STATIC_ASSERT(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE");

#endif  // VOK_PI_HOB_H_
