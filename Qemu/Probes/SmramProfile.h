/** @file
  The SMM core's own account of the driver's SMRAM: on a platform built with
  the SMRAM memory profile, the profile's record of the driver's image.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_SMRAM_PROFILE_H_
#define VOK_QEMU_SMRAM_PROFILE_H_

#include <Pi/PiSmmCis.h>
#include "ProbeProtocol.h"

VOK_EXTERN_C_BEGIN

/// Reads the SMM core's SMRAM profile through its SMI handler (from SMM,
/// before ready-to-lock) and prints the driver's record ("VOK smram-profile
/// record=<hex>"), or why it could not ("VOK smram-profile status=...").
VOID SmramProfileReport(EFI_SMM_SYSTEM_TABLE2 *Smst, EFI_BOOT_SERVICES *BootServices);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_SMRAM_PROFILE_H_
