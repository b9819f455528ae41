/** @file
  The protocol the MM core installs in the MM protocol database when the
  platform locks MMRAM; MM drivers register a notification for it.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PROTOCOL_MM_READY_TO_LOCK_H_
#define VOK_PROTOCOL_MM_READY_TO_LOCK_H_

#include <Base.h>

#define EFI_MM_READY_TO_LOCK_PROTOCOL_GUID           \
  {                                                  \
    0x47b7fa8c, 0xf4bd, 0x4af6, {                    \
      0x82, 0x00, 0x33, 0x30, 0x86, 0xf0, 0xd2, 0xc8 \
    }                                                \
  }

VOK_EXTERN_C EFI_GUID gEfiMmReadyToLockProtocolGuid;

#endif  // VOK_PROTOCOL_MM_READY_TO_LOCK_H_
