/** @file
  Debug messages. A caller tests its level against GetDebugPrintErrorLevel()
  (Library/DebugPrintErrorLevelLib.h) before it calls DebugPrint, which tests
  again.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_DEBUG_LIB_H_
#define VOK_LIBRARY_DEBUG_LIB_H_

#include <Base.h>

#define DEBUG_INIT 0x00000001
#define DEBUG_WARN 0x00000002
#define DEBUG_LOAD 0x00000004
#define DEBUG_FS 0x00000008
#define DEBUG_POOL 0x00000010
#define DEBUG_PAGE 0x00000020
#define DEBUG_INFO 0x00000040
#define DEBUG_DISPATCH 0x00000080
#define DEBUG_VARIABLE 0x00000100
#define DEBUG_BM 0x00000400
#define DEBUG_BLKIO 0x00001000
#define DEBUG_NET 0x00004000
#define DEBUG_UNDI 0x00010000
#define DEBUG_LOADFILE 0x00020000
#define DEBUG_EVENT 0x00080000
#define DEBUG_GCD 0x00100000
#define DEBUG_CACHE 0x00200000
#define DEBUG_VERBOSE 0x00400000
#define DEBUG_ERROR 0x80000000

VOK_EXTERN_C_BEGIN

/**
  Reports a debug message when ErrorLevel shares a bit with the selected
  level: the message is packed into a debug record and reported as a debug
  status code; the text itself is never formatted here.

  @param[in] ErrorLevel  The message's level bit mask (DEBUG_ERROR, ...).
  @param[in] Format      The NUL-terminated ASCII format: "%a" an ASCII
                         string, "%r" an EFI_STATUS, ...
  @param[in] ...         The values of the format's conversions.
**/
VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_DEBUG_LIB_H_
