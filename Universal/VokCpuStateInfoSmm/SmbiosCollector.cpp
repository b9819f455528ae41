/** @file
  The SMBIOS collector: fills the processor table from the structure table
  that the platform published in the configuration table.

  WalkSmbiosStructureTable is the collector's logic: it reads a byte view of
  the table into records and touches neither a global nor the pool.
  FillSnmpVariableData is the shim around it in traditional SMM: it looks the
  table up, walks it and copies the records, with their family names in SMM
  pool, into the processor table. CollectSmbiosStructureTable does the same
  for the Standalone MM driver, on the copy of the table that the SMBIOS
  hand-off brought into MMRAM.

  The SMBIOS tables are untrusted input. Every read goes through a reader that
  knows where the table ends: a structure whose header, formatted area or
  string set does not end inside the table ends the walk just before it, and
  a field that does not lie within a structure's Length reads as 0. The
  collector never reads a byte outside the table it was given, and never
  writes outside the two records of the processor table.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
extern "C" {
#include <Guid/SmBios.h>
#include <IndustryStandard/SmBios.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>
}
#include <IndustryStandard/VokSmBios.h>
#include "VokCpuStateInfoSmm.h"

// Fields of the entry points.
#define SMBIOS3_TABLE_MAXIMUM_SIZE_OFFSET 0x0C
#define SMBIOS3_TABLE_ADDRESS_OFFSET 0x10
#define SMBIOS2_TABLE_LENGTH_OFFSET 0x16
#define SMBIOS2_TABLE_ADDRESS_OFFSET 0x18

// Fields of the structures.
#define SMBIOS_HEADER_SIZE 4
#define SMBIOS_TYPE_OFFSET 0x00
#define SMBIOS_LENGTH_OFFSET 0x01
#define SMBIOS_HANDLE_OFFSET 0x02
#define TYPE4_PROCESSOR_FAMILY_OFFSET 0x06
#define TYPE4_PROCESSOR_ID_OFFSET 0x08
#define TYPE4_EXTERNAL_CLOCK_OFFSET 0x12
#define TYPE4_CURRENT_SPEED_OFFSET 0x16
#define TYPE4_PROCESSOR_FAMILY2_OFFSET 0x28
#define TYPE197_HANDLE_OFFSET 0x04
#define TYPE197_BYTE8_OFFSET 0x08
#define TYPE197_PROCESSOR_NUMBER_OFFSET 0x09

#define TYPE4_FIXED_VALUE 4
#define STEPPING_MASK 0xF
#define MAX_STRING_COUNT 0xFFFF

/// One structure of the table, located and bounded.
typedef struct {
  UINTN Offset;  ///< Of its header, from the table start.
  UINT8 Type;
  UINT8 Length;
  UINTN Next;  ///< Offset of the byte after its string set.
} SMBIOS_STRUCTURE_VIEW;

/// Little-endian value of Width bytes at Offset; the caller has bounded it.
STATIC UINT64 ReadLittleEndian(IN CONST UINT8 *Bytes, IN UINTN Width) {
  UINT64 Value = 0;
  for (UINTN Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

/**
  Reads a field of Width bytes at FieldOffset of a structure. A field that does
  not lie wholly within the structure's formatted area reads as 0.
**/
STATIC UINT64 ReadField(IN CONST SMBIOS_TABLE_VIEW *Table, IN CONST SMBIOS_STRUCTURE_VIEW *Structure,
                        IN UINTN FieldOffset, IN UINTN Width) {
  if (FieldOffset > Structure->Length || Width > (UINTN)Structure->Length - FieldOffset) {
    return 0;
  }
  // The formatted area lies in the table (LocateStructure checked it).
  return ReadLittleEndian(Table->Start + Structure->Offset + FieldOffset, Width);
}

/**
  Moves past the string set that starts at Offset, as the walk does: to the
  next NUL, one byte past it, and on while another string starts there.

  @return The offset of the byte after the set, or 0 when the set does not end
          inside the table or holds 0xFFFF strings.
**/
STATIC UINTN SkipStringSet(IN CONST SMBIOS_TABLE_VIEW *Table, IN UINTN Offset) {
  CONST UINT8 *Bytes = Table->Start;
  UINTN Size = Table->Size;
  UINTN Cursor = Offset;
  UINTN StringCount = 1;
  for (;;) {
    while (Cursor < Size && Bytes[Cursor] != 0) {
      Cursor++;
    }
    // Cursor is on a NUL or at the end (Cursor <= Size); the byte after the
    // NUL must lie in the table too.
    if (Size - Cursor < 2) {
      return 0;
    }
    if (Bytes[Cursor + 1] == 0) {
      return Cursor + 2;
    }
    Cursor++;
    StringCount++;
    if (StringCount >= MAX_STRING_COUNT) {
      return 0;
    }
  }
}

