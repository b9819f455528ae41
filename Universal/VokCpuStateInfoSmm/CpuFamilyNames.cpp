/** @file
  The processor family names, by SMBIOS Processor Family code and by Processor
  Family 2 code. Each name is listed below as the driver reports it; codes
  without a name share one empty string.

  The image holds the names compactly, in a table built at compile time: each
  name is a NUL-terminated string of bytes in which a byte below 0x80 stands
  for itself and a byte from 0x80 on for one of the words listed below (word
  0x80 + K is mCpuFamilyNameWords[K]); each code has a 16-bit offset of its
  name, and every Family 2 entry the offset of its own. The words were chosen
  once, greedily, among the strings that the names repeat most; a name takes
  the longest word that matches at each place, else the next character. That
  brings the 5.5 KiB of names and their pointers down to about 2.5 KiB, so
  that the constant data fits one page, and leaves no pointer to relocate.
  DecodeCpuFamilyName gives a name back, byte for byte.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "VokCpuStateInfoSmm.h"

#define NO_NAME ""

/// Indexed by ProcessorFamily; position 0 is never read. Read only while the
/// table below is built: none of these pointers is kept in the image.
STATIC constexpr CONST CHAR8 *mCpuFamilyNameList[VOK_CPU_FAMILY_NAME_COUNT] = {
    NULL,
    /* 0x01 */ "Other",
    /* 0x02 */ "Unknown",
    /* 0x03 */ "8086",
    /* 0x04 */ "80286",
    /* 0x05 */ "Intel386(TM) processor",
    /* 0x06 */ "Intel486(TM) processor",
    /* 0x07 */ "8087",
    /* 0x08 */ "80287",
    /* 0x09 */ "80387",
    /* 0x0A */ "80487",
    /* 0x0B */ "Intel(R) Pentium(R) processor",
    /* 0x0C */ "Pentium(R) Pro processor",
    /* 0x0D */ "Pentium(R) II processor",
    /* 0x0E */ "Pentium(R) processor with MMX(TM) technology",
    /* 0x0F */ "Intel(R) Celeron(R) processor",
    /* 0x10 */ "Pentium(R) II Xeon(TM) processor",
    /* 0x11 */ "Pentium(R) III processor",
    /* 0x12 */ "M1 Family",
    /* 0x13 */ "M2 Family",
    /* 0x14 */ "Intel(R) Celeron(R) M processor",
    /* 0x15 */ "Intel(R) Pentium(R) 4 HT processor",
    /* 0x16 */ NO_NAME,
    /* 0x17 */ NO_NAME,
    /* 0x18 */ "AMD Duron(TM) Processor Family",
    /* 0x19 */ "K5 Family",
    /* 0x1A */ "K6 Family",
    /* 0x1B */ "K6-2",
    /* 0x1C */ "K6-3",
    /* 0x1D */ "AMD Athlon(TM) Processor Family",
    /* 0x1E */ "AMD29000 Family",
    /* 0x1F */ "K6-2+",
    /* 0x20 */ "Power PC Family",
    /* 0x21 */ "Power PC 601",
    /* 0x22 */ "Power PC 603",
    /* 0x23 */ "Power PC 603+",
    /* 0x24 */ "Power PC 604",
    /* 0x25 */ "Power PC 620",
    /* 0x26 */ "Power PC x704",
    /* 0x27 */ "Power PC 750",
    /* 0x28 */ "Intel(R) Core(TM) Duo processor",
    /* 0x29 */ "Intel(R) Core(TM) Duo mobile processor",
    /* 0x2A */ "Intel(R) Core(TM) Solo mobile processor",
    /* 0x2B */ "Intel(R) Atom(TM) processor",
    /* 0x2C */ "Intel(R) Core(TM) M processor",
    /* 0x2D */ NO_NAME,
    /* 0x2E */ NO_NAME,
    /* 0x2F */ NO_NAME,
    /* 0x30 */ "Alpha Family",
    /* 0x31 */ "Alpha 21064",
    /* 0x32 */ "Alpha 21066",
    /* 0x33 */ "Alpha 21164",
    /* 0x34 */ "Alpha 21164PC",
    /* 0x35 */ "Alpha 21164a",
    /* 0x36 */ "Alpha 21264",
    /* 0x37 */ "Alpha 21364",
    /* 0x38 */ "AMD Turion(TM) II Ultra Dual-Core Mobile M Processor Family",
    /* 0x39 */ "AMD Turion(TM) II Dual-Core Mobile M Processor Family",
    /* 0x3A */ "AMD Athlon(TM) II Dual-Core M Processor Family",
    /* 0x3B */ "AMD Opteron(TM) 6100 Series Processor",
    /* 0x3C */ "AMD Opteron(TM) 4100 Series Processor",
    /* 0x3D */ "AMD Opteron(TM) 6200 Series Processor",
    /* 0x3E */ "AMD Opteron(TM) 4200 Series Processor",
    /* 0x3F */ "AMD FX(TM) Series Processor",
    /* 0x40 */ "MIPS Family",
    /* 0x41 */ "MIPS R4000",
    /* 0x42 */ "MIPS R4200",
    /* 0x43 */ "MIPS R4400",
    /* 0x44 */ "MIPS R4600",
    /* 0x45 */ "MIPS R10000",
    /* 0x46 */ "AMD C-Series Processor",
    /* 0x47 */ "AMD E-Series Processor",
    /* 0x48 */ "AMD A-Series Processor",
    /* 0x49 */ "AMD G-Series Processor",
    /* 0x4A */ "AMD Z-Series Processor",
    /* 0x4B */ "AMD R-Series Processor",
    /* 0x4C */ "AMD Opteron(TM) 4300 Series Processor",
    /* 0x4D */ "AMD Opteron(TM) 6300 Series Processor",
    /* 0x4E */ "AMD Opteron(TM) 3300 Series Processor",
    /* 0x4F */ "AMD FirePro(TM) Series Processor",
    /* 0x50 */ "SPARC Family",
    /* 0x51 */ "SuperSPARC",
    /* 0x52 */ "microSPARC II",
    /* 0x53 */ "microSPARC IIep",
    /* 0x54 */ "UltraSPARC",
    /* 0x55 */ "UltraSPARC II",
    /* 0x56 */ "UltraSPARC Iii",
    /* 0x57 */ "UltraSPARC III",
    /* 0x58 */ "UltraSPARC IIIi",
    /* 0x59 */ NO_NAME,
    /* 0x5A */ NO_NAME,
    /* 0x5B */ NO_NAME,
    /* 0x5C */ NO_NAME,
    /* 0x5D */ NO_NAME,
    /* 0x5E */ NO_NAME,
    /* 0x5F */ NO_NAME,
    /* 0x60 */ "68040 Family",
    /* 0x61 */ "68xxx",
    /* 0x62 */ "68000",
    /* 0x63 */ "68010",
    /* 0x64 */ "68020",
    /* 0x65 */ "68030",
    /* 0x66 */ "AMD Athlon(TM) X4 Quad-Core Processor Family",
    /* 0x67 */ "AMD Opteron(TM) X1000 Series Processor",
    /* 0x68 */ "AMD Opteron(TM) X2000 Series",
    /* 0x69 */ NO_NAME,
    /* 0x6A */ NO_NAME,
    /* 0x6B */ NO_NAME,
    /* 0x6C */ NO_NAME,
    /* 0x6D */ NO_NAME,
    /* 0x6E */ NO_NAME,
    /* 0x6F */ NO_NAME,
    /* 0x70 */ "Hobbit Family",
    /* 0x71 */ NO_NAME,
    /* 0x72 */ NO_NAME,
    /* 0x73 */ NO_NAME,
    /* 0x74 */ NO_NAME,
    /* 0x75 */ NO_NAME,
    /* 0x76 */ NO_NAME,
    /* 0x77 */ NO_NAME,
    /* 0x78 */ "Crusoe(TM) TM5000 Family",
    /* 0x79 */ "Crusoe(TM) TM3000 Family",
    /* 0x7A */ "Efficeon(TM) TM8000 Family",
    /* 0x7B */ NO_NAME,
    /* 0x7C */ NO_NAME,
    /* 0x7D */ NO_NAME,
    /* 0x7E */ NO_NAME,
    /* 0x7F */ NO_NAME,
    /* 0x80 */ "Weitek",
    /* 0x81 */ NO_NAME,
    /* 0x82 */ "Itanium(TM) processor",
    /* 0x83 */ "AMD Athlon(TM) 64 Processor Family",
    /* 0x84 */ "AMD Opteron(TM) Processor Family",
    /* 0x85 */ "AMD Sempron(TM) Processor Family",
    /* 0x86 */ "AMD Turion(TM) 64 Mobile Technology",
    /* 0x87 */ "Dual-Core AMD Opteron(TM) Processor Family",
    /* 0x88 */ "AMD Athlon(TM) 64 X2 Dual-Core Processor Family",
    /* 0x89 */ "AMD Turion(TM) 64 X2 Mobile Technology",
    /* 0x8A */ "Quad-Core AMD Opteron(TM) Processor Family",
    /* 0x8B */ "Third-Generation AMD Opteron(TM) Processor Family",
    /* 0x8C */ "AMD Phenom(TM) FX Quad-Core Processor Family",
    /* 0x8D */ "AMD Phenom(TM) X4 Quad-Core Processor Family",
    /* 0x8E */ "AMD Phenom(TM) X2 Dual-Core Processor Family",
    /* 0x8F */ "AMD Athlon(TM) X2 Dual-Core Processor Family",
    /* 0x90 */ "PA-RISC Family",
    /* 0x91 */ "PA-RISC 8500",
    /* 0x92 */ "PA-RISC 8000",
    /* 0x93 */ "PA-RISC 7300LC",
    /* 0x94 */ "PA-RISC 7200",
    /* 0x95 */ "PA-RISC 7100LC",
    /* 0x96 */ "PA-RISC 7100",
    /* 0x97 */ NO_NAME,
    /* 0x98 */ NO_NAME,
    /* 0x99 */ NO_NAME,
    /* 0x9A */ NO_NAME,
    /* 0x9B */ NO_NAME,
    /* 0x9C */ NO_NAME,
    /* 0x9D */ NO_NAME,
    /* 0x9E */ NO_NAME,
    /* 0x9F */ NO_NAME,
    /* 0xA0 */ "V30 Family",
    /* 0xA1 */ "Quad-Core Intel(R) Xeon(R) processor 3200 Series",
    /* 0xA2 */ "Dual-Core Intel(R) Xeon(R) processor 3000 Series",
    /* 0xA3 */ "Quad-Core Intel(R) Xeon(R) processor 5300 Series",
    /* 0xA4 */ "Dual-Core Intel(R) Xeon(R) processor 5100 Series",
    /* 0xA5 */ "Dual-Core Intel(R) Xeon(R) processor 5000 Series",
    /* 0xA6 */ "Dual-Core Intel(R) Xeon(R) processor LV",
    /* 0xA7 */ "Dual-Core Intel(R) Xeon(R) processor ULV",
    /* 0xA8 */ "Dual-Core Intel(R) Xeon(R) processor 7100 Series",
    /* 0xA9 */ "Quad-Core Intel(R) Xeon(R) processor 5400 Series",
    /* 0xAA */ "Quad-Core Intel(R) Xeon(R) processor",
    /* 0xAB */ "Dual-Core Intel(R) Xeon(R) processor 5200 Series",
    /* 0xAC */ "Dual-Core Intel(R) Xeon(R) processor 7200 Series",
    /* 0xAD */ "Quad-Core Intel(R) Xeon(R) processor 7300 Series",
    /* 0xAE */ "Quad-Core Intel(R) Xeon(R) processor 7400 Series",
    /* 0xAF */ "Multi-Core Intel(R) Xeon(R) processor 7400 Series",
    /* 0xB0 */ "Pentium(R) III Xeon(TM) processor",
    /* 0xB1 */ "Pentium(R) III Processor with Intel(R) SpeedStep(TM) Technology",
    /* 0xB2 */ "Pentium(R) 4 Processor",
    /* 0xB3 */ "Intel(R) Xeon(R) processor",
    /* 0xB4 */ "AS400 Family",
    /* 0xB5 */ "Intel(R) Xeon(TM) processor MP",
    /* 0xB6 */ "AMD Athlon(TM) XP Processor Family",
    /* 0xB7 */ "AMD Athlon(TM) MP Processor Family",
    /* 0xB8 */ "Intel(R) Itanium(R) 2 processor",
    /* 0xB9 */ "Intel(R) Pentium(R) M processor",
    /* 0xBA */ "Intel(R) Celeron(R) D processor",
    /* 0xBB */ "Intel(R) Pentium(R) D processor",
    /* 0xBC */ "Intel(R) Pentium(R) Processor Extreme Edition",
    /* 0xBD */ "Intel(R) Core(TM) Solo Processor",
    /* 0xBE */ NO_NAME,
    /* 0xBF */ "Intel(R) Core(TM) 2 Duo Processor",
    /* 0xC0 */ "Intel(R) Core(TM) 2 Solo processor",
    /* 0xC1 */ "Intel(R) Core(TM) 2 Extreme processor",
    /* 0xC2 */ "Intel(R) Core(TM) 2 Quad processor",
    /* 0xC3 */ "Intel(R) Core(TM) 2 Extreme mobile processor",
    /* 0xC4 */ "Intel(R) Core(TM) 2 Duo mobile processor",
    /* 0xC5 */ "Intel(R) Core(TM) 2 Solo mobile processor",
    /* 0xC6 */ "Intel(R) Core(TM) i7 processor",
    /* 0xC7 */ "Dual-Core Intel(R) Celeron(R) processor",
    /* 0xC8 */ "IBM390 Family",
    /* 0xC9 */ "G4",
    /* 0xCA */ "G5",
    /* 0xCB */ "ESA/390 G6",
    /* 0xCC */ "z/Architecture base",
    /* 0xCD */ "Intel(R) Core(TM) i5 processor",
    /* 0xCE */ "Intel(R) Core(TM) i3 processor",
    /* 0xCF */ NO_NAME,
    /* 0xD0 */ NO_NAME,
    /* 0xD1 */ NO_NAME,
    /* 0xD2 */ "VIA C7(TM)-M Processor Family",
    /* 0xD3 */ "VIA C7(TM)-D Processor Family",
    /* 0xD4 */ "VIA C7(TM) Processor Family",
    /* 0xD5 */ "VIA Eden(TM) Processor Family",
    /* 0xD6 */ "Multi-Core Intel(R) Xeon(R) processor",
    /* 0xD7 */ "Dual-Core Intel(R) Xeon(R) processor 3xxx Series",
    /* 0xD8 */ "Quad-Core Intel(R) Xeon(R) processor 3xxx Series",
    /* 0xD9 */ "VIA Nano(TM) Processor Family",
    /* 0xDA */ "Dual-Core Intel(R) Xeon(R) processor 5xxx Series",
    /* 0xDB */ "Quad-Core Intel(R) Xeon(R) processor 5xxx Series",
    /* 0xDC */ NO_NAME,
    /* 0xDD */ "Dual-Core Intel(R) Xeon(R) processor 7xxx Series",
    /* 0xDE */ "Quad-Core Intel(R) Xeon(R) processor 7xxx Series",
    /* 0xDF */ "Multi-Core Intel(R) Xeon(R) processor 7xxx Series",
    /* 0xE0 */ "Multi-Core Intel(R) Xeon(R) processor 3400 Series",
    /* 0xE1 */ NO_NAME,
    /* 0xE2 */ NO_NAME,
    /* 0xE3 */ NO_NAME,
    /* 0xE4 */ "AMD Opteron(TM) 3000 Series Processor",
    /* 0xE5 */ "AMD Sempron(TM) II Processor",
    /* 0xE6 */ "Embedded AMD Opteron(TM) Quad-Core Processor Family",
    /* 0xE7 */ "AMD Phenom(TM) Triple-Core Processor Family",
    /* 0xE8 */ "AMD Turion(TM) Ultra Dual-Core Mobile Processor Family",
    /* 0xE9 */ "AMD Turion(TM) Dual-Core Mobile Processor Family",
    /* 0xEA */ "AMD Athlon(TM) Dual-Core Processor Family",
    /* 0xEB */ "AMD Sempron(TM) SI Processor Family",
    /* 0xEC */ "AMD Phenom(TM) II Processor Family",
    /* 0xED */ "AMD Athlon(TM) II Processor Family",
    /* 0xEE */ "Six-Core AMD Opteron(TM) Processor Family",
    /* 0xEF */ "AMD Sempron(TM) M Processor Family",
    /* 0xF0 */ NO_NAME,
    /* 0xF1 */ NO_NAME,
    /* 0xF2 */ NO_NAME,
    /* 0xF3 */ NO_NAME,
    /* 0xF4 */ NO_NAME,
    /* 0xF5 */ NO_NAME,
    /* 0xF6 */ NO_NAME,
    /* 0xF7 */ NO_NAME,
    /* 0xF8 */ NO_NAME,
    /* 0xF9 */ NO_NAME,
    /* 0xFA */ "i860",
    /* 0xFB */ "i960",
};

