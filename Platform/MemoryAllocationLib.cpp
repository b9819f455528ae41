/** @file
  MemoryAllocationLib for the SMM driver: pool from gSmst, of type
  EfiRuntimeServicesData. FreePool chooses the pool by the SMRAM ranges that
  the constructor records: a buffer inside one of them goes back to SMM pool,
  any other to boot-services pool.

  The constructor is the fourth step of the constructor phase and relies on
  gBS and gSmst. Unlike the kit's SMM instance, which leaves them to ASSERTs,
  a missing SMM Access2, an SMRAM map that cannot be read or a range list that
  cannot be allocated stops start-up for good: without the ranges FreePool
  could hand SMM pool to boot services. The destructor, which runs only when
  the load fails, gives the range list back.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <VokBase.h>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmAccess2.h>

/// The SMRAM ranges that FreePool consults.
MODULE_GLOBAL EFI_SMRAM_DESCRIPTOR *mSmramDescriptors;
MODULE_GLOBAL UINTN mSmramDescriptorCount;
}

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

// AllocateZeroPool and ReallocatePool are never called by the driver, but the
// kit's UefiLib and UefiDevicePathLib refer to them from functions it does not
// use: a GNU linker drops those with their sections, lld-link (the kit's
// CLANGPDB toolchain) resolves every symbol of an object it takes first.
VOID *EFIAPI AllocateZeroPool(IN UINTN AllocationSize) {
  VOID *Memory = AllocatePool(AllocationSize);
  if (Memory != NULL) {
    ZeroMem(Memory, AllocationSize);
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

/// A new buffer of NewSize bytes with the first MIN(OldSize, NewSize) of
/// OldBuffer; OldBuffer is freed. On failure NULL, and OldBuffer is kept.
VOID *EFIAPI ReallocatePool(IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL) {
  VOID *Memory = AllocatePool(NewSize);
  if (Memory != NULL && OldBuffer != NULL) {
    CopyMem(Memory, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return Memory;
}

extern "C" EFI_STATUS EFIAPI SmmMemoryAllocationLibConstructor(IN EFI_HANDLE ImageHandle,
                                                               IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  if (EFI_ERROR(Status) || SmmAccess == NULL) {
    CpuDeadLoop();
  }

  UINTN Size = 0;
  SmmAccess->GetCapabilities(SmmAccess, &Size, NULL);
  if (Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    CpuDeadLoop();
  }

  mSmramDescriptors = (EFI_SMRAM_DESCRIPTOR *)AllocatePool(Size);
  if (mSmramDescriptors == NULL) {
    CpuDeadLoop();
  }

  UINTN AllocatedSize = Size;
  Status = SmmAccess->GetCapabilities(SmmAccess, &Size, mSmramDescriptors);
  // A map that grew between the calls would describe more entries than the
  // list holds.
  if (EFI_ERROR(Status) || Size > AllocatedSize || Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    CpuDeadLoop();
  }
  mSmramDescriptorCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI SmmMemoryAllocationLibDestructor(IN EFI_HANDLE ImageHandle,
                                                              IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  // The platform unloads a driver that failed; the SMRAM range list is the
  // one buffer it gives back. The processor table stays allocated.
  FreePool(mSmramDescriptors);
  mSmramDescriptors = NULL;
  mSmramDescriptorCount = 0;
  return EFI_SUCCESS;
}