/**
  Locates the structure at Offset. Its header and formatted area must lie in
  the table, and its string set must end there.

  @retval TRUE   Structure describes it.
  @retval FALSE  It does not end inside the table; Structure is unchanged.
**/
STATIC BOOLEAN LocateStructure(IN CONST SMBIOS_TABLE_VIEW *Table, IN UINTN Offset,
                               OUT SMBIOS_STRUCTURE_VIEW *Structure) {
  if (Offset > Table->Size || SMBIOS_HEADER_SIZE > Table->Size - Offset) {
    return FALSE;
  }
  UINT8 Length = Table->Start[Offset + SMBIOS_LENGTH_OFFSET];
  if (Length > Table->Size - Offset) {
    return FALSE;
  }
  UINTN Next = SkipStringSet(Table, Offset + Length);
  if (Next == 0) {
    return FALSE;
  }
  Structure->Offset = Offset;
  Structure->Type = Table->Start[Offset + SMBIOS_TYPE_OFFSET];
  Structure->Length = Length;
  Structure->Next = Next;
  return TRUE;
}

/// A record that no Type 4 structure filled: all zero, its padding too.
STATIC CONST CPU_STATE_RECORD mEmptyRecord = {};

/// Fills the record at Index from a Type 4 structure; the name is not copied.
STATIC VOID FillRecord(IN CONST SMBIOS_TABLE_VIEW *Table, IN CONST SMBIOS_STRUCTURE_VIEW *Structure,
                       OUT CPU_STATE_RECORD *Record, OUT CONST UINT8 **FamilyName, IN UINTN Index) {
  Record->Handle = (UINT16)ReadField(Table, Structure, SMBIOS_HANDLE_OFFSET, 2);
  Record->CurrentSpeed = (UINT32)ReadField(Table, Structure, TYPE4_CURRENT_SPEED_OFFSET, 2);
  Record->Stepping = (UINT32)ReadField(Table, Structure, TYPE4_PROCESSOR_ID_OFFSET, 4) & STEPPING_MASK;
  Record->FixedValue = TYPE4_FIXED_VALUE;
  Record->ExternalClock = (UINT32)ReadField(Table, Structure, TYPE4_EXTERNAL_CLOCK_OFFSET, 2);
  Record->ProcessorNumber = (UINT32)Index + 1;

  UINT8 Family = (UINT8)ReadField(Table, Structure, TYPE4_PROCESSOR_FAMILY_OFFSET, 1);
  UINT16 Family2 = (UINT16)ReadField(Table, Structure, TYPE4_PROCESSOR_FAMILY2_OFFSET, 2);
  *FamilyName = LookUpCpuFamilyName(Family, Family2);
}

/// Amends every one of Count records whose handle a type-197 structure names.
STATIC VOID AmendRecords(IN CONST SMBIOS_TABLE_VIEW *Table, IN CONST SMBIOS_STRUCTURE_VIEW *Structure,
                         IN OUT CPU_STATE_RECORD *Records, IN UINTN Count) {
  UINT16 Handle = (UINT16)ReadField(Table, Structure, TYPE197_HANDLE_OFFSET, 2);
  UINT32 Byte8 = (UINT32)ReadField(Table, Structure, TYPE197_BYTE8_OFFSET, 1);
  UINT32 ProcessorNumber = (UINT32)ReadField(Table, Structure, TYPE197_PROCESSOR_NUMBER_OFFSET, 1);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Records[Index].Handle == Handle) {
      Records[Index].ProcessorNumber = ProcessorNumber;
      Records[Index].Type197Byte8 = Byte8;
    }
  }
}

