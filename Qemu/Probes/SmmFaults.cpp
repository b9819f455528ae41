/** @file
  The exception report in SMM and the list of SMM images it is read against.

  Each hooked vector has a stub that leaves room for the address to go on to,
  saves the volatile registers and rbx, calls the report with the frame the
  processor pushed, puts the previous handler's address in the room it left
  and returns into it: the previous handler then sees the stack as the
  processor left it.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "SmmFaults.h"

#include <Protocol/SmmAccess2.h>
#include "ProbeLib.h"

#define CR0_WP (1ULL << 16)
#define VECTOR_COUNT 32

typedef struct {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Attributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
} PROBE_IDT_GATE;

VOK_STATIC_ASSERT(sizeof(PROBE_IDT_GATE) == 16, "PROBE_IDT_GATE");

#pragma pack(push, 1)
typedef struct {
  UINT16 Limit;
  UINT64 Base;
} PROBE_IDTR;
#pragma pack(pop)

STATIC UINT64 mPrevious[VECTOR_COUNT];
STATIC BOOLEAN mHooked;

/// The vectors whose exceptions push an error code.
STATIC BOOLEAN HasErrorCode(UINT64 Vector) {
  return Vector == 8 || (Vector >= 10 && Vector <= 14) || Vector == 17 || Vector == 21 || Vector == 29 ||
         Vector == 30;
}

/// Frame: the error code (when the vector has one), then RIP, CS, RFLAGS,
/// RSP, SS as the processor pushed them. Returns where the stub goes on to.
VOK_EXTERN_C UINT64 EFIAPI ProbeFaultReport(CONST UINT64 *Frame, UINT64 Vector) {
  BOOLEAN Error = HasErrorCode(Vector);
  UINT64 Rip = Frame[Error ? 1 : 0];
  UINT64 Address = Rip;
  if (Vector == 14) {
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(Address));
  }
  ProbePrint("VOK fault");
  ProbeField("vector", Vector);
  ProbeField("address", Address);
  ProbeField("rip", Rip);
  ProbeField("error", Error ? Frame[0] : 0);
  ProbePrint("\n");
  UINT64 Previous = Vector < VECTOR_COUNT ? mPrevious[Vector] : 0;
  while (Previous == 0) {
    // Nothing to go on to: the host has the report and stops the machine.
    __asm__ __volatile__("cli; hlt");
  }
  return Previous;
}

// The stubs: "push $0" is the room for the address to go on to. Nine
// quadwords over the processor's frame, then RSP aligned down for the call
// with 32 bytes of home space below it.
#define PROBE_STUB(N)     \
  ".globl ProbeVector" #N \
  "\n"                    \
  "ProbeVector" #N        \
  ":\n"                   \
  "  push $0\n"           \
  "  push %rax\n"         \
  "  mov $" #N            \
  ", %eax\n"              \
  "  jmp ProbeFaultCommon\n"

__asm__(
    ".text\n"
    "ProbeFaultCommon:\n"
    "  push %rcx\n"
    "  push %rdx\n"
    "  push %r8\n"
    "  push %r9\n"
    "  push %r10\n"
    "  push %r11\n"
    "  push %rbx\n"
    "  mov %rsp, %rbx\n"
    "  mov %rax, %rdx\n"
    "  lea 72(%rsp), %rcx\n"
    "  and $-16, %rsp\n"
    "  sub $32, %rsp\n"
    "  call ProbeFaultReport\n"
    "  mov %rbx, %rsp\n"
    "  mov %rax, 64(%rsp)\n"
    "  pop %rbx\n"
    "  pop %r11\n"
    "  pop %r10\n"
    "  pop %r9\n"
    "  pop %r8\n"
    "  pop %rdx\n"
    "  pop %rcx\n"
    "  pop %rax\n"
    "  ret\n" PROBE_STUB(0) PROBE_STUB(1) PROBE_STUB(3) PROBE_STUB(4) PROBE_STUB(5) PROBE_STUB(6)
        PROBE_STUB(7) PROBE_STUB(8) PROBE_STUB(10) PROBE_STUB(11) PROBE_STUB(12) PROBE_STUB(13) PROBE_STUB(14)
            PROBE_STUB(16) PROBE_STUB(17) PROBE_STUB(18) PROBE_STUB(19) PROBE_STUB(20) PROBE_STUB(21));

#define PROBE_STUB_DECLARE(N) VOK_EXTERN_C VOID ProbeVector##N(VOID);
PROBE_STUB_DECLARE(0)
PROBE_STUB_DECLARE(1)
PROBE_STUB_DECLARE(3)
PROBE_STUB_DECLARE(4)
PROBE_STUB_DECLARE(5)
PROBE_STUB_DECLARE(6)
PROBE_STUB_DECLARE(7)
PROBE_STUB_DECLARE(8)
PROBE_STUB_DECLARE(10)
PROBE_STUB_DECLARE(11)
PROBE_STUB_DECLARE(12)
PROBE_STUB_DECLARE(13)
PROBE_STUB_DECLARE(14)
PROBE_STUB_DECLARE(16)
PROBE_STUB_DECLARE(17)
PROBE_STUB_DECLARE(18)
PROBE_STUB_DECLARE(19)
PROBE_STUB_DECLARE(20)
PROBE_STUB_DECLARE(21)

typedef struct {
  UINT8 Vector;
  VOID (*Stub)(VOID);
} PROBE_STUB_ENTRY;

// Every architectural exception but the NMI (vector 2, an interrupt that SMM
// may take for its own purposes).
STATIC CONST PROBE_STUB_ENTRY mStubs[] = {
    {0, ProbeVector0},   {1, ProbeVector1},   {3, ProbeVector3},   {4, ProbeVector4},   {5, ProbeVector5},
    {6, ProbeVector6},   {7, ProbeVector7},   {8, ProbeVector8},   {10, ProbeVector10}, {11, ProbeVector11},
    {12, ProbeVector12}, {13, ProbeVector13}, {14, ProbeVector14}, {16, ProbeVector16}, {17, ProbeVector17},
    {18, ProbeVector18}, {19, ProbeVector19}, {20, ProbeVector20}, {21, ProbeVector21},
};

#define SMRAM_RANGES 8
STATIC EFI_SMRAM_DESCRIPTOR mSmram[SMRAM_RANGES];
STATIC UINTN mSmramCount;
STATIC EFI_GUID mSmmAccess2Guid = {
    0xc2702b74, 0x800c, 0x4131, {0x87, 0x46, 0x8f, 0xb5, 0xb8, 0x9c, 0xe4, 0xac}};

STATIC BOOLEAN mStarted;

VOID SmmFaultsStart(EFI_BOOT_SERVICES *BootServices) {
  mStarted = TRUE;
  EFI_SMM_ACCESS2_PROTOCOL *Access = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&mSmmAccess2Guid, NULL, (VOID **)&Access)) || Access == NULL) {
    return;
  }
  UINTN Size = sizeof(mSmram);
  if (!EFI_ERROR(Access->GetCapabilities(Access, &Size, mSmram))) {
    mSmramCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  }
}

VOID SmmFaultsStartInMm(VOID) {
  mStarted = TRUE;
}

STATIC BOOLEAN InSmram(UINT64 Address) {
  for (UINTN Index = 0; Index < mSmramCount; Index++) {
    if (Address >= mSmram[Index].CpuStart && Address - mSmram[Index].CpuStart < mSmram[Index].PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

UINTN SmmFaultsHook(CONST CHAR8 *When, BOOLEAN InSmm) {
  if (!mStarted || mHooked) {
    return 0;
  }
  PROBE_IDTR Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  if (!InSmm && !InSmram(Idtr.Base)) {
    return 0;
  }
  mHooked = TRUE;
  UINTN Gates = ((UINTN)Idtr.Limit + 1) / sizeof(PROBE_IDT_GATE);
  PROBE_IDT_GATE *Table = (PROBE_IDT_GATE *)(UINTN)Idtr.Base;
  UINT64 Cr0;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  // The table may sit in pages that are already read-only.
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Cr0 & ~CR0_WP) : "memory");
  UINTN Hooked = 0;
  for (UINTN Index = 0; Index < ARRAY_SIZE(mStubs); Index++) {
    UINTN Vector = mStubs[Index].Vector;
    if (Vector >= Gates) {
      continue;
    }
    PROBE_IDT_GATE *Gate = &Table[Vector];
    mPrevious[Vector] =
        (UINT64)Gate->OffsetLow | ((UINT64)Gate->OffsetMiddle << 16) | ((UINT64)Gate->OffsetHigh << 32);
    UINT64 Handler = (UINT64)(UINTN)mStubs[Index].Stub;
    Gate->OffsetLow = (UINT16)Handler;
    Gate->OffsetMiddle = (UINT16)(Handler >> 16);
    Gate->OffsetHigh = (UINT32)(Handler >> 32);
    Hooked++;
  }
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Cr0) : "memory");
  ProbePrint("VOK hooked what=exceptions when=");
  ProbePrint(When);
  ProbeField("vectors", Hooked);
  ProbeField("idt", Idtr.Base);
  ProbePrint("\n");
  return Hooked;
}

STATIC EFI_GUID mLoadedImageGuid = PROBE_LOADED_IMAGE_PROTOCOL_GUID;

VOID SmmFaultsReportImage(CONST VOID *Base, UINT64 Size, CONST VOID *FilePath) {
  ProbePrint("VOK smm-image");
  ProbeField("base", (UINT64)(UINTN)Base);
  ProbeField("size", Size);
  // The file GUID of the first PI firmware-file node of the path.
  CONST UINT8 *Node = (CONST UINT8 *)FilePath;
  for (UINTN Count = 0; Node != NULL && Count < 16; Count++) {
    UINT16 Length = (UINT16)(Node[2] | (Node[3] << 8));
    if (Node[0] == 0x7F || Length < 4) {
      break;
    }
    if (Node[0] == 0x04 && Node[1] == 0x06 && Length >= 20) {
      ProbeFieldBytes("file", Node + 4, sizeof(EFI_GUID));
      break;
    }
    Node += Length;
  }
  ProbePrint("\n");
}

typedef EFI_STATUS(EFIAPI *PROBE_LOCATE_HANDLE)(UINT32 SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                                                UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *PROBE_HANDLE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                  VOID **Interface);
#define PROBE_BY_PROTOCOL 2

VOID SmmFaultsReportImages(EFI_SMM_SYSTEM_TABLE2 *Smst) {
  EFI_HANDLE Handles[64];
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(((PROBE_LOCATE_HANDLE)Smst->SmmLocateHandle)(PROBE_BY_PROTOCOL, &mLoadedImageGuid, NULL,
                                                             &Size, Handles))) {
    return;
  }
  PROBE_HANDLE_PROTOCOL HandleProtocol = (PROBE_HANDLE_PROTOCOL)Smst->SmmHandleProtocol;
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); Index++) {
    PROBE_LOADED_IMAGE *Image = NULL;
    if (!EFI_ERROR(HandleProtocol(Handles[Index], &mLoadedImageGuid, (VOID **)&Image)) && Image != NULL) {
      SmmFaultsReportImage(Image->ImageBase, Image->ImageSize, Image->FilePath);
    }
  }
}
