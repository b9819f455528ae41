/** @file
  Internal definitions of the VokCpuStateInfoSmm driver: the processor table,
  the family-name tables and the driver's entry points.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_CPU_STATE_INFO_SMM_H_
#define VOK_CPU_STATE_INFO_SMM_H_

#include <Uefi.h>
#include <PiMm.h>
#include <Protocol/VokCpuStateInfoSmm.h>
#include <VokBase.h>

VOK_EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
VOK_EXTERN_C_END

VOK_EXTERN_C_BEGIN

/// One processor socket, as the SMBIOS collector found it.
typedef struct {
  UINT16 Handle;           ///< SMBIOS handle of the Type 4 structure; 0 when empty.
  UINT32 Type197Byte8;     ///< Byte 8 of the last type-197 structure naming Handle.
  UINT32 CurrentSpeed;     ///< MHz.
  UINT32 Stepping;         ///< Bits 0 to 3 of the processor signature.
  UINT32 FixedValue;       ///< 4 in every record a Type 4 structure filled.
  UINT32 ExternalClock;    ///< MHz.
  UINT32 ProcessorNumber;  ///< Position among Type 4 structures, or byte 9 of type 197.
  CHAR8 *FamilyName;       ///< Own copy in SMM pool, or null.
} CPU_STATE_RECORD;

VOK_STATIC_ASSERT(sizeof(CPU_STATE_RECORD) == 40, "CPU_STATE_RECORD");
VOK_STATIC_ASSERT(OFFSET_OF(CPU_STATE_RECORD, Type197Byte8) == 4, "Type197Byte8");
VOK_STATIC_ASSERT(OFFSET_OF(CPU_STATE_RECORD, ProcessorNumber) == 24, "ProcessorNumber");
VOK_STATIC_ASSERT(OFFSET_OF(CPU_STATE_RECORD, FamilyName) == 32, "FamilyName");

/// A Processor Family 2 code and the offset of its name in mCpuFamilyNames.Text.
typedef struct {
  UINT16 Family2;
  UINT16 Name;
} CPU_FAMILY2_NAME;

#define VOK_CPU_STATE_RECORD_COUNT 2
#define VOK_CPU_FAMILY_NAME_COUNT 0xFC
#define VOK_CPU_FAMILY2_NAME_COUNT 10
#define VOK_PROCESSOR_FAMILY_INDICATOR_FAMILY2 0xFE

/// The sizes of the compact name table (checked where it is built).
#define VOK_CPU_FAMILY_NAME_TEXT_SIZE 1773
#define VOK_CPU_FAMILY_NAME_WORD_COUNT 55
#define VOK_CPU_FAMILY_NAME_WORD_TEXT_SIZE 346
#define VOK_CPU_FAMILY_NAME_FIRST_WORD 0x80
/// The longest name, without its NUL.
#define VOK_CPU_FAMILY_NAME_MAX_LENGTH 63

/**
  The family names, compactly: the name of ProcessorFamily code F (1 to 0xFB;
  position 0 is never read) is the encoded string at Text + Offset[F], that of
  a Family 2 entry at Text + its Name. In an encoded string, a byte below
  VOK_CPU_FAMILY_NAME_FIRST_WORD is that character, a byte K from it on the
  NUL-terminated word at WordText + WordStart[K - FIRST_WORD], and 0 the end;
  the byte before each name holds its decoded length. Every code without a
  name has offset 1, one shared empty string.
**/
typedef struct {
  UINT16 Offset[VOK_CPU_FAMILY_NAME_COUNT];
  UINT16 WordStart[VOK_CPU_FAMILY_NAME_WORD_COUNT];
  CHAR8 WordText[VOK_CPU_FAMILY_NAME_WORD_TEXT_SIZE];
  UINT8 Text[VOK_CPU_FAMILY_NAME_TEXT_SIZE];
} CPU_FAMILY_NAME_TABLE;

/// A byte view of an SMBIOS structure table: reads past Size are refused.
typedef struct {
  CONST UINT8 *Start;
  UINTN Size;
} SMBIOS_TABLE_VIEW;

extern CPU_STATE_RECORD *mCpuStateRecords;
extern UINT8 mCpuStateRecordCount;
extern CONST CPU_FAMILY_NAME_TABLE mCpuFamilyNames;
extern CONST CPU_FAMILY2_NAME mCpuFamily2Names[VOK_CPU_FAMILY2_NAME_COUNT];
extern EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL mCpuStateInfoProtocol;
extern EFI_GUID gEfiCallerIdGuid;

/// The image entry: constructor phase, module entry and load status.
EFI_STATUS EFIAPI _ModuleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/// The module entry: allocates and fills the processor table, publishes the protocol.
EFI_STATUS EFIAPI VokCpuStateInfoSmmEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/**
  The module entry of the Standalone MM driver: allocates the processor
  table and registers the SMBIOS hand-off's MMI handler and its ready-to-lock
  notification. The table is filled, and the protocol installed, by the
  hand-off.

  @retval EFI_SUCCESS           The driver waits for the hand-off.
  @retval EFI_OUT_OF_RESOURCES  The processor table could not be allocated.
  @return                       MmiHandlerRegister's error.
**/
EFI_STATUS EFIAPI VokCpuStateInfoStandaloneMmEntryPoint(IN EFI_HANDLE ImageHandle,
                                                        IN EFI_MM_SYSTEM_TABLE *MmSystemTable);