/// The words a name may use, by token (0x80 + position). None contains a byte
/// from 0x80 on, and none is empty.
STATIC constexpr CONST CHAR8 *mCpuFamilyNameWords[VOK_CPU_FAMILY_NAME_WORD_COUNT] = {
    "rocessor",    "-Core Intel(R) Xeon(R) p",
    " Family",     "(TM) ",
    "Intel(R) ",   "Series",
    "AMD Opteron", "Pentium(R) ",
    "AMD ",        "Core",
    "Dual",        " P",
    "Athlon",      "00 ",
    "Alpha 21",    "Quad",
    "obile",       "UltraSPARC",
    "PA-RISC",     "Celeron(R) ",
    "Power",       "Turion",
    "echnology",   " p",
    "MIPS R",      "Phenom",
    "Sempron",     "xxx ",
    "00",          "II",
    " Extreme",    " 7",
    "SPARC",       "Multi",
    "VIA ",        " M",
    "80",          "Xeon",
    "C 60",        "Solo",
    "64",          "2 ",
    "Duo",         "Itanium",
    " 5",          "C7(TM)-",
    "it",          "Ultra ",
    "Crusoe",      "86",
    "Intel",       "ro",
    "K6-",         " m",
    " 3",
};

/// The Family 2 names, searched in this order when ProcessorFamily is 0xFE.
STATIC constexpr CONST CHAR8 *mCpuFamily2NameList[VOK_CPU_FAMILY2_NAME_COUNT] = {
    "SH-3", "SH-4", "ARM", "StrongARM", "6x86", "MediaGX", "MII", "WinChip", "DSP", "Video Processor",
};

