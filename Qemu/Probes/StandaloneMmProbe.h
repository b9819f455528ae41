/** @file
  What the probes of a Standalone MM firmware run name besides those of the
  traditional run (ProbeProtocol.h): the standalone driver's file, the
  standalone pre-probe's file, and the MM status-code router's handler
  registration (PI MM report status code handler protocol).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_STANDALONE_MM_PROBE_H_
#define VOK_QEMU_STANDALONE_MM_PROBE_H_

#include <Protocol/SmmStatusCode.h>

/// The standalone driver's file GUID (VokCpuStateInfoStandaloneMm.inf).
#define VOK_STANDALONE_DRIVER_FILE_GUID_TEXT "6C1E5E6A-7C77-4F55-A04B-8A11908D3A2C"
#define VOK_STANDALONE_DRIVER_FILE_GUID              \
  {                                                  \
    0x6c1e5e6a, 0x7c77, 0x4f55, {                    \
      0xa0, 0x4b, 0x8a, 0x11, 0x90, 0x8d, 0x3a, 0x2c \
    }                                                \
  }
#define VOK_STANDALONE_PRE_PROBE_FILE_GUID_TEXT "B3E1F0C4-5A2D-4E8B-9C61-0D7F2A94E5B7"

/// The MM status-code router's protocol for registering a listener.
#define VOK_MM_RSC_HANDLER_PROTOCOL_GUID             \
  {                                                  \
    0x2ff29fa7, 0x5e80, 0x4ed9, {                    \
      0xb3, 0x80, 0x01, 0x7d, 0x3c, 0x55, 0x4f, 0xf4 \
    }                                                \
  }

typedef EFI_STATUS(EFIAPI *VOK_MM_RSC_HANDLER_CALLBACK)(EFI_STATUS_CODE_TYPE CodeType,
                                                        EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                        EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);

typedef struct {
  EFI_STATUS(EFIAPI *Register)(VOK_MM_RSC_HANDLER_CALLBACK Callback);
  EFI_STATUS(EFIAPI *Unregister)(VOK_MM_RSC_HANDLER_CALLBACK Callback);
} VOK_MM_RSC_HANDLER_PROTOCOL;

#endif  // VOK_QEMU_STANDALONE_MM_PROBE_H_
