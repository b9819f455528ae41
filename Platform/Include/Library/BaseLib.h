/** @file
  String helpers and the processor's stop for good.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_BASE_LIB_H_
#define VOK_LIBRARY_BASE_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/**
  Copies a NUL-terminated ASCII string into a buffer of DestMax bytes.

  @param[out] Destination  The buffer that receives the copy and its NUL.
  @param[in]  DestMax      Size of Destination in bytes.
  @param[in]  Source       The NUL-terminated ASCII string to copy.

  @retval EFI_SUCCESS            Source and its NUL were copied.
  @retval EFI_INVALID_PARAMETER  Destination or Source is null, or DestMax is 0.
  @retval EFI_BUFFER_TOO_SMALL   Source has DestMax or more characters.
  @retval EFI_ACCESS_DENIED      Source and Destination overlap.
**/
RETURN_STATUS EFIAPI AsciiStrCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);

/**
  Measures a NUL-terminated ASCII string, reading at most MaxSize bytes.

  @param[in] String   The string, or null.
  @param[in] MaxSize  The most bytes that may be read.

  @return The number of characters before the first NUL; MaxSize when none of
          the first MaxSize bytes is a NUL; 0 when String is null.
**/
UINTN EFIAPI AsciiStrnLenS(IN CONST CHAR8 *String, IN UINTN MaxSize);

/**
  Measures a NUL-terminated ASCII string that the driver itself owns.

  @param[in] String  The string; not null.

  @return The number of characters before its NUL.
**/
UINTN EFIAPI AsciiStrLen(IN CONST CHAR8 *String);

/**
  Stops start-up for good when a platform precondition is not met: spins until
  a debugger moves its index, and only then returns to the caller.
**/
VOID EFIAPI CpuDeadLoop(VOID);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_BASE_LIB_H_
