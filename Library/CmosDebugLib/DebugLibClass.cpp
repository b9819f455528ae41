/** @file
  The members of the kit's DebugLib and DebugPrintErrorLevelLib classes that
  the driver itself never calls, for the kit's own library instances that are
  linked into the module (their ASSERT and DEBUG macros). Only the kit build
  compiles this file; PcdDebugPropertyMask of the platform's DSC decides what
  they do, as for any of the kit's DebugLib instances.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "CmosDebugLibInternal.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>
}

/// TRUE when PcdDebugPropertyMask has Property set.
STATIC BOOLEAN DebugPropertyEnabled(IN UINT8 Property) {
  return (PcdGet8(PcdDebugPropertyMask) & Property) != 0;
}

VOID EFIAPI DebugVPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST VaListMarker) {
  if ((ErrorLevel & (UINTN)GetDebugPrintErrorLevel()) == 0) {
    return;
  }
  ReportDebugRecord(ErrorLevel, Format, VaListMarker);
}

VOID EFIAPI DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  DebugPrint(DEBUG_ERROR, "ASSERT %a(%d): %a\n", FileName, LineNumber, Description);
  if (DebugPropertyEnabled(DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED)) {
    CpuBreakpoint();
  } else if (DebugPropertyEnabled(DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED)) {
    CpuDeadLoop();
  }
}

VOID *EFIAPI DebugClearMemory(OUT VOID *Buffer, IN UINTN Length) {
  return SetMem(Buffer, Length, PcdGet8(PcdDebugClearMemoryValue));
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) {
  return DebugPropertyEnabled(DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED);
}

BOOLEAN EFIAPI DebugPrintEnabled(VOID) {
  return DebugPropertyEnabled(DEBUG_PROPERTY_DEBUG_PRINT_ENABLED);
}

BOOLEAN EFIAPI DebugCodeEnabled(VOID) {
  return DebugPropertyEnabled(DEBUG_PROPERTY_DEBUG_CODE_ENABLED);
}

BOOLEAN EFIAPI DebugClearMemoryEnabled(VOID) {
  return DebugPropertyEnabled(DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED);
}

BOOLEAN EFIAPI DebugPrintLevelEnabled(IN CONST UINTN ErrorLevel) {
  return (ErrorLevel & (UINTN)GetDebugPrintErrorLevel()) != 0;
}

BOOLEAN EFIAPI SetDebugPrintErrorLevel(IN UINT32 ErrorLevel) {
  // The level is chosen by CMOS once per load and then fixed for the life of
  // the driver.
  (VOID) ErrorLevel;
  return FALSE;
}
