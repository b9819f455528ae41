/** @file
  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The watch of the driver's SMM pool blocks (PoolWatch.h).
**/
#include "PoolWatch.h"

#include "ProbeLib.h"

#define POOL_SLACK 32
#define POOL_CANARY 0x5A
#define POOL_MAX_BLOCKS 64

typedef struct {
  UINT8 *Buffer;  // null: a free slot
  UINTN Size;     // as the driver asked
  UINT64 Caller;  // the return address, from the driver's base
  BOOLEAN Reported;
} WATCHED_BLOCK;

STATIC EFI_SMM_ALLOCATE_POOL mAllocatePool;
STATIC EFI_SMM_FREE_POOL mFreePool;
STATIC UINT64 mDriverBase;
STATIC UINT64 mDriverSize;
STATIC WATCHED_BLOCK mBlocks[POOL_MAX_BLOCKS];
STATIC UINT32 mUnwatched;  // the driver's blocks beyond the table, allocated without slack

STATIC BOOLEAN FromDriver(UINT64 ReturnAddress) {
  return ReturnAddress >= mDriverBase && ReturnAddress - mDriverBase < mDriverSize;
}

STATIC VOID CheckBlock(WATCHED_BLOCK *Block, CONST CHAR8 *When) {
  if (Block->Buffer == NULL || Block->Reported) {
    return;
  }
  for (UINTN Index = 0; Index < POOL_SLACK; Index++) {
    if (Block->Buffer[Block->Size + Index] != POOL_CANARY) {
      Block->Reported = TRUE;
      ProbePrint("VOK pool-overrun when=");
      ProbePrint(When);
      ProbeField("block", (UINT64)(UINTN)Block->Buffer);
      ProbeField("size", Block->Size);
      ProbeField("offset", Block->Size + Index);
      ProbeField("value", Block->Buffer[Block->Size + Index]);
      ProbeField("caller", Block->Caller);
      ProbePrint("\n");
      return;
    }
  }
}

STATIC EFI_STATUS EFIAPI WatchedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  UINT64 Caller = (UINT64)(UINTN)__builtin_return_address(0);
  if (!FromDriver(Caller) || Buffer == NULL || Size > (UINTN)-1 - POOL_SLACK) {
    return mAllocatePool(PoolType, Size, Buffer);
  }
  WATCHED_BLOCK *Slot = NULL;
  for (UINTN Index = 0; Index < POOL_MAX_BLOCKS && Slot == NULL; Index++) {
    Slot = mBlocks[Index].Buffer == NULL ? &mBlocks[Index] : NULL;
  }
  if (Slot == NULL) {
    mUnwatched++;
    return mAllocatePool(PoolType, Size, Buffer);
  }
  EFI_STATUS Status = mAllocatePool(PoolType, Size + POOL_SLACK, Buffer);
  if (EFI_ERROR(Status) || *Buffer == NULL) {
    return Status;
  }
  Slot->Buffer = (UINT8 *)*Buffer;
  Slot->Size = Size;
  Slot->Caller = Caller - mDriverBase;
  Slot->Reported = FALSE;
  for (UINTN Index = 0; Index < POOL_SLACK; Index++) {
    Slot->Buffer[Size + Index] = POOL_CANARY;
  }
  return Status;
}

STATIC EFI_STATUS EFIAPI WatchedFreePool(VOID *Buffer) {
  for (UINTN Index = 0; Index < POOL_MAX_BLOCKS; Index++) {
    if (Buffer != NULL && mBlocks[Index].Buffer == Buffer) {
      CheckBlock(&mBlocks[Index], "free");
      mBlocks[Index].Buffer = NULL;
      break;
    }
  }
  return mFreePool(Buffer);
}

VOID PoolWatchStart(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT64 DriverBase, UINT64 DriverSize) {
  if (Smst == NULL || mAllocatePool != NULL) {
    return;
  }
  mDriverBase = DriverBase;
  mDriverSize = DriverSize;
  mAllocatePool = Smst->SmmAllocatePool;
  mFreePool = Smst->SmmFreePool;
  Smst->SmmAllocatePool = WatchedAllocatePool;
  Smst->SmmFreePool = WatchedFreePool;
}

VOID PoolWatchCheck(CONST CHAR8 *When) {
  for (UINTN Index = 0; Index < POOL_MAX_BLOCKS; Index++) {
    CheckBlock(&mBlocks[Index], When);
  }
  if (mUnwatched != 0) {
    ProbePrint("VOK pool-unwatched");
    ProbeField("blocks", mUnwatched);
    ProbePrint("\n");
    mUnwatched = 0;
  }
}
