/** @file
  The stop for good of the PE32+ image: spins until a debugger moves the
  index, as firmware dead loops do.
**/
#include "../Include/Library/BaseLib.h"

VOID EFIAPI CpuDeadLoop(VOID) {
  volatile UINTN Index = 0;
  while (Index == 0) {
    __asm__ __volatile__("pause");
  }
  __builtin_unreachable();
}