STATIC constexpr UINTN NameLength(IN CONST CHAR8 *Name) {
  UINTN Length = 0;
  while (Name[Length] != '\0') {
    Length++;
  }
  return Length;
}

/// The longest word that Name holds at Index, as 1 + its position; 0 when none.
STATIC constexpr UINTN WordAt(IN CONST CHAR8 *Name, IN UINTN Index) {
  UINTN Best = 0;
  UINTN BestLength = 0;
  for (UINTN Word = 0; Word < VOK_CPU_FAMILY_NAME_WORD_COUNT; Word++) {
    CONST CHAR8 *Text = mCpuFamilyNameWords[Word];
    UINTN Length = 0;
    while (Text[Length] != '\0' && Name[Index + Length] == Text[Length]) {
      Length++;
    }
    if (Text[Length] == '\0' && Length > BestLength) {
      Best = Word + 1;
      BestLength = Length;
    }
  }
  return Best;
}

/**
  Encodes Name into Text at Next (when Text is not null): its decoded length
  in one byte, then its tokens and a NUL. Returns the offset after the NUL.
**/
STATIC constexpr UINTN EncodeName(IN CONST CHAR8 *Name, OUT UINT8 *Text, IN UINTN Next) {
  if (Text != NULL) {
    Text[Next] = (UINT8)NameLength(Name);
  }
  Next++;
  UINTN Index = 0;
  while (Name[Index] != '\0') {
    UINTN Word = WordAt(Name, Index);
    UINT8 Byte = Word != 0 ? (UINT8)(VOK_CPU_FAMILY_NAME_FIRST_WORD + Word - 1) : (UINT8)Name[Index];
    Index += Word != 0 ? NameLength(mCpuFamilyNameWords[Word - 1]) : 1;
    if (Text != NULL) {
      Text[Next] = Byte;
    }
    Next++;
  }
  if (Text != NULL) {
    Text[Next] = 0;
  }
  return Next + 1;
}

