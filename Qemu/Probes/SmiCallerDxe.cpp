/** @file
  The caller outside SMM of the firmware run: a DXE driver that waits for the
  ready-to-boot event, which the boot manager signals after the end of DXE and
  SMM ready-to-lock, just before it starts a boot option. Then, through
  EFI_SMM_COMMUNICATION_PROTOCOL.Communicate (each request an SMI), it asks
  the pre-probe's SMI handler for the driver's calls: processor numbers 1, 2,
  0 and 3, a null size and a null record, reported as the post-probe reports
  its own; then the configured number of valid calls alternating between
  processors 1 and 2, each answer compared with the first ones. It ends the
  emulator.
**/
#include "PiSmi.h"
#include "ProbeLib.h"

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
STATIC VOK_PROBE_CONFIG mConfig;
STATIC BOOLEAN mStarted;
STATIC EFI_GUID mReadyToBootGuid = VOK_UEFI_READY_TO_BOOT_EVENT_GROUP_GUID;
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

/// What byte Index of a request's record holds before the call.
STATIC UINT8 FirstByte(UINTN Index, UINT8 Number) {
  if (Index == 1) {
    return Number;
  }
  return (mConfig.Flags & VOK_PROBE_ZERO_RECORD) != 0 ? 0 : VOK_PROBE_PATTERN(Index);
}

STATIC VOID Copy(VOID *To, CONST VOID *From, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    ((UINT8 *)To)[Index] = ((CONST UINT8 *)From)[Index];
  }
}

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
STATIC EFI_STATUS Send(UINT8 Number, UINT8 Flags, VOK_SMI_MESSAGE **Answer) {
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
  Message->CallerCode = (UINT64)(UINTN)&Send;
  Message->CallerData = (UINT64)(UINTN)mCallerData;
  UINTN Size = COMM_SIZE;
  *Answer = Message;
  mSent++;
  EFI_STATUS Status = mCommunication->Communicate(mCommunication, mComm, &Size);
  mLastSequence = Message->Sequence;
  return Status;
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
  ProbeFieldBytes("record", Answer->Record, VOK_PROBE_RECORD_SIZE);
  ProbePrint("\n");
}

/// TRUE when two answers agree in everything but their requests' flags and
/// their sequence numbers.
STATIC BOOLEAN SameAnswer(CONST VOK_SMI_MESSAGE *A, CONST VOK_SMI_MESSAGE *B) {
  CONST UINT8 *Left = (CONST UINT8 *)A;
  CONST UINT8 *Right = (CONST UINT8 *)B;
  for (UINTN Index = OFFSET_OF(VOK_SMI_MESSAGE, Status); Index < sizeof(VOK_SMI_MESSAGE); Index++) {
    BOOLEAN InSequence = Index >= OFFSET_OF(VOK_SMI_MESSAGE, Sequence) &&
                         Index < OFFSET_OF(VOK_SMI_MESSAGE, Sequence) + sizeof(A->Sequence);
    if (!InSequence && Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

STATIC VOID LockedRequests(VOID);

STATIC VOID RunRequests(VOID) {
  VOID *ReadyToLock = NULL;
  EFI_STATUS Locate = mSystemTable->BootServices->LocateProtocol(&mDxeReadyToLockGuid, NULL, &ReadyToLock);
  ProbePrint("VOK ready-to-boot");
  ProbeField("dxe-ready-to-lock", EFI_ERROR(Locate) ? 0 : 1);
  ProbePrint("\n");
  Locate = mSystemTable->BootServices->LocateProtocol(&mCommunicationGuid, NULL, (VOID **)&mCommunication);
  if (EFI_ERROR(Locate) || mCommunication == NULL) {
    ProbePrint("VOK error what=smm-communication\n");
    return;
  }
  // The buffer lives in runtime memory, which stays outside what the OS may
  // reuse, as SMM communication buffers must.
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Allocated = ((PROBE_ALLOCATE_PAGES)mSystemTable->BootServices->AllocatePages)(
      ALLOCATE_ANY_PAGES, EfiRuntimeServicesData, (COMM_SIZE + 4095) / 4096, &Address);
  if (EFI_ERROR(Allocated)) {
    ProbePrint("VOK error what=comm-buffer\n");
    return;
  }
  mComm = (UINT8 *)(UINTN)Address;
  mSystemTable->BootServices->AllocatePool(EfiBootServicesData, 64, &mCallerData);

  BeginPhase(VOK_PHASE_LOCKED);
  LockedRequests();
  EndPhase("locked", VOK_PHASE_LOCKED);
}

/// The calls after ready-to-lock: the post-probe's six, then the repeats.
STATIC VOID LockedRequests(VOID) {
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
    }
  }

  UINT32 Mismatches = 0;
  UINT32 FirstMismatch = 0;
  UINT32 Unlocked = 0;
  UINT32 Messages = 0;
  UINT32 Last = 0;
  for (UINT32 Call = 0; Call < mConfig.Repeats; Call++) {
    UINT8 Number = (UINT8)(1 + (Call & 1));
    VOK_SMI_MESSAGE *Answer;
    EFI_STATUS Sent = Send(Number, VOK_SMI_QUIET, &Answer);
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
  ProbePrint("\n");
}

STATIC VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  if (mStarted) {
    return;
  }
  mStarted = TRUE;
  RunRequests();
  ProbePrint("VOK done\n");
  ProbeExit(0x20);
}

VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  mSystemTable = SystemTable;
  ProbeReadConfig(&mConfig);
  if ((mConfig.Flags & VOK_PROBE_SMI_CALLS) == 0) {
    return EFI_SUCCESS;
  }
  PROBE_CREATE_EVENT_EX CreateEventEx = (PROBE_CREATE_EVENT_EX)SystemTable->BootServices->CreateEventEx;
  EFI_EVENT Event;
  EFI_STATUS Status =
      CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, NULL, &mReadyToBootGuid, &Event);
  ProbePrint("VOK caller-loaded");
  ProbeField("status", Status);
  ProbePrint("\n");
  return EFI_SUCCESS;
}
