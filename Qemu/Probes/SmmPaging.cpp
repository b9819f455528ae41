/** @file
  SMM's page tables as the SMI probe sees them, and the negative control's
  unmapping.

  The tables are 4-level x86-64 tables (5-level when CR4.LA57 is set), in
  SMRAM and identity-mapped. After ready-to-lock the firmware may have made
  them read-only; CR0.WP is cleared around each write. The page-fault report
  of the negative control is the probes' exception report (SmmFaults.cpp).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "SmmPaging.h"

#include "ProbeLib.h"

#define PAGE_PRESENT 0x1ULL
#define PAGE_WRITABLE 0x2ULL
#define PAGE_LARGE 0x80ULL
#define PAGE_NX (1ULL << 63)
#define PAGE_ADDRESS_MASK 0x000FFFFFFFFFF000ULL
#define CR0_WP (1ULL << 16)
#define CR4_LA57 (1ULL << 12)
#define MSR_EFER 0xC0000080

STATIC UINT64 ReadCr0(VOID) {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

STATIC VOID WriteCr0(UINT64 Value) {
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Value) : "memory");
}

STATIC UINT64 ReadCr3(VOID) {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(Value));
  return Value;
}

STATIC UINT64 ReadCr4(VOID) {
  UINT64 Value;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Value));
  return Value;
}

STATIC UINT64 ReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}

/// The entry that maps Address and its level (1: 4 KiB, 2: 2 MiB, 3: 1 GiB),
/// or NULL at the first entry that is not present (*Level is then that level).
/// *Writable and *Executable gather the bits of every level on the way.
STATIC UINT64 *FindEntry(UINT64 Address, UINTN *Level, BOOLEAN *Writable, BOOLEAN *Executable) {
  UINTN Levels = (ReadCr4() & CR4_LA57) != 0 ? 5 : 4;
  UINT64 *Table = (UINT64 *)(UINTN)(ReadCr3() & PAGE_ADDRESS_MASK);
  *Writable = TRUE;
  *Executable = TRUE;
  for (UINTN Depth = Levels; Depth >= 1; Depth--) {
    UINT64 *Entry = &Table[(Address >> (12 + 9 * (Depth - 1))) & 0x1FF];
    *Level = Depth;
    if ((*Entry & PAGE_PRESENT) == 0) {
      return NULL;
    }
    *Writable = *Writable && (*Entry & PAGE_WRITABLE) != 0;
    *Executable = *Executable && (*Entry & PAGE_NX) == 0;
    if (Depth == 1 || (Depth <= 3 && (*Entry & PAGE_LARGE) != 0)) {
      return Entry;
    }
    Table = (UINT64 *)(UINTN)(*Entry & PAGE_ADDRESS_MASK);
  }
  return NULL;
}

VOID SmmPagingMappedPart(UINT64 *Start, UINT64 *End) {
  UINT64 First = 0;
  UINT64 Last = 0;
  for (UINT64 Address = *Start; Address < *End;) {
    UINTN Level;
    BOOLEAN Writable, Executable;
    UINT64 *Entry = FindEntry(Address, &Level, &Writable, &Executable);
    // The span that entry (or the missing one) covers, from its start.
    UINT64 Span = 1ULL << (12 + 9 * (Level - 1));
    UINT64 Next = (Address & ~(Span - 1)) + Span;
    if (Entry != NULL) {
      if (First == 0 && Last == 0) {
        First = Address;
      }
      Last = Next < *End ? Next : *End;
    }
    if (Next <= Address) {
      break;  // the top of the address space
    }
    Address = Next;
  }
  *Start = First;
  *End = Last;
}

VOID SmmPagingReport(CONST CHAR8 *CONST *Names, CONST UINT64 *Addresses, UINTN Count) {
  ProbePrint("VOK paging");
  ProbeField("cr0", ReadCr0());
  ProbeField("cr4", ReadCr4());
  ProbeField("efer", ReadMsr(MSR_EFER));
  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN Level;
    BOOLEAN Writable, Executable;
    UINT64 *Entry = FindEntry(Addresses[Index], &Level, &Writable, &Executable);
    ProbePrint(" ");
    ProbePrint(Names[Index]);
    ProbePrint("=");
    ProbePrintHex(Addresses[Index]);
    if (Entry == NULL) {
      ProbePrint(":absent");
    } else {
      ProbePrint(Writable ? ":rw" : ":ro");
      ProbePrint(Executable ? "x" : "-");
      ProbePrint(Level == 1 ? ":4k" : Level == 2 ? ":2m" : ":1g");
    }
  }
  ProbePrint("\n");
}

BOOLEAN SmmPagingUnmap(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT64 Address) {
  typedef EFI_STATUS(EFIAPI * ALLOCATE_PAGES)(UINT32 Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                              EFI_PHYSICAL_ADDRESS * Memory);
  UINTN Level;
  BOOLEAN Writable, Executable;
  UINT64 *Entry = FindEntry(Address, &Level, &Writable, &Executable);
  if (Entry == NULL) {
    return TRUE;
  }
  UINT64 Cr0 = ReadCr0();
  while (Level > 1) {
    // Split the large page into 512 pages of the level below, each with the
    // large page's attributes.
    EFI_PHYSICAL_ADDRESS Page = 0;
    if (EFI_ERROR(((ALLOCATE_PAGES)Smst->SmmAllocatePages)(0, EfiRuntimeServicesData, 1, &Page))) {
      return FALSE;
    }
    UINT64 *Table = (UINT64 *)(UINTN)Page;
    UINT64 Size = 1ULL << (12 + 9 * (Level - 1));
    UINT64 Base = *Entry & PAGE_ADDRESS_MASK & ~(Size - 1);
    UINT64 Attributes = *Entry & ~PAGE_ADDRESS_MASK;
    UINT64 Below = Size >> 9;
    for (UINTN Index = 0; Index < 512; Index++) {
      UINT64 Bits = Attributes;
      if (Level == 2) {
        // A 4 KiB entry has no size bit; its PAT bit is bit 7, a large one's bit 12.
        Bits &= ~(PAGE_LARGE | 0x1000ULL);
        Bits |= (Attributes & 0x1000ULL) != 0 ? PAGE_LARGE : 0;
      }
      Table[Index] = (Base + Index * Below) | Bits;
    }
    WriteCr0(Cr0 & ~CR0_WP);
    *Entry = (UINT64)Page | (*Entry & (PAGE_PRESENT | PAGE_WRITABLE | 0x4ULL | PAGE_NX)) | PAGE_WRITABLE;
    WriteCr0(Cr0);
    Entry = FindEntry(Address, &Level, &Writable, &Executable);
    if (Entry == NULL) {
      return FALSE;
    }
  }
  WriteCr0(Cr0 & ~CR0_WP);
  *Entry &= ~PAGE_PRESENT;
  WriteCr0(Cr0);
  __asm__ __volatile__("mov %%cr3, %%rax; mov %%rax, %%cr3" : : : "rax", "memory");
  return FindEntry(Address, &Level, &Writable, &Executable) == NULL;
}
