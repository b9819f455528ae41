/** @file
  String helpers and the processor's stop for good.
**/
#ifndef VOK_LIBRARY_BASE_LIB_H_
#define VOK_LIBRARY_BASE_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/**
  Copies a NUL-terminated ASCII string into a buffer of DestMax bytes.

  @retval EFI_SUCCESS            Source and its NUL were copied.
  @retval EFI_INVALID_PARAMETER  Destination or Source is null, or DestMax is 0.
  @retval EFI_BUFFER_TOO_SMALL   Source has DestMax or more characters.
  @retval EFI_ACCESS_DENIED      Source and Destination overlap.
**/
RETURN_STATUS EFIAPI AsciiStrCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);

/// Number of characters before the first NUL, at most MaxSize.
UINTN EFIAPI AsciiStrnLenS(IN CONST CHAR8 *String, IN UINTN MaxSize);

/// Number of characters before the NUL of a string the driver itself owns.
UINTN EFIAPI AsciiStrLen(IN CONST CHAR8 *String);

/**
  Stops start-up for good when a platform precondition is not met: spins until
  a debugger moves its index, and only then returns to the caller.
**/
VOID EFIAPI CpuDeadLoop(VOID);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_BASE_LIB_H_