/**
  Lays the names out: offset 1 is the shared empty string (its length 0 at
  offset 0), then the Family 2 names in table order, then the names by code.
  Every code without a name gets offset 1. With a null Table it only counts
  the bytes.
**/
STATIC constexpr UINTN LayOutNames(OUT CPU_FAMILY_NAME_TABLE *Table) {
  UINTN Next = 2;
  for (UINTN Entry = 0; Entry < VOK_CPU_FAMILY2_NAME_COUNT; Entry++) {
    Next = EncodeName(mCpuFamily2NameList[Entry], Table != NULL ? Table->Text : NULL, Next);
  }
  for (UINTN Family = 1; Family < VOK_CPU_FAMILY_NAME_COUNT; Family++) {
    CONST CHAR8 *Name = mCpuFamilyNameList[Family];
    if (Name[0] == '\0') {
      if (Table != NULL) {
        Table->Offset[Family] = 1;
      }
      continue;
    }
    if (Table != NULL) {
      Table->Offset[Family] = (UINT16)(Next + 1);
    }
    Next = EncodeName(Name, Table != NULL ? Table->Text : NULL, Next);
  }
  return Next;
}

/// Offset of the name of Family 2 entry Entry: they come first, after the empty string.
STATIC constexpr UINT16 Family2NameOffset(IN UINTN Entry) {
  UINTN Next = 2;
  for (UINTN Index = 0; Index < Entry; Index++) {
    Next = EncodeName(mCpuFamily2NameList[Index], NULL, Next);
  }
  return (UINT16)(Next + 1);
}

