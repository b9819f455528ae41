/** @file
  Port I/O, debug-console text, fw_cfg and the exit of the probe drivers.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "ProbeLib.h"

UINT8 ProbeIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "d"(Port));
  return Value;
}

VOID ProbeOut8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "d"(Port));
}

VOID ProbeOut16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "d"(Port));
}

// Sends the text byte by byte up to its NUL and adds no newline, so a caller ends its own report
// line. Text must not be null.
VOID ProbePrint(CONST CHAR8 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    ProbeOut8(VOK_PROBE_DEBUGCON_PORT, (UINT8)Text[Index]);
  }
}

STATIC CONST CHAR8 mHexDigits[] = "0123456789ABCDEF";

// Walks the 16 nibbles from the top and skips leading zeros: 0x1F0 prints as "0x1F0", and 0 as
// "0x0" because the last nibble is printed regardless. The buffer just holds the longest case: 2
// for the prefix, 16 digits and the NUL.
VOID ProbePrintHex(UINT64 Value) {
  CHAR8 Text[19];
  UINTN Length = 0;
  Text[Length++] = '0';
  Text[Length++] = 'x';
  BOOLEAN Started = FALSE;
  for (INTN Shift = 60; Shift >= 0; Shift -= 4) {
    UINT8 Digit = (UINT8)((Value >> Shift) & 0xF);
    if (Digit != 0 || Started || Shift == 0) {
      Text[Length++] = mHexDigits[Digit];
      Started = TRUE;
    }
  }
  Text[Length] = 0;
  ProbePrint(Text);
}

// Two digits per byte in memory order, without prefix or separator: the bytes 01 AB print as
// "01AB".
VOID ProbePrintBytes(CONST VOID *Bytes, UINTN Size) {
  CONST UINT8 *Data = (CONST UINT8 *)Bytes;
  for (UINTN Index = 0; Index < Size; Index++) {
    ProbeOut8(VOK_PROBE_DEBUGCON_PORT, (UINT8)mHexDigits[Data[Index] >> 4]);
    ProbeOut8(VOK_PROBE_DEBUGCON_PORT, (UINT8)mHexDigits[Data[Index] & 0xF]);
  }
}

// Memory order, not the usual text form: a Data1 of 0xA9CE2938 prints as "3829CEA9" on this
// little-endian target.
VOID ProbePrintGuid(CONST EFI_GUID *Guid) {
  ProbePrintBytes(Guid, sizeof(EFI_GUID));
}

VOID ProbeField(CONST CHAR8 *Key, UINT64 Value) {
  ProbePrint(" ");
  ProbePrint(Key);
  ProbePrint("=");
  ProbePrintHex(Value);
}

VOID ProbeFieldBytes(CONST CHAR8 *Key, CONST VOID *Bytes, UINTN Size) {
  ProbePrint(" ");
  ProbePrint(Key);
  ProbePrint("=");
  ProbePrintBytes(Bytes, Size);
  // An empty value still leaves something after the equals sign.
  if (Size == 0) {
    ProbePrint("-");
  }
}

BOOLEAN ProbeGuidEqual(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  CONST UINT8 *Left = (CONST UINT8 *)A;
  CONST UINT8 *Right = (CONST UINT8 *)B;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// The fw_cfg I/O interface: a 16-bit selector, then the item's bytes one by one.
#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_SIGNATURE 0x0000
#define FW_CFG_FILE_DIR 0x0019

// Each port read takes the next byte of the selected item, so reads in a row continue where the
// last one stopped. A null Buffer skips Size bytes.
STATIC VOID FwCfgRead(VOID *Buffer, UINTN Size) {
  UINT8 *Out = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Size; Index++) {
    UINT8 Value = ProbeIn8(FW_CFG_DATA_PORT);
    if (Out != NULL) {
      Out[Index] = Value;
    }
  }
}

STATIC UINT32 BigEndian32(CONST UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | Bytes[3];
}

// The defaults go in first, and Config is replaced only by a complete, signed configuration; each
// early return therefore leaves the defaults in force.
VOID ProbeReadConfig(VOK_PROBE_CONFIG *Config) {
  Config->Signature = VOK_PROBE_CONFIG_SIGNATURE;
  Config->Flags = VOK_PROBE_STATUS_CODE | VOK_PROBE_DATA_EXTRACT | VOK_PROBE_WATCH_LOAD;
  Config->Capacity = VOK_PROBE_RECORD_SIZE;
  Config->Repeats = 1000;

  UINT8 Signature[4];
  ProbeOut16(FW_CFG_SELECTOR_PORT, FW_CFG_SIGNATURE);
  FwCfgRead(Signature, sizeof(Signature));
  if (Signature[0] != 'Q' || Signature[1] != 'E' || Signature[2] != 'M' || Signature[3] != 'U') {
    return;
  }
  UINT8 Count[4];
  ProbeOut16(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  FwCfgRead(Count, sizeof(Count));
  UINT32 Files = BigEndian32(Count);
  // Entries: 4-byte size, 2-byte selector, 2 reserved, 56-byte name (all big-endian).
  for (UINT32 Index = 0; Index < Files && Index < 512; Index++) {
    UINT8 Entry[64];
    // Reads the whole entry even if its name will not match, which keeps the stream at the start
    // of the next one.
    FwCfgRead(Entry, sizeof(Entry));
    CONST CHAR8 *Wanted = VOK_PROBE_FW_CFG_NAME;
    BOOLEAN Match = TRUE;
    UINTN Position = 0;
    for (; Wanted[Position] != 0 && Match; Position++) {
      Match = Entry[8 + Position] == (UINT8)Wanted[Position];
    }
    // The NUL after the compared part rejects a longer name that merely begins with the wanted
    // one.
    if (!Match || Entry[8 + Position] != 0) {
      continue;
    }
    UINT32 Size = BigEndian32(Entry);
    // A longer file is accepted, but only its first 16 bytes are read.
    if (Size < sizeof(VOK_PROBE_CONFIG)) {
      return;
    }
    VOK_PROBE_CONFIG Read;
    ProbeOut16(FW_CFG_SELECTOR_PORT, (UINT16)((Entry[4] << 8) | Entry[5]));
    FwCfgRead(&Read, sizeof(Read));
    if (Read.Signature == VOK_PROBE_CONFIG_SIGNATURE) {
      *Config = Read;
    }
    return;
  }
}

VOID ProbeExit(UINT8 Code) {
  ProbeOut8(VOK_PROBE_EXIT_PORT, Code);
  // The emulator has ended; nothing runs past this on a real one either.
  for (;;) {
    // An interrupt can wake the processor from hlt, hence the loop: this function must not return.
    __asm__ __volatile__("hlt");
  }
}
