/** @file
  Configuration-table GUIDs of the SMBIOS entry points.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_GUID_SMBIOS_H_
#define VOK_GUID_SMBIOS_H_

#include <Base.h>

#define SMBIOS3_TABLE_GUID                           \
  {                                                  \
    0xf2fd1544, 0x9794, 0x4a2c, {                    \
      0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94 \
    }                                                \
  }
#define SMBIOS_TABLE_GUID                            \
  {                                                  \
    0xeb9d2d31, 0x2d88, 0x11d3, {                    \
      0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d \
    }                                                \
  }

VOK_EXTERN_C EFI_GUID gEfiSmbios3TableGuid;
VOK_EXTERN_C EFI_GUID gEfiSmbiosTableGuid;

#endif  // VOK_GUID_SMBIOS_H_