/// Bytes of the words, each with its NUL.
STATIC constexpr UINTN WordTextSize(VOID) {
  UINTN Size = 0;
  for (UINTN Word = 0; Word < VOK_CPU_FAMILY_NAME_WORD_COUNT; Word++) {
    Size += NameLength(mCpuFamilyNameWords[Word]) + 1;
  }
  return Size;
}

/// The longest name, decoded.
STATIC constexpr UINTN LongestName(VOID) {
  UINTN Longest = 0;
  for (UINTN Family = 1; Family < VOK_CPU_FAMILY_NAME_COUNT; Family++) {
    Longest =
        NameLength(mCpuFamilyNameList[Family]) > Longest ? NameLength(mCpuFamilyNameList[Family]) : Longest;
  }
  for (UINTN Entry = 0; Entry < VOK_CPU_FAMILY2_NAME_COUNT; Entry++) {
    Longest =
        NameLength(mCpuFamily2NameList[Entry]) > Longest ? NameLength(mCpuFamily2NameList[Entry]) : Longest;
  }
  return Longest;
}

VOK_STATIC_ASSERT(LayOutNames(NULL) == VOK_CPU_FAMILY_NAME_TEXT_SIZE,
                  "VOK_CPU_FAMILY_NAME_TEXT_SIZE must be the size of the encoded names");
