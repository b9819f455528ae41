/** @file
  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The driver's SMM pool blocks watched for writes past their end, whatever
  their size: the pre-probe's wrappers of the SMM services' pool functions
  give each allocation the driver's own code makes a slack of canary bytes
  right after the size it asked for, and the slack is checked at every free
  and after every SMI.
**/
#ifndef VOK_QEMU_POOL_WATCH_H_
#define VOK_QEMU_POOL_WATCH_H_

#include <Pi/PiSmmCis.h>

VOK_EXTERN_C_BEGIN

/// Wraps Smst's SmmAllocatePool and SmmFreePool for good; only calls whose
/// return address lies in [DriverBase, DriverBase + DriverSize) are watched.
VOID PoolWatchStart(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT64 DriverBase, UINT64 DriverSize);

/// Checks the slack of every watched block; each block whose slack changed
/// is reported once on a line "VOK pool-overrun" (When says where the check
/// ran: "entry", "smi", "free").
VOID PoolWatchCheck(CONST CHAR8 *When);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_POOL_WATCH_H_
