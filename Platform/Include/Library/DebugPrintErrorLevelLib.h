/** @file
  The debug level mask that enables a debug message.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define VOK_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/**
  Gives the level mask that enables debug messages. The first call of the
  load selects it from CMOS byte 0xC0 (and 0xC4 to 0xC7 for an explicit
  mask); it stays fixed afterwards.

  @return The selected level mask; 0 enables no message.
**/
UINT32 EFIAPI GetDebugPrintErrorLevel(VOID);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
