/** @file
  MemoryAllocationLib of a Standalone MM driver in the CMake build: pool from
  gMmst, of type EfiRuntimeServicesData. There are no boot services in
  Standalone MM, so every buffer the driver frees goes back to MM pool. A kit
  build uses StandaloneMmPkg's StandaloneMmMemoryAllocationLib.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/MmServicesTableLib.h>
}

VOID *EFIAPI AllocatePool(IN UINTN AllocationSize) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = gMmst->MmAllocatePool(EfiRuntimeServicesData, AllocationSize, &Buffer);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return Buffer;
}

VOID *EFIAPI AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer) {
  VOID *Memory = AllocatePool(AllocationSize);
  if (Memory != NULL) {
    CopyMem(Memory, Buffer, AllocationSize);
  }
  return Memory;
}

VOID EFIAPI FreePool(IN VOID *Buffer) {
  gMmst->MmFreePool(Buffer);
}
