/** @file
  SMM pool allocation through gSmst. FreePool chooses the pool by the SMRAM
  ranges recorded at start-up: a buffer inside one of them goes back to SMM
  pool, any other to boot-services pool.
**/
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

VOID *EFIAPI AllocatePool(IN UINTN AllocationSize) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, AllocationSize, &Buffer);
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

/// TRUE when Buffer lies in one of the recorded SMRAM ranges.
STATIC BOOLEAN BufferIsInSmram(IN CONST VOID *Buffer) {
  UINT64 Address = (UINT64)(UINTN)Buffer;
  for (UINTN Index = 0; Index < mSmramDescriptorCount; Index++) {
    UINT64 Start = mSmramDescriptors[Index].CpuStart;
    UINT64 Size = mSmramDescriptors[Index].PhysicalSize;
    // Address - Start < Size is CpuStart <= Address < CpuStart + PhysicalSize
    // without the sum, which could wrap.
    if (Address >= Start && Address - Start < Size) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID EFIAPI FreePool(IN VOID *Buffer) {
  if (BufferIsInSmram(Buffer)) {
    gSmst->SmmFreePool(Buffer);
  } else {
    gBS->FreePool(Buffer);
  }
}
