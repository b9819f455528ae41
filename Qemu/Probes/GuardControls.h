/** @file
  The negative controls of the firmware's own SMM hardening: a write one byte
  past a pool block of the type the pool guard covers, and a read through a
  null pointer. Each is to end the run with the firmware's fault report.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_GUARD_CONTROLS_H_
#define VOK_QEMU_GUARD_CONTROLS_H_

#include <Pi/PiSmmCis.h>
#include "ProbeProtocol.h"

VOK_EXTERN_C_BEGIN

/// Runs the controls that Flags asks for (VOK_PROBE_POOL_OVERRUN,
/// VOK_PROBE_NULL_READ), each announced with its address first; returns only
/// when none was asked for or the firmware let the access pass.
VOID GuardControlsRun(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT32 Flags);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_GUARD_CONTROLS_H_
