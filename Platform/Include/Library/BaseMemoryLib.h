/** @file
  Memory fill and copy.
**/
#ifndef VOK_LIBRARY_BASE_MEMORY_LIB_H_
#define VOK_LIBRARY_BASE_MEMORY_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/// Fills Length bytes with zero; returns Buffer.
VOID *EFIAPI ZeroMem(OUT VOID *Buffer, IN UINTN Length);

/// Copies Length bytes; the buffers may overlap. Returns DestinationBuffer.
VOID *EFIAPI CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);

/// TRUE when both GUIDs hold the same 16 bytes.
BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_BASE_MEMORY_LIB_H_
