/** @file
  memcpy, memset and memmove for the PE32+ image, which links no C library:
  the compiler emits calls to them for structure copies and zero
  initialisation even in a freestanding build.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Base.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  volatile UINT8 *To = (volatile UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, UINTN Length) {
  volatile UINT8 *To = (volatile UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (To > From && To < From + Length) {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}

void *memset(void *Destination, int Value, UINTN Length) {
  volatile UINT8 *To = (volatile UINT8 *)Destination;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = (UINT8)Value;
  }
  return Destination;
}

}  // extern "C"
