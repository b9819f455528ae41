/** @file
  SMBIOS entry points and structure header (SMBIOS Reference Specification).

  These layouts are for building and describing tables. The driver itself never
  casts table memory to them: it reads each field by value, at its offset,
  through a bounded reader.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_INDUSTRY_STANDARD_SMBIOS_H_
#define VOK_INDUSTRY_STANDARD_SMBIOS_H_

#include <Base.h>

#pragma pack(push, 1)

// The 32-bit entry point. Its fields fall on their natural offsets, but without the packing the
// 4-byte alignment of TableAddress would round the size from 31 up to 32.
typedef struct {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  // Covers only the intermediate part, from offset 0x10 to the end (15 bytes), which must sum to
  // zero modulo 256; EntryPointStructureChecksum does the same for the whole entry point.
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
} SMBIOS_TABLE_ENTRY_POINT;

// The 64-bit entry point. It carries no structure count, so a walk of the table ends at the
// end-of-table structure or at TableMaximumSize.
typedef struct {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  // An upper limit for the table's size, which may be larger than the bytes really used.
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
} SMBIOS_TABLE_3_0_ENTRY_POINT;

typedef struct {
  UINT8 Type;
  // Counts the formatted area including this 4-byte header, but not the strings after it. The next
  // structure starts past the double NUL that closes those strings, so adding Length alone does
  // not reach it.
  UINT8 Length;
  UINT16 Handle;
} SMBIOS_STRUCTURE;

#pragma pack(pop)

// Fails if the packing is lost, since the size would then be 32. The offset checks below catch a
// field that is resized or moved.
VOK_STATIC_ASSERT(sizeof(SMBIOS_TABLE_ENTRY_POINT) == 31, "SMBIOS_TABLE_ENTRY_POINT");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, MaxStructureSize) == 8, "MaxStructureSize");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, EntryPointRevision) == 0x0A, "EntryPointRevision");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, FormattedArea) == 0x0B, "FormattedArea");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString) == 0x10, "_DMI_");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, IntermediateChecksum) == 0x15, "IntermediateChecksum");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableLength) == 0x16, "TableLength");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableAddress) == 0x18, "TableAddress");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, NumberOfSmbiosStructures) == 0x1C, "Count");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, SmbiosBcdRevision) == 0x1E, "BcdRevision");

VOK_STATIC_ASSERT(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 24, "SMBIOS_TABLE_3_0_ENTRY_POINT");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointLength) == 6, "EntryPointLength");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, DocRev) == 9, "DocRev");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointRevision) == 0x0A, "Revision");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize) == 0x0C, "TableMaximumSize");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress) == 0x10, "TableAddress");

VOK_STATIC_ASSERT(sizeof(SMBIOS_STRUCTURE) == 4, "SMBIOS_STRUCTURE");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_STRUCTURE, Length) == 1, "Length");
VOK_STATIC_ASSERT(OFFSET_OF(SMBIOS_STRUCTURE, Handle) == 2, "Handle");

#define SMBIOS_TYPE_PROCESSOR_INFORMATION 4
// Marks the last structure of a table, so a reader stops after it even when bytes remain within
// the stated size.
#define SMBIOS_TYPE_END_OF_TABLE 127
// The platform's OEM processor structure, for the users of this header in the
// CMake build.
#include <IndustryStandard/VokSmBios.h>

#endif  // VOK_INDUSTRY_STANDARD_SMBIOS_H_