/**
  TRUE when the measuring of a 3.0 table can size the structure at Offset:
  its header and formatted area lie in the table and its string set ends
  there, however many strings it holds.
**/
STATIC BOOLEAN MeasuringSizes(IN CONST SMBIOS_TABLE_VIEW *Table, IN UINTN Offset) {
  if (Offset > Table->Size || SMBIOS_HEADER_SIZE > Table->Size - Offset) {
    return FALSE;
  }
  UINT8 Length = Table->Start[Offset + SMBIOS_LENGTH_OFFSET];
  if (Length > Table->Size - Offset) {
    return FALSE;
  }
  for (UINTN Cursor = Offset + Length; Cursor + 1 < Table->Size; Cursor++) {
    if (Table->Start[Cursor] == 0 && Table->Start[Cursor + 1] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

/*
  An SMBIOS 3.0 table is measured before it is walked: its length ends right
  after the first End-of-Table structure, just before the first structure
  that cannot be sized inside TableMaximumSize, or at the first structure
  boundary that is not below it. Measuring and walking find the same
  structure ends (a string set closes at the first two consecutive NULs at or
  after the end of the formatted area), so one pass over TableMaximumSize
  bytes that stops after the End-of-Table structure serves both. The
  measuring's own limit, a string of 0xFFFFFFFF bytes, cannot occur within a
  32-bit TableMaximumSize; a structure of 0xFFFF strings ends the walk either
  way.

  One case needs care: a structure of Length 0 or 1 can end before its own
  4-byte header does. It lies in the measured length only when the measuring
  goes on past it, that is when it can size the structure that follows,
  which ends at least 4 bytes after the short one's start.
*/
VOID WalkSmbiosStructureTable(IN CONST SMBIOS_TABLE_VIEW *Table, IN BOOLEAN Measured,
                              OUT CPU_STATE_RECORD *Records, OUT CONST UINT8 **FamilyNames, IN UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Records[Index] = mEmptyRecord;
    FamilyNames[Index] = NULL;
  }
  UINTN Offset = 0;
  UINTN RecordIndex = 0;
  while (Offset < Table->Size) {
    SMBIOS_STRUCTURE_VIEW Structure;
    if (!LocateStructure(Table, Offset, &Structure)) {
      return;
    }
    if (Measured) {
      if (Structure.Type == SMBIOS_TYPE_END_OF_TABLE) {
        return;
      }
      if (Structure.Next - Structure.Offset < SMBIOS_HEADER_SIZE && !MeasuringSizes(Table, Structure.Next)) {
        return;
      }
    }
    if (Structure.Type == SMBIOS_TYPE_PROCESSOR_INFORMATION) {
      if (RecordIndex < Count) {
        FillRecord(Table, &Structure, &Records[RecordIndex], &FamilyNames[RecordIndex], RecordIndex);
        RecordIndex++;
      }
    } else if (Structure.Type == SMBIOS_TYPE_VOK_OEM_PROCESSOR) {
      AmendRecords(Table, &Structure, Records, Count);
    }
    Offset = Structure.Next;
  }
}

/// Bounds a table at Address of Size bytes so that Address + Size cannot wrap.
STATIC UINTN BoundTableSize(IN UINT64 Address, IN UINT64 Size) {
  UINT64 Room = ~Address;
  return (UINTN)(Size > Room ? Room : Size);
}

/**
  Walks the Size bytes of the table at Address into the processor table: the
  records' values, and for each record whose family has a name its own copy
  in SMM pool. A copy that cannot be allocated leaves that name null; the
  record is filled all the same.
**/
// Folded into the shim of each core.
__attribute__((always_inline)) STATIC inline VOID CollectRecords(IN UINT64 Address, IN UINT64 Size,
                                                                 IN BOOLEAN Measured) {
  SMBIOS_TABLE_VIEW Table = {(CONST UINT8 *)(UINTN)Address, BoundTableSize(Address, Size)};
  CONST UINT8 *Names[VOK_CPU_STATE_RECORD_COUNT];
  UINTN Count =
      mCpuStateRecordCount < VOK_CPU_STATE_RECORD_COUNT ? mCpuStateRecordCount : VOK_CPU_STATE_RECORD_COUNT;
  WalkSmbiosStructureTable(&Table, Measured, mCpuStateRecords, Names, Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Names[Index] != NULL) {
      // The copy is decoded straight into its pool block.
      CHAR8 *Copy = (CHAR8 *)AllocatePool(CpuFamilyNameLength(Names[Index]) + 1);
      if (Copy != NULL) {
        DecodeCpuFamilyName(Names[Index], Copy);
      }
      mCpuStateRecords[Index].FamilyName = Copy;
    }
  }
}

// Each core's shim: the traditional driver finds the table in the system
// table's configuration table, which a Standalone MM driver does not have; the
// standalone driver's module (VOK_MM_STANDALONE) collects the copy that the
// SMBIOS hand-off brought.
#if !defined(VOK_MM_STANDALONE)
EFI_STATUS EFIAPI FillSnmpVariableData(VOID) {
  VOID *EntryPoint = NULL;
  UINT64 Address;
  UINT64 Size;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiSmbios3TableGuid, &EntryPoint);
  BOOLEAN Measured = !EFI_ERROR(Status) && EntryPoint != NULL;
  if (Measured) {
    CONST UINT8 *Entry = (CONST UINT8 *)EntryPoint;
    Address = ReadLittleEndian(Entry + SMBIOS3_TABLE_ADDRESS_OFFSET, 8);
    Size = ReadLittleEndian(Entry + SMBIOS3_TABLE_MAXIMUM_SIZE_OFFSET, 4);
  } else {
    Status = EfiGetSystemConfigurationTable(&gEfiSmbiosTableGuid, &EntryPoint);
    // An entry whose pointer is null gives no table to read: it fails the
    // load like a missing entry, rather than publishing a table that was
    // never read.
    if (!EFI_ERROR(Status) && EntryPoint == NULL) {
      Status = EFI_NOT_FOUND;
    }
    if (EFI_ERROR(Status)) {
      if ((GetDebugPrintErrorLevel() & DEBUG_ERROR) != 0) {
        DebugPrint(DEBUG_ERROR, "%a: Get System Configuration table returns %r", "FillSnmpVariableData",
                   Status);
      }
      return Status;
    }
    CONST UINT8 *Entry = (CONST UINT8 *)EntryPoint;
    Address = ReadLittleEndian(Entry + SMBIOS2_TABLE_ADDRESS_OFFSET, 4);
    Size = ReadLittleEndian(Entry + SMBIOS2_TABLE_LENGTH_OFFSET, 2);
  }
  CollectRecords(Address, Size, Measured);
  return EFI_SUCCESS;
}
#else
VOID EFIAPI CollectSmbiosStructureTable(IN CONST UINT8 *Table, IN UINTN Size, IN BOOLEAN Measured) {
  CollectRecords((UINT64)(UINTN)Table, Size, Measured);
}
#endif
