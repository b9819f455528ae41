/** @file
  The pre-probe's SMI handler and its watch of the end of DXE and of
  ready-to-lock in SMM.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "SmiProbe.h"

#include <Protocol/VokCpuStateInfoSmm.h>
#include "GuardControls.h"
#include "PiSmi.h"
#include "PoolWatch.h"
#include "ProbeLib.h"
#include "SmmFaults.h"
#include "SmmPaging.h"

STATIC EFI_GUID mSmiProbeGuid = VOK_SMI_PROBE_GUID;
STATIC EFI_GUID mReadyToLockGuid = VOK_PI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
STATIC EFI_GUID mEndOfDxeGuid = VOK_PI_SMM_END_OF_DXE_PROTOCOL_GUID;
STATIC EFI_GUID mCpuStateInfoGuid = EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL_GUID;
// The SMM core installs this protocol in the SMM protocol database when the
// boot services end (its handler of the exit-boot-services event).
STATIC EFI_GUID mSmmExitBootServicesGuid = {
    0x296eb418, 0xc4c8, 0x4e05, {0xab, 0x59, 0x39, 0xe8, 0xaf, 0x56, 0xf0, 0x0a}};

// The part of the PI runtime architectural protocol read here.
typedef struct {
  UINT8 Lists[32];  // ImageHead, EventHead
  UINTN MemoryDescriptorSize;
  UINT32 MemoryDescriptorVersion;
  UINTN MemoryMapSize;
  VOID *MemoryMapPhysical;
  VOID *MemoryMapVirtual;
  BOOLEAN VirtualMode;
  BOOLEAN AtRuntime;
} PROBE_RUNTIME_ARCH;
VOK_STATIC_ASSERT(OFFSET_OF(PROBE_RUNTIME_ARCH, VirtualMode) == 72, "VirtualMode");
VOK_STATIC_ASSERT(OFFSET_OF(PROBE_RUNTIME_ARCH, AtRuntime) == 73, "AtRuntime");

STATIC CONST volatile PROBE_RUNTIME_ARCH *mRuntimeArch;
STATIC BOOLEAN mSawExitBootServices;

STATIC EFI_SMM_SYSTEM_TABLE2 *mSmst;
STATIC UINT32 mFlags;
STATIC CONST volatile UINT8 *mSmbiosTable;
STATIC BOOLEAN mLocked;
// Counts requests that pass the size and signature checks, paging-only ones included. The first
// gets 1, so a 0 in the caller's zeroed buffer means that no request was answered.
STATIC UINT32 mSequence;
// Set by the first full request even when the lookup fails, so the protocol is searched for once
// only.
STATIC BOOLEAN mLookedUp;
STATIC EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *mCpuStateInfo;

// What the current call's callees saw.
STATIC BOOLEAN mInCall;
STATIC BOOLEAN mQuiet;
// The record of each call, with a guard right after its end: a canary
// region refilled before each call and checked after it, so that a write
// past the record's last byte is named with its offset.
typedef struct {
  UINT8 Record[VOK_PROBE_RECORD_SIZE];
  UINT8 Guard[VOK_PROBE_GUARD_SIZE];
} GUARDED_RECORD;
STATIC GUARDED_RECORD mGuarded;
#define mRecord (mGuarded.Record)
// Only compared with, never read through: it is the address of a local of ProbeSmiHandler and
// means something only during the call.
STATIC UINT16 *mSizeAddress;
// Goes on counting after mAdds is full, so a reader must also stop at VOK_SMI_MAX_ADDS.
STATIC UINT32 mAddCount;
STATIC UINT32 mMessages;
STATIC VOK_SMI_ADD mAdds[VOK_SMI_MAX_ADDS];

// The same call on another processor in SMM.
typedef VOID(EFIAPI *PROBE_AP_PROCEDURE)(VOID *Argument);
typedef EFI_STATUS(EFIAPI *PROBE_STARTUP_THIS_AP)(PROBE_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                  VOID *Argument);

typedef struct {
  UINT8 Record[VOK_PROBE_RECORD_SIZE];
  UINT8 Guard[VOK_PROBE_GUARD_SIZE];
  UINT16 Size;
  UINT8 Flags;
  EFI_STATUS Status;
  volatile UINT32 Done;
} AP_CALL;

// One block serves all the other processors, which is why they are started one after another.
STATIC AP_CALL mApCall;
// The record as it was before the call. The call may change mRecord, so the other processors'
// records are filled from this copy.
STATIC UINT8 mRequest[VOK_PROBE_RECORD_SIZE];
STATIC volatile BOOLEAN mOnAp;

/// The guard's fill for this SMI: two values in turn, so that a write of
/// either one still shows in the next SMI.
STATIC UINT8 GuardByte(VOID) {
  return (mSequence & 1) != 0 ? VOK_PROBE_GUARD_BYTE : (UINT8)~VOK_PROBE_GUARD_BYTE;
}

STATIC VOID ArmGuard(UINT8 *Guard) {
  UINT8 Fill = GuardByte();
  for (UINTN Index = 0; Index < VOK_PROBE_GUARD_SIZE; Index++) {
    Guard[Index] = Fill;
  }
}

/// Reports on a line "VOK guard-write" the first byte past the record that
/// the call changed: its offset from the record's start and its value.
STATIC VOID CheckGuard(CONST UINT8 *Guard, CONST CHAR8 *Who) {
  UINT8 Fill = GuardByte();
  for (UINTN Index = 0; Index < VOK_PROBE_GUARD_SIZE; Index++) {
    if (Guard[Index] != Fill) {
      ProbePrint("VOK guard-write record=");
      ProbePrint(Who);
      ProbeField("seq", mSequence);
      ProbeField("offset", VOK_PROBE_RECORD_SIZE + Index);
      ProbeField("value", Guard[Index]);
      ProbePrint("\n");
      return;
    }
  }
}

VOID SmiProbeSetRuntimeArch(CONST VOID *RuntimeArch) {
  mRuntimeArch = (CONST volatile PROBE_RUNTIME_ARCH *)RuntimeArch;
}

/// The runtime phase as SMM sees it now.
STATIC UINT8 RuntimeState(VOID) {
  UINT8 State = mSawExitBootServices ? VOK_SMI_RUNTIME_EXIT_BOOT_SERVICES : 0;
  if (mRuntimeArch != NULL) {
    State |= VOK_SMI_RUNTIME_KNOWN;
    State |= mRuntimeArch->AtRuntime ? VOK_SMI_RUNTIME_AT_RUNTIME : 0;
    State |= mRuntimeArch->VirtualMode ? VOK_SMI_RUNTIME_VIRTUAL_MODE : 0;
  }
  return State;
}

// Calls on other processors are quiet whatever the request's flags say; the handler's own call is
// quiet only with VOK_SMI_QUIET.
BOOLEAN SmiProbeQuiet(VOID) {
  return (mInCall && mQuiet) || mOnAp;
}

STATIC VOID EFIAPI ApCall(VOID *Argument) {
  AP_CALL *Call = (AP_CALL *)Argument;
  Call->Status = mCpuStateInfo->GetCpuSnmpVariableData(
      mCpuStateInfo, (Call->Flags & VOK_SMI_NULL_RECORD) != 0 ? NULL : Call->Record,
      (Call->Flags & VOK_SMI_NULL_SIZE) != 0 ? NULL : &Call->Size);
  // The release store comes last, so a processor that sees Done as 1 also sees the status, size
  // and record written before it.
  __atomic_store_n(&Call->Done, 1, __ATOMIC_RELEASE);
}

/// Makes the call of this SMI once more on each other processor in SMM and
/// compares its answer with this processor's; *Answers gets how many did.
STATIC UINT32 CompareOnOtherProcessors(UINT8 Flags, EFI_STATUS Status, UINT16 Size, UINT32 *Answers) {
  UINT32 Mismatches = 0;
  *Answers = 0;
  PROBE_STARTUP_THIS_AP StartupThisAp = (PROBE_STARTUP_THIS_AP)mSmst->SmmStartupThisAp;
  for (UINTN Cpu = 0; Cpu < mSmst->NumberOfCpus; Cpu++) {
    if (Cpu == mSmst->CurrentlyExecutingCpu) {
      continue;
    }
    for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
      mApCall.Record[Index] = mRequest[Index];
    }
    ArmGuard(mApCall.Guard);
    mApCall.Size = 0;
    mApCall.Flags = Flags;
    mApCall.Status = EFI_NOT_READY;
    mApCall.Done = 0;
    mOnAp = TRUE;
    // A processor that is not present, or not in SMM, is refused here.
    if (EFI_ERROR(StartupThisAp(ApCall, Cpu, &mApCall))) {
      mOnAp = FALSE;
      continue;
    }
    for (UINT64 Spin = 0; __atomic_load_n(&mApCall.Done, __ATOMIC_ACQUIRE) == 0 && Spin < (1ULL << 32);
         Spin++) {
      __asm__ __volatile__("pause");
    }
    mOnAp = FALSE;
    CheckGuard(mApCall.Guard, "ap");
    (*Answers)++;
    BOOLEAN Same = mApCall.Done != 0 && mApCall.Status == Status && mApCall.Size == Size;
    for (UINTN Index = 0; Same && Index < VOK_PROBE_RECORD_SIZE; Index++) {
      Same = mApCall.Record[Index] == mRecord[Index];
    }
    Mismatches += Same ? 0 : 1;
  }
  return Mismatches;
}

// Notes made outside the handler's own call are dropped. That includes those from other
// processors, because mInCall is already FALSE when they run.
VOID SmiProbeNoteAdd(BOOLEAN ThisIsInstance, UINTN Arg2, UINTN Arg3, UINTN Code, CONST UINT16 *Size,
                     UINT16 SizeOnEntry, CONST CHAR8 *String, CONST UINT8 *Buffer, EFI_STATUS Status) {
  if (!mInCall) {
    return;
  }
  if (mAddCount < VOK_SMI_MAX_ADDS) {
    VOK_SMI_ADD *Add = &mAdds[mAddCount];
    Add->Code = Code;
    Add->Status = Status;
    Add->Arg2 = Arg2;
    Add->Arg3 = Arg3;
    // Pointer identity shows whether the callee was handed this call's own size and record. A null
    // Size cannot match, as mSizeAddress points to a real variable during the call.
    Add->Flags =
        (UINT8)((ThisIsInstance ? VOK_SMI_ADD_THIS : 0) | (Size == mSizeAddress ? VOK_SMI_ADD_OWN_SIZE : 0) |
                (Buffer == mRecord ? VOK_SMI_ADD_OWN_RECORD : 0));
    if (Size != NULL) {
      Add->Flags |= VOK_SMI_ADD_SIZE;
      Add->SizeOnEntry = SizeOnEntry;
    }
    if (String != NULL) {
      Add->Flags |= VOK_SMI_ADD_STRING;
      UINTN Length = 0;
      // Stops one byte short of the array, so the zero left by ClearAnswer ends the text; a longer
      // string is cut. The caller derives the bytes that may change from Length: with SizeOnEntry
      // 59 and Length 5 they are 59 to 65, two more than the text.
      while (Length < sizeof(Add->Text) - 1 && String[Length] != 0) {
        Add->Text[Length] = String[Length];
        Length++;
      }
      Add->Length = (UINT8)Length;
    }
  }
  mAddCount++;
}

VOID SmiProbeNoteMessage(VOID) {
  if (mInCall) {
    mMessages++;
  }
}

STATIC EFI_STATUS EFIAPI ProbeSmiHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                         UINTN *CommBufferSize);

// Clears whole entries, not just the count: all of them are copied into the answer, and the caller
// compares answers byte by byte.
STATIC VOID ClearAnswer(VOID) {
  mAddCount = 0;
  mMessages = 0;
  UINT8 *Bytes = (UINT8 *)mAdds;
  for (UINTN Index = 0; Index < sizeof(mAdds); Index++) {
    Bytes[Index] = 0;
  }
}

/// The request before ready-to-lock: how SMM's page tables map the caller's
/// memory then; no call.
STATIC VOID AnswerPagingOnly(VOK_SMI_MESSAGE *Message, VOID *CommBuffer) {
  CONST CHAR8 *Names[] = {"comm", "caller-code", "caller-data"};
  UINT64 Addresses[] = {(UINT64)(UINTN)CommBuffer, Message->CallerCode, Message->CallerData};
  ProbePrint("VOK before-lock");
  ProbeField("locked", mLocked ? 1 : 0);
  ProbeField("seq", mSequence);
  ProbePrint("\n");
  SmmPagingReport(Names, Addresses, ARRAY_SIZE(Names));
  Message->Sequence = mSequence;
  Message->Locked = mLocked ? 1 : 0;
}

/// Which parts of the caller's ranges SMM's page tables map (the ranges are
/// copied into SMRAM first: the buffer outside may change meanwhile).
STATIC VOID AnswerMappedQuery(VOK_SMI_MESSAGE *Message) {
  UINT64 Ranges[2 * VOK_SMI_MAX_RANGES];
  UINT8 *Bytes = (UINT8 *)Ranges;
  for (UINTN Index = 0; Index < sizeof(Ranges); Index++) {
    Bytes[Index] = Message->Record[Index];
  }
  for (UINTN Index = 0; Index < VOK_SMI_MAX_RANGES; Index++) {
    if (Ranges[2 * Index + 1] > Ranges[2 * Index]) {
      SmmPagingMappedPart(&Ranges[2 * Index], &Ranges[2 * Index + 1]);
    } else {
      Ranges[2 * Index] = 0;
      Ranges[2 * Index + 1] = 0;
    }
  }
  for (UINTN Index = 0; Index < sizeof(Ranges); Index++) {
    Message->Record[Index] = Bytes[Index];
  }
  Message->Sequence = mSequence;
  Message->Locked = mLocked ? 1 : 0;
}

/// The first request to the driver: its protocol located, what SMM reads at
/// the start of TSEG, SMM's page tables as the firmware left them after
/// ready-to-lock, and the controls that act once.
STATIC VOID FirstRequest(CONST VOK_SMI_MESSAGE *Message, VOID *CommBuffer) {
  ProbePrint("VOK smi first=1");
  ProbeField("locked", mLocked ? 1 : 0);
  ProbeField("seq", mSequence);
  ProbePrint("\n");
  mLookedUp = TRUE;
  EFI_STATUS Status = mSmst->SmmLocateProtocol(&mCpuStateInfoGuid, NULL, (VOID **)&mCpuStateInfo);
  if (EFI_ERROR(Status)) {
    mCpuStateInfo = NULL;
  }
  ProbePrint("VOK protocol");
  ProbeField("status", Status);
  ProbeField("found", mCpuStateInfo != NULL ? 1 : 0);
  ProbePrint(" path=smi\n");
  if (Message->TsegAddress != 0) {
    // For the caller's read from outside SMM to be compared with.
    CONST volatile UINT8 *Tseg = (CONST volatile UINT8 *)(UINTN)Message->TsegAddress;
    UINT8 Inside[16];
    for (UINTN Index = 0; Index < sizeof(Inside); Index++) {
      Inside[Index] = Tseg[Index];
    }
    ProbePrint("VOK tseg");
    ProbeField("address", Message->TsegAddress);
    ProbeFieldBytes("inside", Inside, sizeof(Inside));
    ProbePrint("\n");
  }
  CONST CHAR8 *Names[] = {"smbios", "comm", "caller-code", "caller-data", "handler-code", "handler-data"};
  UINT64 Addresses[] = {(UINT64)(UINTN)mSmbiosTable, (UINT64)(UINTN)CommBuffer,       Message->CallerCode,
                        Message->CallerData,         (UINT64)(UINTN)&ProbeSmiHandler, (UINT64)(UINTN)mRecord};
  SmmPagingReport(Names, Addresses, ARRAY_SIZE(Names));
  GuardControlsRun(mSmst, mFlags);
  if ((mFlags & (VOK_PROBE_TOUCH_SMBIOS | VOK_PROBE_UNMAP_SMBIOS)) ==
      (VOK_PROBE_TOUCH_SMBIOS | VOK_PROBE_UNMAP_SMBIOS)) {
    BOOLEAN Gone = SmmPagingUnmap(mSmst, (UINT64)(UINTN)mSmbiosTable);
    ProbePrint("VOK unmapped");
    ProbeField("address", (UINT64)(UINTN)mSmbiosTable);
    ProbeField("gone", Gone ? 1 : 0);
    ProbePrint("\n");
  }
}

/// The negative control: a read outside SMRAM that a protected SMM stops.
STATIC VOID TouchOutsideSmram(CONST VOK_SMI_MESSAGE *Message) {
  CONST volatile UINT8 *Touched = (mFlags & VOK_PROBE_TOUCH_CALLER_DATA) != 0
                                      ? (CONST volatile UINT8 *)(UINTN)Message->CallerData
                                      : mSmbiosTable;
  ProbePrint("VOK touch");
  ProbeField("address", (UINT64)(UINTN)Touched);
  ProbePrint("\n");
  UINT8 Value = Touched[0];
  ProbePrint("VOK touched");
  ProbeField("value", Value);
  ProbePrint("\n");
}

/// Control of the runner's watch for a hang: a loop that never ends, as a
/// handler or a driver that hangs in SMM would make.
STATIC __attribute__((noinline)) VOID HangForControl(VOID) {
  for (;;) {
    __asm__ __volatile__("pause");
  }
}

/// The driver's call of this request, on the handler's record and size.
STATIC EFI_STATUS CallDriver(UINT8 Flags, UINT16 *Size) {
  STATIC UINT32 Calls;
  Calls++;
  if ((mFlags & VOK_PROBE_FAULT_IN_HANDLER) != 0) {
    __builtin_trap();
  }
  if ((mFlags & VOK_PROBE_HANG_IN_HANDLER) != 0 && Calls == VOK_PROBE_HANG_AT_CALL) {
    HangForControl();
  }
  if (mCpuStateInfo == NULL) {
    return EFI_NOT_FOUND;
  }
  mQuiet = (Flags & VOK_SMI_QUIET) != 0;
  mInCall = TRUE;
  EFI_STATUS Status = mCpuStateInfo->GetCpuSnmpVariableData(
      mCpuStateInfo, (Flags & VOK_SMI_NULL_RECORD) != 0 ? NULL : mRecord,
      (Flags & VOK_SMI_NULL_SIZE) != 0 ? NULL : Size);
  mInCall = FALSE;
  return Status;
}

STATIC VOID WriteAnswer(VOK_SMI_MESSAGE *Message, EFI_STATUS Status, UINT16 *Size, UINT32 ApAnswers,
                        UINT32 ApMismatches) {
  Message->Status = Status;
  Message->Sequence = mSequence;
  Message->Size = *Size;
  Message->Locked = mLocked ? 1 : 0;
  Message->Found = mCpuStateInfo != NULL ? 1 : 0;
  Message->Messages = mMessages;
  Message->AddCount = mAddCount;
  Message->RecordAddress = (UINT64)(UINTN)mRecord;
  Message->SizeAddress = (UINT64)(UINTN)Size;
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    Message->Record[Index] = mRecord[Index];
  }
  for (UINTN Index = 0; Index < VOK_SMI_MAX_ADDS; Index++) {
    Message->Adds[Index] = mAdds[Index];
  }
  Message->ApAnswers = ApAnswers;
  Message->ApMismatches = ApMismatches;
  Message->Runtime = RuntimeState();
}

STATIC EFI_STATUS EFIAPI ProbeSmiHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                         UINTN *CommBufferSize) {
  (VOID) DispatchHandle;
  (VOID) Context;
  if (CommBuffer == NULL || CommBufferSize == NULL || *CommBufferSize < sizeof(VOK_SMI_MESSAGE)) {
    ProbePrint("VOK error what=smi-message\n");
    return EFI_SUCCESS;
  }
  SmmFaultsHook("smi", TRUE);
  VOK_SMI_MESSAGE *Message = (VOK_SMI_MESSAGE *)CommBuffer;
  // Each field of the request is read once: the buffer outside SMRAM may
  // change while the handler runs.
  UINT32 Signature = Message->Signature;
  UINT8 Number = Message->Number;
  UINT8 Flags = Message->Flags;
  if (Signature != VOK_SMI_SIGNATURE) {
    ProbePrint("VOK error what=smi-signature\n");
    return EFI_SUCCESS;
  }
  mSequence++;
  if ((Flags & VOK_SMI_PAGING_ONLY) != 0) {
    AnswerPagingOnly(Message, CommBuffer);
    *CommBufferSize = sizeof(VOK_SMI_MESSAGE);
    return EFI_SUCCESS;
  }
  if ((Flags & VOK_SMI_MAPPED_QUERY) != 0) {
    AnswerMappedQuery(Message);
    *CommBufferSize = sizeof(VOK_SMI_MESSAGE);
    return EFI_SUCCESS;
  }
  if (!mLookedUp) {
    FirstRequest(Message, CommBuffer);
  }
  if ((mFlags & VOK_PROBE_TOUCH_SMBIOS) != 0 && mSmbiosTable != NULL) {
    TouchOutsideSmram(Message);
  }

  // The record the call gets starts as the request's record, byte 1 the number.
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    mRequest[Index] = Message->Record[Index];
  }
  mRequest[1] = Number;
  for (UINTN Index = 0; Index < VOK_PROBE_RECORD_SIZE; Index++) {
    mRecord[Index] = mRequest[Index];
  }
  UINT16 Size = 0;
  mSizeAddress = &Size;
  ClearAnswer();
  ArmGuard(mGuarded.Guard);
  EFI_STATUS Status = CallDriver(Flags, &Size);
  CheckGuard(mGuarded.Guard, "handler");
  PoolWatchCheck("smi");
  UINT32 ApAnswers = 0;
  UINT32 ApMismatches = mCpuStateInfo != NULL ? CompareOnOtherProcessors(Flags, Status, Size, &ApAnswers) : 0;
  WriteAnswer(Message, Status, &Size, ApAnswers, ApMismatches);
  *CommBufferSize = sizeof(VOK_SMI_MESSAGE);
  return EFI_SUCCESS;
}

STATIC EFI_STATUS EFIAPI OnEndOfDxe(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  ProbePrint("VOK end-of-dxe\n");
  return EFI_SUCCESS;
}

STATIC EFI_STATUS EFIAPI OnExitBootServices(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  mSawExitBootServices = TRUE;
  ProbePrint("VOK smm-exit-boot-services");
  ProbeField("smis", mSequence);
  ProbePrint("\n");
  return EFI_SUCCESS;
}

// The flag is never cleared again. If the caller's before-lock request is the only one accepted so
// far, the line shows smis as 1.
STATIC EFI_STATUS EFIAPI OnReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  mLocked = TRUE;
  ProbePrint("VOK locked");
  ProbeField("smis", mSequence);
  ProbePrint("\n");
  return EFI_SUCCESS;
}

VOID SmiProbeStart(EFI_SMM_SYSTEM_TABLE2 *Smst, CONST VOK_PROBE_CONFIG *Config, CONST VOID *SmbiosTable) {
  mSmst = Smst;
  mFlags = Config->Flags;
  mSmbiosTable = (CONST volatile UINT8 *)SmbiosTable;
  VOK_PI_SMM_REGISTER_PROTOCOL_NOTIFY Notify =
      (VOK_PI_SMM_REGISTER_PROTOCOL_NOTIFY)Smst->SmmRegisterProtocolNotify;
  VOID *Registration = NULL;
  EFI_STATUS EndOfDxe = Notify(&mEndOfDxeGuid, OnEndOfDxe, &Registration);
  EFI_STATUS ReadyToLock = Notify(&mReadyToLockGuid, OnReadyToLock, &Registration);
  EFI_STATUS ExitBootServices = Notify(&mSmmExitBootServicesGuid, OnExitBootServices, &Registration);
  EFI_HANDLE Dispatch = NULL;
  EFI_STATUS Handler =
      ((VOK_PI_SMI_HANDLER_REGISTER)Smst->SmiHandlerRegister)(ProbeSmiHandler, &mSmiProbeGuid, &Dispatch);
  ProbePrint("VOK installed what=smi-handler");
  ProbeField("status", Handler);
  ProbeField("end-of-dxe", EndOfDxe);
  ProbeField("ready-to-lock", ReadyToLock);
  ProbeField("exit-boot-services", ExitBootServices);
  ProbePrint("\n");
}
