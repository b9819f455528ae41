/** @file
  Small services of the probe drivers: port I/O, text on the debug console,
  the host's configuration through fw_cfg, and the end of the run.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_PROBE_LIB_H_
#define VOK_QEMU_PROBE_LIB_H_

#include <Uefi.h>
#include "ProbeProtocol.h"

VOK_EXTERN_C_BEGIN

/// The loaded-image protocol, as far as the probes read it.
typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
} PROBE_LOADED_IMAGE;

VOK_STATIC_ASSERT(OFFSET_OF(PROBE_LOADED_IMAGE, FilePath) == 32, "FilePath");
VOK_STATIC_ASSERT(OFFSET_OF(PROBE_LOADED_IMAGE, ImageBase) == 64, "ImageBase");

#define PROBE_LOADED_IMAGE_PROTOCOL_GUID             \
  {                                                  \
    0x5b1b31a1, 0x9562, 0x11d2, {                    \
      0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }

UINT8 ProbeIn8(UINT16 Port);
VOID ProbeOut8(UINT16 Port, UINT8 Value);
VOID ProbeOut16(UINT16 Port, UINT16 Value);

/// Text on the debug console.
VOID ProbePrint(CONST CHAR8 *Text);
VOID ProbePrintHex(UINT64 Value);
VOID ProbePrintBytes(CONST VOID *Bytes, UINTN Size);
VOID ProbePrintGuid(CONST EFI_GUID *Guid);
/// " key=0x..." after a line's start.
VOID ProbeField(CONST CHAR8 *Key, UINT64 Value);
VOID ProbeFieldBytes(CONST CHAR8 *Key, CONST VOID *Bytes, UINTN Size);

BOOLEAN ProbeGuidEqual(CONST EFI_GUID *A, CONST EFI_GUID *B);

/// Reads the host's configuration; without one, the defaults: status code and
/// data extract, load watched, capacity 256.
VOID ProbeReadConfig(VOK_PROBE_CONFIG *Config);

/// Ends the emulator through the isa-debug-exit device.
VOID ProbeExit(UINT8 Code);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_PROBE_LIB_H_
