/** @file
  Memory fill, copy and GUID comparison.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Library/BaseMemoryLib.h>

VOID *EFIAPI ZeroMem(OUT VOID *Buffer, IN UINTN Length) {
  volatile UINT8 *Destination = (volatile UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = 0;
  }
  return Buffer;
}

VOID *EFIAPI CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  volatile UINT8 *Destination = (volatile UINT8 *)DestinationBuffer;
  CONST volatile UINT8 *Source = (CONST volatile UINT8 *)SourceBuffer;
  if (Destination == Source || Length == 0) {
    return DestinationBuffer;
  }
  // Copy backwards when the destination starts inside the source, so an
  // overlapping copy reads every byte before it is overwritten.
  if (Destination > Source && Destination < Source + Length) {
    for (UINTN Index = Length; Index > 0; Index--) {
      Destination[Index - 1] = Source[Index - 1];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  }
  return DestinationBuffer;
}

BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2) {
  CONST UINT8 *Left = (CONST UINT8 *)Guid1;
  CONST UINT8 *Right = (CONST UINT8 *)Guid2;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}
