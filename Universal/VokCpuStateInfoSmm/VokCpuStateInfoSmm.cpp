/** @file
  The CPU data protocol, which both cores run: the processor table, the
  protocol instance and its member. The module entries are the cores' own:
  VokCpuStateInfoTraditionalMm.cpp and VokCpuStateInfoStandaloneMm.cpp.

  The caller's SNMP variable-data record is untrusted input: byte 1 (the
  processor number) is checked against the table before anything is written,
  and only bytes 35 to 58 and the size are written here.

  WriteCpuStateValues is the handler's logic; GetCpuSnmpVariableData is the
  shim around it that checks the arguments, selects the record and adds the
  strings.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
}
#include <Library/VokRekMsgLib.h>
#include "VokCpuStateInfoSmm.h"

MODULE_GLOBAL CPU_STATE_RECORD *mCpuStateRecords;
MODULE_GLOBAL UINT8 mCpuStateRecordCount;

/// The one instance of the protocol; its member is set at build time.
EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL mCpuStateInfoProtocol = {GetCpuSnmpVariableData};

/// Offsets of the six values in the SNMP variable-data record.
#define SNMP_TYPE197_BYTE8_OFFSET 35
#define SNMP_CURRENT_SPEED_OFFSET 39
#define SNMP_STEPPING_OFFSET 43
#define SNMP_FIXED_VALUE_OFFSET 47
#define SNMP_EXTERNAL_CLOCK_OFFSET 51
#define SNMP_PROCESSOR_NUMBER_OFFSET 55
#define SNMP_VALUES_END 59

#define SNMP_CODE_FAMILY_NAME 18
#define SNMP_CODE_EMPTY 19

STATIC CHAR8 mEmptyString[] = "";

/// Stores Value little-endian at an offset with no alignment.
STATIC VOID WriteUnaligned32LittleEndian(OUT UINT8 *Destination, IN UINT32 Value) {
  Destination[0] = (UINT8)Value;
  Destination[1] = (UINT8)(Value >> 8);
  Destination[2] = (UINT8)(Value >> 16);
  Destination[3] = (UINT8)(Value >> 24);
}

// Inlined into the handler, which saves a call there; the image keeps no
// other copy, as nothing else in it calls this.
__attribute__((always_inline)) VOID WriteCpuStateValues(IN CONST CPU_STATE_RECORD *Record,
                                                        OUT UINT8 *Buffer) {
  WriteUnaligned32LittleEndian(Buffer + SNMP_TYPE197_BYTE8_OFFSET, Record->Type197Byte8);
  WriteUnaligned32LittleEndian(Buffer + SNMP_CURRENT_SPEED_OFFSET, Record->CurrentSpeed);
  WriteUnaligned32LittleEndian(Buffer + SNMP_STEPPING_OFFSET, Record->Stepping);
  WriteUnaligned32LittleEndian(Buffer + SNMP_FIXED_VALUE_OFFSET, Record->FixedValue);
  WriteUnaligned32LittleEndian(Buffer + SNMP_EXTERNAL_CLOCK_OFFSET, Record->ExternalClock);
  WriteUnaligned32LittleEndian(Buffer + SNMP_PROCESSOR_NUMBER_OFFSET, Record->ProcessorNumber);
}

EFI_STATUS EFIAPI GetCpuSnmpVariableData(IN EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *This, IN OUT UINT8 *Buffer,
                                         OUT UINT16 *Size) {
  (VOID) This;
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 ProcessorNumber = Buffer[1];
  if (ProcessorNumber == 0 || ProcessorNumber > mCpuStateRecordCount) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  CONST CPU_STATE_RECORD *Record = &mCpuStateRecords[ProcessorNumber - 1];
  WriteCpuStateValues(Record, Buffer);
  *Size = SNMP_VALUES_END;

  // The string additions may fail (no data-extract protocol, a full record);
  // the values are written either way, so the call still succeeds.
  VokRekMsgAddString(Buffer, Size, SNMP_CODE_FAMILY_NAME,
                     Record->FamilyName != NULL ? Record->FamilyName : mEmptyString);
  VokRekMsgAddString(Buffer, Size, SNMP_CODE_EMPTY, mEmptyString);
  return EFI_SUCCESS;
}
