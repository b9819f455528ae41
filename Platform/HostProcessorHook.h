/** @file
  The host build's processor operations. The PE32+ image stops with a dead
  loop and reaches CMOS with the processor's own in and out instructions; the
  host-linked driver hands the same three operations to a hook that the host
  program installs (the simulated platform ends the guarded call and serves
  the ports from its CMOS device). Host build only.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_HOST_PROCESSOR_HOOK_H_
#define VOK_HOST_PROCESSOR_HOOK_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/// What the host program does for the three operations.
typedef struct {
  /// Ends the current call into driver code; returns only when there is none.
  VOID (*DeadLoop)(VOID);
  UINT8 (*IoRead8)(UINTN Port);
  VOID (*IoWrite8)(UINTN Port, UINT8 Value);
} VOK_HOST_PROCESSOR_HOOK;

/**
  Routes CpuDeadLoop, IoRead8 and IoWrite8 of the host-linked driver to Hook.
  Until a hook is installed (or after a NULL one), each of them traps.

  @param[in] Hook  The hook, which must outlive every call, or NULL.
**/
VOID VokSetHostProcessorHook(IN CONST VOK_HOST_PROCESSOR_HOOK *Hook);

VOK_EXTERN_C_END

#endif  // VOK_HOST_PROCESSOR_HOOK_H_
