/** @file
  The stop for good of the PE32+ image: spins until a debugger moves the
  index, as firmware dead loops do, and then returns to the caller.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Library/BaseLib.h>

VOID EFIAPI CpuDeadLoop(VOID) {
  // Volatile, and the function may return, so that every pass reads the index
  // again and a debugger that writes it ends the loop.
  volatile UINTN Index = 0;
  while (Index == 0) {
    __asm__ __volatile__("pause");
  }
}
