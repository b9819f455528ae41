/** @file
  The debug level mask that enables a debug message.
**/
#ifndef VOK_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define VOK_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/// The selected level mask; the first call selects it from CMOS.
UINT32 EFIAPI GetDebugPrintErrorLevel(VOID);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
