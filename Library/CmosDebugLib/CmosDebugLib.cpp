/** @file
  The driver's debug library. The level is selected once per load from a
  CMOS byte; an enabled message is packed into a debug record (its level, up
  to twelve argument values and a copy of the format) and reported as an
  EFI_DEBUG_CODE status code through the SMM status-code protocol. The text
  itself is formatted by the platform's status-code listeners, never here.

  Both cores run this file. What differs between them, how the status-code
  protocol is looked up, is InternalReportStatusCode: in
  CmosDebugLibTraditionalMm.cpp through gSmst, in CmosDebugLibStandaloneMm.cpp
  through gMmst.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "CmosDebugLibInternal.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
}

MODULE_GLOBAL BOOLEAN mDebugLevelInitialized;
MODULE_GLOBAL UINT32 mDebugPrintErrorLevel;
MODULE_GLOBAL EFI_SMM_STATUS_CODE_PROTOCOL *mStatusCodeProtocol;
MODULE_GLOBAL EFI_SMM_REPORT_STATUS_CODE mReportStatusCodeFunction;

//
// Level selection.
//

VOID EFIAPI InitDebugPrintErrorLevel(VOID) {
  // Set first, so that nothing below can select the level a second time.
  mDebugLevelInitialized = TRUE;

  // The index port is shared with every other user of the CMOS: keep what it
  // holds and put it back.
  UINT8 SavedIndex = IoRead8(CMOS_DEBUG_INDEX_PORT);
  IoWrite8(CMOS_DEBUG_INDEX_PORT, CMOS_DEBUG_SELECTOR_INDEX);
  UINT8 Selector = IoRead8(CMOS_DEBUG_DATA_PORT);
  IoWrite8(CMOS_DEBUG_INDEX_PORT, SavedIndex);

  UINT32 Level;
  switch (Selector) {
    case CMOS_DEBUG_SELECTOR_ERROR:
      Level = CMOS_DEBUG_LEVEL_ERROR;
      break;
    case CMOS_DEBUG_SELECTOR_STANDARD:
      Level = CMOS_DEBUG_LEVEL_STANDARD;
      break;
    case CMOS_DEBUG_SELECTOR_NETWORK:
      Level = CMOS_DEBUG_LEVEL_NETWORK;
      break;
    case CMOS_DEBUG_SELECTOR_EXPLICIT:
      Level = CmosRead32(CMOS_DEBUG_MASK_INDEX);
      break;
    case CMOS_DEBUG_SELECTOR_EXTENDED:
      Level = CMOS_DEBUG_LEVEL_EXTENDED;
      break;
    default:
      // 0 and every selector without a preset: nothing is enabled.
      Level = 0;
      break;
  }
  mDebugPrintErrorLevel = Level;
}

UINT32 EFIAPI CmosRead32(IN UINT8 Index) {
  UINT8 SavedIndex = IoRead8(CMOS_DEBUG_INDEX_PORT);
  UINT32 Value = 0;
  for (UINT8 Byte = 0; Byte < 4; Byte++) {
    // 8-bit index arithmetic: 0xFF + 1 is 0x00.
    IoWrite8(CMOS_DEBUG_INDEX_PORT, (UINT8)(Index + Byte));
    Value |= (UINT32)IoRead8(CMOS_DEBUG_DATA_PORT) << (8 * Byte);
  }
  IoWrite8(CMOS_DEBUG_INDEX_PORT, SavedIndex);
  return Value;
}

UINT32 EFIAPI GetDebugPrintErrorLevel(VOID) {
  if (!mDebugLevelInitialized) {
    InitDebugPrintErrorLevel();
  }
  return mDebugPrintErrorLevel;
}

VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  if (!mDebugLevelInitialized) {
    InitDebugPrintErrorLevel();
  }
  // The mask is 32 bits wide: bits 32 to 63 of ErrorLevel never enable a message.
  if ((ErrorLevel & (UINTN)mDebugPrintErrorLevel) == 0) {
    return;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  ReportDebugRecord(ErrorLevel, Format, Marker);
  VA_END(Marker);
}

//
// Record building.
//

/// Characters between '%' and the conversion character that are passed over.
STATIC BOOLEAN IsFlagWidthOrPrecision(IN CHAR8 Character) {
  return Character == ' ' || Character == '+' || Character == '-' || Character == '.' ||
         (Character >= '0' && Character <= '9');
}

VOID EFIAPI ReportDebugRecord(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST Marker) {
  // The lead-in and the record must fit the working buffer; a longer format
  // drops the message whole rather than sending a cut copy.
  UINTN Length = AsciiStrnLenS(Format, DEBUG_RECORD_FORMAT_SIZE);
  if (Length > DEBUG_RECORD_MAX_FORMAT_LENGTH) {
    return;
  }

  DEBUG_RECORD_BUFFER Buffer;
  Buffer.LeadIn = 0;
  Buffer.ErrorLevel = (UINT32)ErrorLevel;
  // Slots the format does not fill, and the upper halves of 32-bit values,
  // carry no meaning; they are cleared so that no stack contents leave SMM.
  for (UINTN Slot = 0; Slot < DEBUG_RECORD_SLOT_COUNT; Slot++) {
    Buffer.Slots[Slot] = 0;
  }
  // Cannot fail: Format is not null, fits the region (checked above), and
  // the region is this function's own.
  AsciiStrCpyS(Buffer.Format, DEBUG_RECORD_FORMAT_SIZE, Format);

  UINTN NextSlot = 0;
  UINTN Position = 0;
  while (Position < Length) {
    if (Format[Position++] != '%') {
      continue;
    }
    BOOLEAN Is64Bit = FALSE;
    CHAR8 Conversion = '\0';
    while (Position < Length) {
      CHAR8 Character = Format[Position++];
      if (IsFlagWidthOrPrecision(Character)) {
        continue;
      }
      if (Character == 'l' || Character == 'L') {
        Is64Bit = TRUE;
        continue;
      }
      if (Character == '*') {
        if (NextSlot == DEBUG_RECORD_SLOT_COUNT) {
          return;
        }
        Buffer.Slots[NextSlot++] = VA_ARG(Marker, UINT64);
        continue;
      }
      Conversion = Character;
      break;
    }
    // At the NUL the conversion ends without a conversion character, and the
    // outer loop ends with it.

    BOOLEAN Packs;
    BOOLEAN Packs64Bit = TRUE;
    switch (Conversion) {
      case 'X':
      case 'x':
      case 'd':
      case 'u':
        Packs = TRUE;
        Packs64Bit = Is64Bit;
        break;
      case 'p':
      case 's':
      case 'S':
      case 'a':
      case 'g':
      case 't':
      case 'c':
      case 'r':
        Packs = TRUE;
        break;
      default:
        // '%' itself, '#', ',' and every other character pack nothing.
        Packs = FALSE;
        break;
    }
    if (!Packs) {
      continue;
    }
    if (NextSlot == DEBUG_RECORD_SLOT_COUNT) {
      return;
    }
    if (Packs64Bit) {
      Buffer.Slots[NextSlot++] = VA_ARG(Marker, UINT64);
    } else {
      Buffer.Slots[NextSlot++] = VA_ARG(Marker, UINT32);
    }
  }

  // The record starts at ErrorLevel; the lead-in is not sent. A delivery
  // failure has nowhere to go: the message is lost.
  ReportStatusCodeEx(EFI_DEBUG_CODE, DEBUG_STATUS_CODE_VALUE, 0, &gEfiCallerIdGuid,
                     &gEfiStatusCodeDataTypeDebugGuid, &Buffer.ErrorLevel, DEBUG_RECORD_FIXED_SIZE + Length);
}

//
// Delivery.
//

#define STATUS_CODE_DATA_HEADER_SIZE ((UINT16)sizeof(EFI_STATUS_CODE_DATA))
/// The largest extended data whose length the header's 16-bit Size can hold.
#define STATUS_CODE_DATA_MAX_SIZE 0xFFFFu

EFI_STATUS EFIAPI ReportStatusCodeEx(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                     IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                     IN CONST EFI_GUID *ExtendedDataGuid,
                                     IN CONST VOID *ExtendedData OPTIONAL, IN UINTN ExtendedDataSize) {
  // Size is 16 bits wide; a longer payload would be announced cut short.
  if (ExtendedDataSize > STATUS_CODE_DATA_MAX_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS_CODE_DATA *Data =
      (EFI_STATUS_CODE_DATA *)AllocatePool(STATUS_CODE_DATA_HEADER_SIZE + ExtendedDataSize);
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Data->HeaderSize = STATUS_CODE_DATA_HEADER_SIZE;
  Data->Size = (UINT16)ExtendedDataSize;
  CopyMem(&Data->Type, ExtendedDataGuid, sizeof(EFI_GUID));
  if (ExtendedData != NULL && ExtendedDataSize != 0) {
    CopyMem((UINT8 *)Data + STATUS_CODE_DATA_HEADER_SIZE, ExtendedData, ExtendedDataSize);
  }

  EFI_STATUS Status = InternalReportStatusCode(Type, Value, Instance, CallerId, Data);
  FreePool(Data);
  return Status;
}