/**
  Allocates the zero-filled processor table of VOK_CPU_STATE_RECORD_COUNT
  records and sets the record count, as the module entry of either core does
  first. mCpuStateRecords is null when the allocation fails.

  @retval TRUE   The table is allocated.
  @retval FALSE  The pool refused it.
**/
__attribute__((always_inline)) STATIC inline BOOLEAN AllocateCpuStateTable(VOID) {
  mCpuStateRecordCount = VOK_CPU_STATE_RECORD_COUNT;

  // The table pointer is null when the allocation fails.
  UINTN TableSize = sizeof(CPU_STATE_RECORD) * VOK_CPU_STATE_RECORD_COUNT;
  CPU_STATE_RECORD *Records = (CPU_STATE_RECORD *)AllocatePool(TableSize);
  mCpuStateRecords = Records;
  if (Records == NULL) {
    return FALSE;
  }
  ZeroMem(Records, TableSize);
  return TRUE;
}

/**
  Fills the processor table from the SMBIOS structure table.

  @retval EFI_SUCCESS    A structure table was found and walked.
  @return                The SMBIOS 2.x lookup's error; no record was touched.
**/
EFI_STATUS EFIAPI FillSnmpVariableData(VOID);

/**
  Fills the processor table from an SMBIOS structure table in memory, as
  FillSnmpVariableData does once it has found the table: the Standalone MM
  driver's collection, on its own copy of the handed-off table.

  @param[in] Table     The table's bytes; nothing outside them is read.
  @param[in] Size      Their number: the entry point's TableMaximumSize for a
                       3.0 table, its TableLength for a 2.x table.
  @param[in] Measured  TRUE for an SMBIOS 3.0 table.
**/
VOID EFIAPI CollectSmbiosStructureTable(IN CONST UINT8 *Table, IN UINTN Size, IN BOOLEAN Measured);

/**
  Walks an SMBIOS structure table in table order into Count records, as the
  collector does, without touching a global or the pool: a Type 4 structure
  fills the next record, a type-197 structure amends the records whose
  handle it names. The walk ends by position alone, or, for a Measured
  (SMBIOS 3.0) table, where the measuring of its length ends; it also ends
  just before a structure that does not end inside the view.

  @param[in]  Table        The table's bytes; nothing outside them is read.
  @param[in]  Measured     TRUE for an SMBIOS 3.0 table, whose length is
                           measured up to its first End-of-Table structure.
  @param[out] Records      Count records: zeroed, then filled as the table
                           says. FamilyName stays null in each.
  @param[out] FamilyNames  Count pointers: for each record, the name table's
                           own (encoded) string for its family, as
                           LookUpCpuFamilyName gives it, or null when no name
                           applies.
  @param[in]  Count        The number of records; a Type 4 structure met when
                           all of them are filled is passed over.
**/
VOID WalkSmbiosStructureTable(IN CONST SMBIOS_TABLE_VIEW *Table, IN BOOLEAN Measured,
                              OUT CPU_STATE_RECORD *Records, OUT CONST UINT8 **FamilyNames, IN UINTN Count);

/**
  The family name of a processor, as the collector looks it up.

  @param[in] Family   ProcessorFamily of a Type 4 structure.
  @param[in] Family2  Its ProcessorFamily2; read only when Family is 0xFE.

  @return The name's encoded string in mCpuFamilyNames.Text, or null when no
          name applies (Family 0, 0xFC to 0xFF, or 0xFE with a Family 2 code
          that the table does not name).
**/
CONST UINT8 *LookUpCpuFamilyName(IN UINT8 Family, IN UINT16 Family2);

/**
  The length of a name of the name table, once decoded.

  @param[in] Encoded  A name as LookUpCpuFamilyName gives it.

  @return The name's length, without its NUL.
**/
UINTN CpuFamilyNameLength(IN CONST UINT8 *Encoded);

/**
  Decodes a name of the name table.

  @param[in]  Encoded  A name as LookUpCpuFamilyName gives it.
  @param[out] Name     Room for the name and its NUL: CpuFamilyNameLength + 1
                       bytes, at most VOK_CPU_FAMILY_NAME_MAX_LENGTH + 1.

  @return The name's length, without its NUL.
**/
UINTN DecodeCpuFamilyName(IN CONST UINT8 *Encoded, OUT CHAR8 *Name);

/**
  Writes the six values of a record into an SNMP variable-data record, each
  as a little-endian UINT32 at offsets 35 to 58. No other byte is written.

  @param[in]  Record  The processor's record.
  @param[out] Buffer  The SNMP variable-data record, at least 59 bytes.
**/
VOID WriteCpuStateValues(IN CONST CPU_STATE_RECORD *Record, OUT UINT8 *Buffer);

/**
  The CPU data protocol's member.

  @retval EFI_SUCCESS            The six values were written and the strings handed on.
  @retval EFI_INVALID_PARAMETER  A bad argument; nothing was written.
**/
EFI_STATUS EFIAPI GetCpuSnmpVariableData(IN EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *This, IN OUT UINT8 *Buffer,
                                         OUT UINT16 *Size);

VOK_EXTERN_C_END

#endif  // VOK_CPU_STATE_INFO_SMM_H_