VOK_STATIC_ASSERT(VOK_CPU_FAMILY_NAME_TEXT_SIZE <= 0x10000, "family-name offsets are 16 bits");
VOK_STATIC_ASSERT(WordTextSize() == VOK_CPU_FAMILY_NAME_WORD_TEXT_SIZE,
                  "VOK_CPU_FAMILY_NAME_WORD_TEXT_SIZE must be the size of the words");
VOK_STATIC_ASSERT(LongestName() <= VOK_CPU_FAMILY_NAME_MAX_LENGTH,
                  "every name must fit VOK_CPU_FAMILY_NAME_MAX_LENGTH");
VOK_STATIC_ASSERT(VOK_CPU_FAMILY_NAME_FIRST_WORD + VOK_CPU_FAMILY_NAME_WORD_COUNT <= 0x100,
                  "a word's token is one byte");

STATIC constexpr CPU_FAMILY_NAME_TABLE BuildCpuFamilyNameTable(VOID) {
  CPU_FAMILY_NAME_TABLE Table = {};
  LayOutNames(&Table);
  UINTN Next = 0;
  for (UINTN Word = 0; Word < VOK_CPU_FAMILY_NAME_WORD_COUNT; Word++) {
    Table.WordStart[Word] = (UINT16)Next;
    for (CONST CHAR8 *Text = mCpuFamilyNameWords[Word]; *Text != '\0'; Text++) {
      Table.WordText[Next++] = *Text;
    }
    Table.WordText[Next++] = '\0';
  }
  return Table;
}

