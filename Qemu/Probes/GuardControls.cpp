/** @file
  The negative controls of the firmware's SMM hardening (GuardControls.h).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "GuardControls.h"

#include "ProbeLib.h"

/// The size of the overrun block: a multiple of 8, so that the pool guard
/// puts its last byte right before the guard page.
#define OVERRUN_BLOCK_SIZE 64

/// Read through a volatile pointer, so that the compiler keeps the access.
STATIC volatile UINTN mNullAddress = 0;

VOID GuardControlsRun(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT32 Flags) {
  if ((Flags & VOK_PROBE_POOL_OVERRUN) != 0) {
    UINT8 *Block = NULL;
    EFI_STATUS Status = Smst->SmmAllocatePool(EfiRuntimeServicesData, OVERRUN_BLOCK_SIZE, (VOID **)&Block);
    ProbePrint("VOK overrun");
    ProbeField("status", Status);
    ProbeField("block", (UINT64)(UINTN)Block);
    ProbeField("address", (UINT64)(UINTN)(Block + OVERRUN_BLOCK_SIZE));
    ProbePrint("\n");
    if (!EFI_ERROR(Status) && Block != NULL) {
      volatile UINT8 *Past = Block + OVERRUN_BLOCK_SIZE;
      *Past = 0x5A;
      ProbePrint("VOK overrun-passed\n");
    }
  }
  if ((Flags & VOK_PROBE_NULL_READ) != 0) {
    ProbePrint("VOK null-read");
    ProbeField("address", mNullAddress);
    ProbePrint("\n");
    UINT8 Value = *(CONST volatile UINT8 *)mNullAddress;
    ProbePrint("VOK null-read-passed");
    ProbeField("value", Value);
    ProbePrint("\n");
  }
}
