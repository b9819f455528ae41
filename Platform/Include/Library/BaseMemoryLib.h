/** @file
  Memory fill and copy.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_BASE_MEMORY_LIB_H_
#define VOK_LIBRARY_BASE_MEMORY_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/**
  Fills a buffer with zero.

  @param[out] Buffer  The buffer.
  @param[in]  Length  Number of bytes to fill.

  @return Buffer.
**/
VOID *EFIAPI ZeroMem(OUT VOID *Buffer, IN UINTN Length);

/**
  Copies bytes from one buffer to another; the two may overlap.

  @param[out] DestinationBuffer  Where the bytes go.
  @param[in]  SourceBuffer       Where they come from.
  @param[in]  Length             Number of bytes to copy.

  @return DestinationBuffer.
**/
VOID *EFIAPI CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);

/**
  Compares two GUIDs.

  @param[in] Guid1  One GUID.
  @param[in] Guid2  The other.

  @retval TRUE   Both hold the same 16 bytes.
  @retval FALSE  They differ in at least one byte.
**/
BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_BASE_MEMORY_LIB_H_
