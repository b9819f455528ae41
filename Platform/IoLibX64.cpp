/** @file
  8-bit port I/O with the processor's own in and out instructions.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Library/IoLib.h>

UINT8 EFIAPI IoRead8(IN UINTN Port) {
  UINT8 Data;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Data) : "d"((UINT16)Port));
  return Data;
}

UINT8 EFIAPI IoWrite8(IN UINTN Port, IN UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "d"((UINT16)Port));
  return Value;
}
