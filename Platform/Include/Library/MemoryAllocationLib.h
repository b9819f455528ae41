/** @file
  SMM pool allocation. Every buffer comes from SMM pool of type
  EfiRuntimeServicesData; FreePool hands a buffer back to SMM pool when it lies
  in SMRAM and to boot-services pool otherwise.
**/
#ifndef VOK_LIBRARY_MEMORY_ALLOCATION_LIB_H_
#define VOK_LIBRARY_MEMORY_ALLOCATION_LIB_H_

#include <Pi/PiSmmCis.h>

VOK_EXTERN_C_BEGIN

/// Allocates AllocationSize bytes of SMM pool; null when the pool refuses.
VOID *EFIAPI AllocatePool(IN UINTN AllocationSize);

/// AllocatePool, then AllocationSize bytes copied from Buffer; null when the pool refuses.
VOID *EFIAPI AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer);

/// Gives a buffer back to the pool it came from, chosen by the SMRAM ranges.
VOID EFIAPI FreePool(IN VOID *Buffer);

/// The SMRAM ranges that FreePool consults, recorded in the constructor phase.
extern EFI_SMRAM_DESCRIPTOR *mSmramDescriptors;
extern UINTN mSmramDescriptorCount;

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_MEMORY_ALLOCATION_LIB_H_
