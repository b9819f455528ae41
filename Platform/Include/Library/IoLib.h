/** @file
  8-bit x86 port I/O.
**/
#ifndef VOK_LIBRARY_IO_LIB_H_
#define VOK_LIBRARY_IO_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

UINT8 EFIAPI IoRead8(IN UINTN Port);
UINT8 EFIAPI IoWrite8(IN UINTN Port, IN UINT8 Value);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_IO_LIB_H_
