/** @file
  Bounded ASCII string length and copy.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Library/BaseLib.h>

// The bound is tested before the byte is read, so String[MaxSize] is never touched.
UINTN EFIAPI AsciiStrnLenS(IN CONST CHAR8 *String, IN UINTN MaxSize) {
  if (String == NULL) {
    return 0;
  }
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

UINTN EFIAPI AsciiStrLen(IN CONST CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

RETURN_STATUS EFIAPI AsciiStrCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) {
  if (Destination == NULL || Source == NULL || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Bounding the scan by DestMax still detects a string that is too long: with DestMax 4, "abc"
  // gives 3 and fits with its NUL, while "abcd" gives 4 and is refused.
  UINTN SourceLength = AsciiStrnLenS(Source, DestMax);
  if (SourceLength >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The copy touches SourceLength + 1 bytes of each side; refuse any overlap.
  UINTN Left = (UINTN)Destination;
  UINTN Right = (UINTN)Source;
  // Each subtraction runs only in the order that cannot wrap. With SourceLength 3, a distance of 3
  // overlaps and 4 does not.
  if ((Left <= Right && Right - Left <= SourceLength) || (Right < Left && Left - Right <= SourceLength)) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index <= SourceLength; Index++) {
    Destination[Index] = Source[Index];
  }
  return EFI_SUCCESS;
}
