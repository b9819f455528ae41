/** @file
  The pre-probe's work once it has the SMM (or MM) services table, shared by
  its traditional entry (PreProbeSmm.cpp) and its Standalone MM entry
  (PreProbeStandaloneMm.cpp).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_PRE_PROBE_H_
#define VOK_QEMU_PRE_PROBE_H_

#include <Pi/PiSmmCis.h>
#include "ProbeProtocol.h"

VOK_EXTERN_C_BEGIN

/// Reads the host's configuration and reports it ("VOK pre").
VOID PreProbeReadConfig(VOID);

/// Installs what the configuration asks for through Smst. SystemTable is
/// null in Standalone MM: then no exception vector is hooked and no SMBIOS
/// entry point is dumped or hidden, since all of these need the UEFI system
/// table or boot services.
VOID PreProbeStart(EFI_SMM_SYSTEM_TABLE2 *Smst, EFI_SYSTEM_TABLE *SystemTable);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_PRE_PROBE_H_
