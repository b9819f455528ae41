/** @file
  The caller outside SMM of the firmware run: a DXE driver that sends one
  request at the end of DXE, before SMM ready-to-lock, for the handler's
  report of SMM's page tables then, and waits for the ready-to-boot event, which the boot manager signals
after the end of DXE and SMM ready-to-lock, just before it starts a boot option. Then, through
  EFI_SMM_COMMUNICATION_PROTOCOL.Communicate (each request an SMI), it asks
  the pre-probe's SMI handler for the driver's calls: processor numbers 1, 2,
  0 and 3, a null size and a null record, reported as the post-probe reports
  its own; then the configured number of valid calls alternating between
  processors 1 and 2, each answer compared with the first ones. Before the
  first of them it reads the host bridge's SMRAM registers and the start of
  TSEG from outside SMM. It marks each phase on the APM status port for the
  host's count of SMIs, and ends the emulator.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "HostBridge.h"
#include "PiSmi.h"
#include "ProbeLib.h"
#include "RuntimeSwitch.h"

#define EVT_NOTIFY_SIGNAL 0x00000200
#define TPL_CALLBACK 8
#define ALLOCATE_ANY_PAGES 0

typedef VOID(EFIAPI *PROBE_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
typedef EFI_STATUS(EFIAPI *PROBE_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                  PROBE_EVENT_NOTIFY NotifyFunction,
                                                  CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup,
                                                  EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *PROBE_ALLOCATE_PAGES)(UINT32 Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                 EFI_PHYSICAL_ADDRESS *Memory);

STATIC EFI_SYSTEM_TABLE *mSystemTable;
STATIC EFI_HANDLE mImageHandle;
STATIC BOOLEAN mHaveFirst;  // the first answers for processors 1 and 2 are in mFirst
STATIC VOK_PROBE_CONFIG mConfig;
STATIC BOOLEAN mStarted;
STATIC EFI_GUID mReadyToBootGuid = VOK_UEFI_READY_TO_BOOT_EVENT_GROUP_GUID;
STATIC EFI_GUID mEndOfDxeGuid = VOK_PI_END_OF_DXE_EVENT_GROUP_GUID;
STATIC EFI_GUID mCommunicationGuid = VOK_PI_SMM_COMMUNICATION_PROTOCOL_GUID;
STATIC EFI_GUID mDxeReadyToLockGuid = VOK_PI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
STATIC EFI_GUID mSmiProbeGuid = VOK_SMI_PROBE_GUID;

typedef struct {
  CONST CHAR8 *Name;
  UINT8 Number;
  UINT8 Flags;
} CALLER_CASE;

// The post-probe's calls, in its order.
STATIC CONST CALLER_CASE mCases[] = {
    {"processor1", 1, 0},
    {"processor2", 2, 0},
    {"number0", 0, 0},
    {"number3", 3, 0},
    {"null-size", 1, VOK_SMI_NULL_SIZE},
    {"null-buffer", 1, VOK_SMI_NULL_RECORD},
};

#define COMM_SIZE (VOK_PI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(VOK_SMI_MESSAGE))

STATIC VOK_PI_SMM_COMMUNICATION_PROTOCOL *mCommunication;
STATIC UINT8 *mComm;
STATIC VOID *mCallerData;  // a pool block of boot-services data, for the handler's paging report
STATIC VOK_SMI_MESSAGE mFirst[2];

/// What the records start with: zeros, the pattern, or its inverse.
typedef enum { FILL_ZERO, FILL_PATTERN, FILL_INVERSE } RECORD_FILL;
STATIC RECORD_FILL mFill;

/// What byte Index of a request's record holds before the call.
STATIC UINT8 FirstByte(UINTN Index, UINT8 Number) {
  if (Index == 1) {
    return Number;
  }
  return mFill == FILL_ZERO      ? 0
         : mFill == FILL_PATTERN ? VOK_PROBE_PATTERN(Index)
                                 : (UINT8)~VOK_PROBE_PATTERN(Index);
}

/// TRUE for the bytes a call may change: the driver's six values at 35 to
/// 58, and what the data-extract protocol placed in the handler's record.
STATIC BOOLEAN MayChange(CONST VOK_SMI_MESSAGE *Answer, UINTN Index) {
  if (Index >= 35 && Index < 59) {
    return TRUE;
  }
  for (UINTN Add = 0; Add < Answer->AddCount && Add < VOK_SMI_MAX_ADDS; Add++) {
    CONST VOK_SMI_ADD *A = &Answer->Adds[Add];
    BOOLEAN Placed = A->Status == EFI_SUCCESS && (A->Flags & VOK_SMI_ADD_OWN_RECORD) != 0 &&
                     (A->Flags & VOK_SMI_ADD_STRING) != 0;
    if (Placed && Index >= A->SizeOnEntry && Index < (UINTN)A->SizeOnEntry + 2 + A->Length) {
      return TRUE;
    }
  }
  return FALSE;
}

/// The bytes the call changed where it may not; *First gets the first one.
STATIC UINT32 WritesOutside(CONST VOK_SMI_MESSAGE *Answer, UINT8 Number, UINT32 *First) {
  UINT32 Count = 0;
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    if (!MayChange(Answer, Index) && Answer->Record[Index] != FirstByte(Index, Number)) {
      if (Count == 0) {
        *First = (UINT32)Index;
      }
      Count++;
    }
  }
  return Count;
}

STATIC VOID Copy(VOID *To, CONST VOID *From, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    ((UINT8 *)To)[Index] = ((CONST UINT8 *)From)[Index];
  }
}

STATIC UINT64 mTseg;  // the base of TSEG, once the host bridge has been read

// Requests sent in the current phase, and the last sequence number answered.
STATIC UINT32 mSent;
STATIC UINT32 mLastSequence;

/// Starts a phase: the host counts the SMIs QEMU sees from this mark on.
STATIC VOID BeginPhase(UINT8 Phase) {
  mSent = 0;
  ProbeOut8(VOK_APM_STATUS_PORT, VOK_APM_MARK(Phase));
}

/// Ends a phase with its line: the requests sent and the last sequence number.
STATIC VOID EndPhase(CONST CHAR8 *Name, UINT8 Phase) {
  ProbeOut8(VOK_APM_STATUS_PORT, VOK_APM_MARK_END);
  ProbePrint("VOK phase name=");
  ProbePrint(Name);
  ProbeField("mark", VOK_APM_MARK(Phase));
  ProbeField("sent", mSent);
  ProbeField("last-seq", mLastSequence);
  ProbePrint("\n");
}

/// Sends one request as an SMI; the answer is left in the buffer.
/// A request in the communication buffer, not yet sent.
STATIC VOK_SMI_MESSAGE *Prepare(UINT8 Number, UINT8 Flags) {
  VOK_PI_SMM_COMMUNICATE_HEADER *Header = (VOK_PI_SMM_COMMUNICATE_HEADER *)mComm;
  VOK_SMI_MESSAGE *Message = (VOK_SMI_MESSAGE *)(mComm + VOK_PI_SMM_COMMUNICATE_HEADER_SIZE);
  for (UINTN Index = 0; Index < COMM_SIZE; Index++) {
    mComm[Index] = 0;
  }
  Header->HeaderGuid = mSmiProbeGuid;
  Header->MessageLength = sizeof(VOK_SMI_MESSAGE);
  Message->Signature = VOK_SMI_SIGNATURE;
  Message->Number = Number;
  Message->Flags = Flags;
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    Message->Record[Index] = FirstByte(Index, Number);
  }
  Message->CallerCode = (UINT64)(UINTN)&Prepare;
  Message->CallerData = (UINT64)(UINTN)mCallerData;
  Message->TsegAddress = mTseg;
  return Message;
}

/// Sends the prepared request: one SMI.
STATIC EFI_STATUS Deliver(VOK_SMI_MESSAGE *Message) {
  UINTN Size = COMM_SIZE;
  mSent++;
  EFI_STATUS Status = mCommunication->Communicate(mCommunication, mComm, &Size);
  mLastSequence = Message->Sequence;
  return Status;
}

STATIC EFI_STATUS Send(UINT8 Number, UINT8 Flags, VOK_SMI_MESSAGE **Answer) {
  *Answer = Prepare(Number, Flags);
  return Deliver(*Answer);
}

STATIC VOID Report(CONST CALLER_CASE *Case, EFI_STATUS Sent, CONST VOK_SMI_MESSAGE *Answer) {
  UINTN Changed = 0;
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    Changed += Answer->Record[Index] != FirstByte(Index, Case->Number) ? 1 : 0;
  }
  ProbePrint("VOK call name=");
  ProbePrint(Case->Name);
  ProbeField("number", Case->Number);
  ProbeField("status", Answer->Status);
  ProbeField("size", Answer->Size);
  ProbeField("changed", Changed);
  ProbeField("buffer", Answer->RecordAddress);
  ProbeField("sizeptr", Answer->SizeAddress);
  ProbeField("communicate", Sent);
  ProbeField("seq", Answer->Sequence);
  ProbeField("locked", Answer->Locked);
  ProbeField("messages", Answer->Messages);
  ProbeField("adds", Answer->AddCount);
  UINT32 First = 0;
  ProbeField("outside", WritesOutside(Answer, Case->Number, &First));
  ProbeField("aps", Answer->ApAnswers);
  ProbeField("ap-mismatches", Answer->ApMismatches);
  ProbeFieldBytes("record", Answer->Record, VOK_PROBE_RECORD_SIZE);
  ProbePrint("\n");
}

/// TRUE when two answers agree in everything but their requests' flags,
/// their sequence numbers and the record bytes that the call may not change
/// (those hold each request's own fill, checked apart).
STATIC BOOLEAN SameAnswer(CONST VOK_SMI_MESSAGE *A, CONST VOK_SMI_MESSAGE *B) {
  CONST UINT8 *Left = (CONST UINT8 *)A;
  CONST UINT8 *Right = (CONST UINT8 *)B;
  for (UINTN Index = OFFSET_OF(VOK_SMI_MESSAGE, Status); Index < sizeof(VOK_SMI_MESSAGE); Index++) {
    BOOLEAN InSequence = Index >= OFFSET_OF(VOK_SMI_MESSAGE, Sequence) &&
                         Index < OFFSET_OF(VOK_SMI_MESSAGE, Sequence) + sizeof(A->Sequence);
    BOOLEAN InRecord = Index >= OFFSET_OF(VOK_SMI_MESSAGE, Record) &&
                       Index < OFFSET_OF(VOK_SMI_MESSAGE, Record) + VOK_PROBE_RECORD_SIZE;
    if (InRecord && !MayChange(A, Index - OFFSET_OF(VOK_SMI_MESSAGE, Record))) {
      continue;
    }
    if (!InSequence && Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

STATIC VOID LockedRequests(VOID);

/// The communication protocol and the buffers, found once; FALSE (with an
/// error line) when they cannot be had.
STATIC BOOLEAN Prepare(VOID) {
  if (mComm != NULL) {
    return TRUE;
  }
  EFI_STATUS Locate =
      mSystemTable->BootServices->LocateProtocol(&mCommunicationGuid, NULL, (VOID **)&mCommunication);
  if (EFI_ERROR(Locate) || mCommunication == NULL) {
    ProbePrint("VOK error what=smm-communication\n");
    return FALSE;
  }
  // The buffer lives in runtime memory, which stays outside what the OS may
  // reuse, as SMM communication buffers must.
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Allocated = ((PROBE_ALLOCATE_PAGES)mSystemTable->BootServices->AllocatePages)(
      ALLOCATE_ANY_PAGES, EfiRuntimeServicesData, (COMM_SIZE + 4095) / 4096, &Address);
  if (EFI_ERROR(Allocated)) {
    ProbePrint("VOK error what=comm-buffer\n");
    return FALSE;
  }
  mComm = (UINT8 *)(UINTN)Address;
  mSystemTable->BootServices->AllocatePool(EfiBootServicesData, 64, &mCallerData);
  return TRUE;
}

/// At the end of DXE, before ready-to-lock: one request that only asks for
/// the page-table report, so that what the lock takes out shows as there
/// before it.
STATIC VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  if (mStarted || !Prepare()) {
    return;
  }
  BeginPhase(VOK_PHASE_BEFORE_LOCK);
  VOK_SMI_MESSAGE *Answer;
  EFI_STATUS Sent = Send(0, VOK_SMI_PAGING_ONLY, &Answer);
  if (EFI_ERROR(Sent)) {
    ProbePrint("VOK error what=communicate");
    ProbeField("status", Sent);
    ProbePrint("\n");
  }
  EndPhase("before-lock", VOK_PHASE_BEFORE_LOCK);
}

STATIC VOID RunRequests(VOID) {
  VOID *ReadyToLock = NULL;
  EFI_STATUS Locate = mSystemTable->BootServices->LocateProtocol(&mDxeReadyToLockGuid, NULL, &ReadyToLock);
  ProbePrint("VOK ready-to-boot");
  ProbeField("dxe-ready-to-lock", EFI_ERROR(Locate) ? 0 : 1);
  ProbePrint("\n");
  if (!Prepare()) {
    return;
  }
  mTseg = HostBridgeReport();
  HostBridgeLockTest(mTseg);
  BeginPhase(VOK_PHASE_LOCKED);
  LockedRequests();
  EndPhase("locked", VOK_PHASE_LOCKED);
}

/// The calls after ready-to-lock: the post-probe's six, then the repeats.
STATIC VOID LockedRequests(VOID) {
  mFill = (mConfig.Flags & VOK_PROBE_ZERO_RECORD) != 0 ? FILL_ZERO : FILL_PATTERN;
  for (UINTN Index = 0; Index < ARRAY_SIZE(mCases); Index++) {
    VOK_SMI_MESSAGE *Answer;
    EFI_STATUS Sent = Send(mCases[Index].Number, mCases[Index].Flags, &Answer);
    if (EFI_ERROR(Sent) || Answer->Sequence == 0) {
      ProbePrint("VOK error what=communicate");
      ProbeField("status", Sent);
      ProbePrint("\n");
      return;
    }
    if (Answer->Found == 0) {
      return;  // the driver's protocol is not there; the handler said so
    }
    Report(&mCases[Index], Sent, Answer);
    if (Index < 2) {
      Copy(&mFirst[Index], Answer, sizeof(VOK_SMI_MESSAGE));
      mHaveFirst = Index == 1;
    }
  }

  UINT32 Mismatches = 0;
  UINT32 FirstMismatch = 0;
  UINT32 Unlocked = 0;
  UINT32 Messages = 0;
  UINT32 Last = 0;
  UINT32 OutsideCalls = 0;
  UINT32 FirstOutside = 0;
  UINT32 OutsideByte = 0;
  UINT32 Inverse = 0;
  UINT32 ApAnswers = 0;
  UINT32 ApMismatches = 0;
  for (UINT32 Call = 0; Call < mConfig.Repeats; Call++) {
    UINT8 Number = (UINT8)(1 + (Call & 1));
    // Each processor's record alternates between the pattern and its
    // inverse, so that a write of any value outside the driver's part shows.
    mFill = (Call & 2) != 0 ? FILL_INVERSE : FILL_PATTERN;
    Inverse += mFill == FILL_INVERSE ? 1 : 0;
    VOK_SMI_MESSAGE *Answer;
    EFI_STATUS Sent = Send(Number, VOK_SMI_QUIET, &Answer);
    ApAnswers += Answer->ApAnswers;
    ApMismatches += Answer->ApMismatches;
    UINT32 Byte = 0;
    if (WritesOutside(Answer, Number, &Byte) != 0) {
      if (OutsideCalls == 0) {
        FirstOutside = Call + 1;
        OutsideByte = Byte;
      }
      OutsideCalls++;
    }
    Messages += Answer->Messages;
    Unlocked += Answer->Locked != 0 ? 0 : 1;
    Last = Answer->Sequence;
    if (EFI_ERROR(Sent) || !SameAnswer(Answer, &mFirst[Number - 1])) {
      if (Mismatches == 0) {
        FirstMismatch = Call + 1;
      }
      Mismatches++;
    }
  }
  ProbePrint("VOK repeat");
  ProbeField("calls", mConfig.Repeats);
  ProbeField("mismatches", Mismatches);
  ProbeField("first-mismatch", FirstMismatch);
  ProbeField("unlocked", Unlocked);
  ProbeField("messages", Messages);
  ProbeField("last-seq", Last);
  ProbeField("inverse", Inverse);
  ProbeField("outside-calls", OutsideCalls);
  ProbeField("first-outside", FirstOutside);
  ProbeField("outside-byte", OutsideByte);
  ProbeField("ap-answers", ApAnswers);
  ProbeField("ap-mismatches", ApMismatches);
  ProbePrint("\n");
}

//
// The runtime phases: the same requests after ExitBootServices, and after
// SetVirtualAddressMap, through the communication protocol as an OS would
// call it (the buffer and the protocol are in runtime memory).
//

STATIC VOID CopyBytes(VOID *Destination, CONST VOID *Source, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    ((UINT8 *)Destination)[Index] = ((CONST UINT8 *)Source)[Index];
  }
}

/// After ExitBootServices, the memory the OS now owns is filled with a
/// pattern where SMM could read it (SMM's page tables say which parts, one
/// query SMI for every VOK_SMI_MAX_RANGES regions), as an OS that takes it
/// over would overwrite it: answers that still equal the first ones came
/// from nowhere the OS owns.
#define OS_MEMORY_MAX_REGIONS 64
STATIC VOID OverwriteOsMemory(VOID) {
  UINT64 Ranges[2 * OS_MEMORY_MAX_REGIONS];
  UINTN Count = RuntimeOsMemoryRanges(Ranges, OS_MEMORY_MAX_REGIONS);
  UINT64 Owned = 0;
  UINT64 Filled = 0;
  UINT32 Queries = 0;
  for (UINTN First = 0; First < Count; First += VOK_SMI_MAX_RANGES) {
    UINTN InQuery = Count - First < VOK_SMI_MAX_RANGES ? Count - First : VOK_SMI_MAX_RANGES;
    UINT64 Query[2 * VOK_SMI_MAX_RANGES];
    for (UINTN Index = 0; Index < 2 * VOK_SMI_MAX_RANGES; Index++) {
      Query[Index] = Index < 2 * InQuery ? Ranges[2 * First + Index] : 0;
    }
    VOK_SMI_MESSAGE *Message = Prepare(0, VOK_SMI_MAPPED_QUERY);
    CopyBytes(Message->Record, Query, sizeof(Query));
    EFI_STATUS Sent = Deliver(Message);
    Queries++;
    UINT64 Mapped[2 * VOK_SMI_MAX_RANGES];
    CopyBytes(Mapped, Message->Record, sizeof(Mapped));
    for (UINTN Index = 0; Index < InQuery; Index++) {
      Owned += Query[2 * Index + 1] - Query[2 * Index];
      // Without SMM's answer the whole region is filled.
      UINT64 Start = EFI_ERROR(Sent) ? Query[2 * Index] : Mapped[2 * Index];
      UINT64 End = EFI_ERROR(Sent) ? Query[2 * Index + 1] : Mapped[2 * Index + 1];
      if (End > Start && Start >= Query[2 * Index] && End <= Query[2 * Index + 1]) {
        RuntimeFill(Start, End);
        Filled += End - Start;
      }
    }
  }
  ProbePrint("VOK os-memory");
  ProbeField("regions", Count);
  ProbeField("bytes", Owned);
  ProbeField("mapped", Filled);
  ProbeField("queries", Queries);
  ProbePrint("\n");
}

/// Processors 1 and 2 once more in a runtime phase, each answer compared
/// with the first one.
STATIC VOID RuntimeRequests(CONST CHAR8 *Name, UINT8 Phase, BOOLEAN OverwriteFirst) {
  BeginPhase(Phase);
  if (OverwriteFirst) {
    OverwriteOsMemory();
  }
  mFill = FILL_PATTERN;
  UINT32 Mismatches = 0;
  UINT32 Outside = 0;
  UINT32 ApAnswers = 0;
  UINT8 SeenInSmm = 0xFF;  // what every answer of the phase said of it
  for (UINT8 Number = 1; Number <= 2; Number++) {
    VOK_SMI_MESSAGE *Answer;
    EFI_STATUS Sent = Send(Number, VOK_SMI_QUIET, &Answer);
    ApAnswers += Answer->ApAnswers;
    SeenInSmm &= EFI_ERROR(Sent) ? 0 : Answer->Runtime;
    UINT32 Byte = 0;
    Outside += WritesOutside(Answer, Number, &Byte) != 0 ? 1 : 0;
    if (EFI_ERROR(Sent) || !SameAnswer(Answer, &mFirst[Number - 1]) || Answer->ApMismatches != 0) {
      Mismatches++;
    }
  }
  ProbePrint("VOK runtime phase=");
  ProbePrint(Name);
  ProbeField("calls", 2);
  ProbeField("mismatches", Mismatches);
  ProbeField("outside", Outside);
  ProbeField("ap-answers", ApAnswers);
  ProbeField("smm", SeenInSmm);
  ProbePrint("\n");
  EndPhase(Name, Phase);
}

STATIC VOID RuntimePhases(VOID) {
  if (!mHaveFirst) {
    return;  // no driver to call
  }
  if (!RuntimeExitBootServices(mSystemTable, mImageHandle)) {
    ProbePrint("VOK error what=exit-boot-services\n");
    return;
  }
  RuntimeRequests("after-exit-boot-services", VOK_PHASE_AFTER_EXIT_BOOT_SERVICES, TRUE);
  if (!RuntimeSetIdentityMap(mSystemTable)) {
    ProbePrint("VOK error what=set-virtual-address-map\n");
    return;
  }
  RuntimeRequests("after-virtual-address-map", VOK_PHASE_AFTER_VIRTUAL_ADDRESS_MAP, FALSE);
}

STATIC VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  if (mStarted) {
    return;
  }
  mStarted = TRUE;
  RunRequests();
  RuntimePhases();
  ProbePrint("VOK done\n");
  ProbeExit(0x20);
}

VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  ProbeReadConfig(&mConfig);
  if ((mConfig.Flags & VOK_PROBE_SMI_CALLS) == 0) {
    return EFI_SUCCESS;
  }
  PROBE_CREATE_EVENT_EX CreateEventEx = (PROBE_CREATE_EVENT_EX)SystemTable->BootServices->CreateEventEx;
  EFI_EVENT Event;
  EFI_STATUS Status =
      CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, NULL, &mReadyToBootGuid, &Event);
  EFI_EVENT EndOfDxe;
  EFI_STATUS EndOfDxeStatus =
      CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, NULL, &mEndOfDxeGuid, &EndOfDxe);
  ProbePrint("VOK caller-loaded");
  ProbeField("status", Status);
  ProbeField("end-of-dxe", EndOfDxeStatus);
  ProbePrint("\n");
  return EFI_SUCCESS;
}
