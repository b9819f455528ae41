/** @file
  The data type of a debug status code and the start of its data.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_GUID_STATUS_CODE_DATA_TYPE_DEBUG_H_
#define VOK_GUID_STATUS_CODE_DATA_TYPE_DEBUG_H_

#include <Base.h>

#define EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID         \
  {                                                  \
    0x9a4e9246, 0xd553, 0x11d5, {                    \
      0x87, 0xe2, 0x00, 0x06, 0x29, 0x45, 0xc3, 0xb9 \
    }                                                \
  }

/// The start of the extended data of a debug status code: the message's level.
typedef struct {
  UINT32 ErrorLevel;
} EFI_DEBUG_INFO;

VOK_EXTERN_C EFI_GUID gEfiStatusCodeDataTypeDebugGuid;

#endif  // VOK_GUID_STATUS_CODE_DATA_TYPE_DEBUG_H_
