/** @file
  Placeholder debug library: every message is dropped. The CMOS-selected
  level and status-code delivery replace it.
**/
#include "../../Include/Library/DebugLib.h"

UINT32 EFIAPI GetDebugPrintErrorLevel(VOID) { return 0; }

VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  (VOID) ErrorLevel;
  (VOID) Format;
}
