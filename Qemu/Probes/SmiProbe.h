/** @file
  The pre-probe's SMI handler: the way into the driver from outside SMM. It
  is registered under VOK_SMI_PROBE_GUID; each request names a processor
  number and which of the driver's inputs to pass, and the answer carries the
  call's status, size, record and the strings the data-extract protocol
  received during the call. It also watches the end of DXE and ready-to-lock
  in SMM, so that each answer says whether SMM was locked before it.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_SMI_PROBE_H_
#define VOK_QEMU_SMI_PROBE_H_

#include <Pi/PiSmmCis.h>
#include "ProbeProtocol.h"

VOK_EXTERN_C_BEGIN

/// Registers the handler and the notifications; SmbiosTable is the table the
/// negative control reads (null: none).
VOID SmiProbeStart(EFI_SMM_SYSTEM_TABLE2 *Smst, CONST VOK_PROBE_CONFIG *Config, CONST VOID *SmbiosTable);

/// The runtime architectural protocol as the pre-probe located it (in
/// runtime memory, which SMM's page tables keep mapped): the handler reads
/// its AtRuntime and VirtualMode at each request. Null: not known.
VOID SmiProbeSetRuntimeArch(CONST VOID *RuntimeArch);

/// TRUE while a quiet request's call runs: the data-extract protocol then
/// reports nothing on the console.
BOOLEAN SmiProbeQuiet(VOID);

/// The data-extract protocol's AddString calls and the status codes, counted
/// for the answer while a call of the handler runs.
VOID SmiProbeNoteAdd(BOOLEAN ThisIsInstance, UINTN Arg2, UINTN Arg3, UINTN Code, CONST UINT16 *Size,
                     UINT16 SizeOnEntry, CONST CHAR8 *String, CONST UINT8 *Buffer, EFI_STATUS Status);
VOID SmiProbeNoteMessage(VOID);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_SMI_PROBE_H_