constinit CONST CPU_FAMILY_NAME_TABLE mCpuFamilyNames = BuildCpuFamilyNameTable();

/// Searched in this order for ProcessorFamily2 when ProcessorFamily is 0xFE.
constinit CONST CPU_FAMILY2_NAME mCpuFamily2Names[VOK_CPU_FAMILY2_NAME_COUNT] = {
    {0x0104, Family2NameOffset(0)}, {0x0105, Family2NameOffset(1)}, {0x0118, Family2NameOffset(2)},
    {0x0119, Family2NameOffset(3)}, {0x012C, Family2NameOffset(4)}, {0x012D, Family2NameOffset(5)},
    {0x012E, Family2NameOffset(6)}, {0x0140, Family2NameOffset(7)}, {0x015E, Family2NameOffset(8)},
    {0x01F4, Family2NameOffset(9)},
};

CONST UINT8 *LookUpCpuFamilyName(IN UINT8 Family, IN UINT16 Family2) {
  if (Family == 0) {
    return NULL;
  }
  if (Family < VOK_CPU_FAMILY_NAME_COUNT) {
    return &mCpuFamilyNames.Text[mCpuFamilyNames.Offset[Family]];
  }
  if (Family == VOK_PROCESSOR_FAMILY_INDICATOR_FAMILY2) {
    for (UINTN Index = 0; Index < VOK_CPU_FAMILY2_NAME_COUNT; Index++) {
      if (mCpuFamily2Names[Index].Family2 == Family2) {
        return &mCpuFamilyNames.Text[mCpuFamily2Names[Index].Name];
      }
    }
  }
  return NULL;
}

UINTN CpuFamilyNameLength(IN CONST UINT8 *Encoded) {
  return Encoded[-1];
}

UINTN DecodeCpuFamilyName(IN CONST UINT8 *Encoded, OUT CHAR8 *Name) {
  CHAR8 *Next = Name;
  for (; *Encoded != 0; Encoded++) {
    if (*Encoded < VOK_CPU_FAMILY_NAME_FIRST_WORD) {
      *Next++ = (CHAR8)*Encoded;
      continue;
    }
    CONST CHAR8 *Word =
        &mCpuFamilyNames.WordText[mCpuFamilyNames.WordStart[*Encoded - VOK_CPU_FAMILY_NAME_FIRST_WORD]];
    while (*Word != '\0') {
      *Next++ = *Word++;
    }
  }
  *Next = '\0';
  return (UINTN)(Next - Name);
}
