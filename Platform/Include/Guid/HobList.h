/** @file
  The configuration-table GUID under which the MM core publishes the HOB list.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_GUID_HOB_LIST_H_
#define VOK_GUID_HOB_LIST_H_

#include <Base.h>

#define HOB_LIST_GUID                                \
  {                                                  \
    0x7739f24c, 0x93d7, 0x11d4, {                    \
      0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d \
    }                                                \
  }

VOK_EXTERN_C EFI_GUID gEfiHobListGuid;

#endif  // VOK_GUID_HOB_LIST_H_
