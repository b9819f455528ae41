/** @file
  SMM pool allocation. Every buffer comes from SMM pool of type
  EfiRuntimeServicesData; FreePool hands a buffer back to SMM pool when it lies
  in SMRAM and to boot-services pool otherwise.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_MEMORY_ALLOCATION_LIB_H_
#define VOK_LIBRARY_MEMORY_ALLOCATION_LIB_H_

#include <Pi/PiSmmCis.h>

VOK_EXTERN_C_BEGIN

/**
  Allocates SMM pool of type EfiRuntimeServicesData through gSmst.

  @param[in] AllocationSize  Number of bytes.

  @return The buffer, or null when the pool refuses.
**/
VOID *EFIAPI AllocatePool(IN UINTN AllocationSize);

/**
  Allocates SMM pool as AllocatePool does and copies bytes into it.

  @param[in] AllocationSize  Number of bytes to allocate and copy.
  @param[in] Buffer          Where the bytes come from.

  @return The copy, or null when the pool refuses (nothing is read then).
**/
VOID *EFIAPI AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer);

/**
  Allocates SMM pool as AllocatePool does and clears it. The driver never
  calls it; the kit's UefiLib and UefiDevicePathLib name it.

  @param[in] AllocationSize  Number of bytes.

  @return The cleared buffer, or null when the pool refuses.
**/
VOID *EFIAPI AllocateZeroPool(IN UINTN AllocationSize);

/**
  Allocates SMM pool as AllocatePool does, copies the first bytes of the old
  buffer into it and frees the old buffer with FreePool. The driver never
  calls it; the kit's UefiDevicePathLib names it.

  @param[in] OldSize    Size of OldBuffer in bytes.
  @param[in] NewSize    Size of the new buffer in bytes; MIN(OldSize, NewSize)
                        bytes are copied.
  @param[in] OldBuffer  The buffer to replace, or null for none.

  @return The new buffer, or null when the pool refuses (OldBuffer is then
          kept as it was).
**/
VOID *EFIAPI ReallocatePool(IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL);

/**
  Gives a buffer back to the pool it came from: SMM pool when it lies in one
  of the SMRAM ranges recorded at start-up, boot-services pool otherwise.

  @param[in] Buffer  The buffer.
**/
VOID EFIAPI FreePool(IN VOID *Buffer);

/// The SMRAM ranges that FreePool consults, recorded in the constructor phase.
extern EFI_SMRAM_DESCRIPTOR *mSmramDescriptors;
extern UINTN mSmramDescriptorCount;

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_MEMORY_ALLOCATION_LIB_H_
