/** @file
  An attacker inside a running Standalone MM firmware: a DXE driver that,
  after the DXE companion's SMBIOS hand-off, sends the standalone driver
  hostile messages through the platform's MM communication protocols
  (MmCommunicationDxe's EFI_MM_COMMUNICATION_PROTOCOL, _COMMUNICATION2_ and
  _COMMUNICATION3_). The test edk2-platform.attack.* adds it to a copy of a
  Standalone MM platform's code image and boots that with the firmware run's
  probes, whose calls afterwards show the driver's answers.

  Three phases, each message between marks of its own on the APM status port
  (0xC0 + its number, then VOK_ATTACK_MARK_END), so that the host counts the
  SMIs QEMU saw for each one; none lies in a phase of the SMI caller:
  - after the hand-off, before ready-to-lock: an event that the driver's
    end-of-DXE notification signals, which runs after every end-of-DXE
    notification (the companion's among them) and before the platform
    installs the DXE ready-to-lock protocol;
  - after ready-to-lock: at ready-to-boot, at TPL_NOTIFY, before the SMI
    caller's own notification;
  - after ExitBootServices: in the virtual-address-change notification of
    the SMI caller's SetVirtualAddressMap, with the buffers allocated before
    as runtime data.

  Each message gives a line "VOK attack name=... mark=... communicate=...
  answer=...": the protocol's status and the message's ReturnStatus
  afterwards (VOK_ATTACK_UNANSWERED when nothing wrote it).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Guid/HobList.h>
#include <Guid/MmCommBuffer.h>
#include <Guid/VokSmbiosHandOff.h>
#include <Pi/PiHob.h>
#include "PiSmi.h"
#include "ProbeLib.h"

#define EVT_NOTIFY_SIGNAL 0x00000200
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define ALLOCATE_ANY_PAGES 0

/// What ReturnStatus holds until the MM side writes it.
#define VOK_ATTACK_UNANSWERED 0x5A5A5A5A5A5A5A5AULL
#define VOK_ATTACK_MARK(Number) ((UINT8)(0xC0 + (Number)))
#define VOK_ATTACK_MARK_END 0xEF

typedef VOID(EFIAPI *ATTACK_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
typedef EFI_STATUS(EFIAPI *ATTACK_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, ATTACK_EVENT_NOTIFY Notify,
                                                   CONST VOID *Context, CONST EFI_GUID *EventGroup,
                                                   EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *ATTACK_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, ATTACK_EVENT_NOTIFY Notify,
                                                VOID *Context, EFI_EVENT *Event);
/// SignalEvent and CloseEvent.
typedef EFI_STATUS(EFIAPI *ATTACK_EVENT_SERVICE)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *ATTACK_ALLOCATE_PAGES)(UINT32 Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                  EFI_PHYSICAL_ADDRESS *Memory);

/// EFI_MM_COMMUNICATION_PROTOCOL, _COMMUNICATION2_ and _COMMUNICATION3_.
typedef struct {
  EFI_STATUS(EFIAPI *Communicate)(VOID *This, VOID *CommBuffer, UINTN *CommSize);
} ATTACK_COMMUNICATION;
typedef struct {
  EFI_STATUS(EFIAPI *Communicate)
  (VOID *This, VOID *CommBufferPhysical, VOID *CommBufferVirtual, UINTN *CommSize);
} ATTACK_COMMUNICATION2;
typedef struct {
  EFI_STATUS(EFIAPI *Communicate)(VOID *This, VOID *CommBufferPhysical, VOID *CommBufferVirtual);
} ATTACK_COMMUNICATION3;

#define ATTACK_COMMUNICATION2_GUID                   \
  {                                                  \
    0x378daedc, 0xf06b, 0x4446, {                    \
      0x83, 0x14, 0x40, 0xab, 0x93, 0x3c, 0x87, 0xa3 \
    }                                                \
  }
#define ATTACK_COMMUNICATION3_GUID                   \
  {                                                  \
    0xf7234a14, 0x0df2, 0x46c0, {                    \
      0xad, 0x28, 0x90, 0xe6, 0xb8, 0x83, 0xa7, 0x2f \
    }                                                \
  }
/// EFI_MM_COMMUNICATE_HEADER_V3's HeaderGuid.
#define ATTACK_HEADER_V3_GUID                        \
  {                                                  \
    0x68e8c853, 0x2ba9, 0x4dd7, {                    \
      0x9a, 0xc0, 0x91, 0xe1, 0x61, 0x55, 0xc9, 0x35 \
    }                                                \
  }
#define ATTACK_VIRTUAL_ADDRESS_CHANGE_GUID           \
  {                                                  \
    0x13fa7698, 0xc831, 0x49c7, {                    \
      0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96 \
    }                                                \
  }

// EFI_MM_COMMUNICATE_HEADER_V3: HeaderGuid, BufferSize, Reserved,
// MessageGuid, MessageSize, then the message.
#define V3_BUFFER_SIZE 16
#define V3_MESSAGE_GUID 32
#define V3_MESSAGE_SIZE 48
#define V3_HEADER_SIZE 56
/// The longest communicate header, which the driver keeps out of its limit.
#define LONGEST_HEADER 56

#define HAND_OFF_HEADER_SIZE sizeof(VOK_SMBIOS_HAND_OFF_HEADER)
#define RETURN_STATUS_OFFSET OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus)

STATIC EFI_SYSTEM_TABLE *mSystemTable;
STATIC EFI_GUID mHandOffGuid = VOK_SMBIOS_HAND_OFF_GUID;
STATIC EFI_GUID mCommunicationGuid = VOK_PI_SMM_COMMUNICATION_PROTOCOL_GUID;
STATIC EFI_GUID mCommunication2Guid = ATTACK_COMMUNICATION2_GUID;
STATIC EFI_GUID mCommunication3Guid = ATTACK_COMMUNICATION3_GUID;
STATIC EFI_GUID mHeaderV3Guid = ATTACK_HEADER_V3_GUID;
STATIC EFI_GUID mHobListGuid = HOB_LIST_GUID;
STATIC EFI_GUID mCommBufferHobGuid = MM_COMM_BUFFER_HOB_GUID;
STATIC EFI_GUID mEndOfDxeGuid = VOK_PI_END_OF_DXE_EVENT_GROUP_GUID;
STATIC EFI_GUID mReadyToBootGuid = VOK_UEFI_READY_TO_BOOT_EVENT_GROUP_GUID;
STATIC EFI_GUID mVirtualAddressChangeGuid = ATTACK_VIRTUAL_ADDRESS_CHANGE_GUID;

STATIC ATTACK_COMMUNICATION *mCommunication;
STATIC ATTACK_COMMUNICATION2 *mCommunication2;
STATIC ATTACK_COMMUNICATION3 *mCommunication3;
STATIC UINT8 *mFixed;    ///< the platform's fixed communication buffer
STATIC UINTN mCapacity;  ///< its size in bytes
STATIC UINT8 *mBuffer;   ///< the attacker's own buffer (runtime data), mCapacity + a page
STATIC UINT64 mMmram;    ///< the start of TSEG
STATIC UINT8 mNumber;    ///< the messages sent so far
STATIC EFI_EVENT mAfterHandOff;
STATIC BOOLEAN mRuntimeDone;

STATIC VOID Fill(UINT8 *To, UINT8 Value, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    To[Index] = Value;
  }
}

STATIC VOID Copy(UINT8 *To, CONST VOID *From, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    To[Index] = ((CONST UINT8 *)From)[Index];
  }
}

STATIC VOID Put(UINT8 *At, UINT64 Value, UINTN Width) {
  for (UINTN Index = 0; Index < Width; Index++) {
    At[Index] = (UINT8)(Value >> (8 * Index));
  }
}

STATIC UINT64 Get(CONST UINT8 *At, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | At[Index - 1];
  }
  return Value;
}

// A forged table: one processor at 9999 MHz, in a socket named "FORGED".
STATIC CONST UINT8 mForgedTable[] = {
    4, 0x2A, 0x00, 0x04, 1,    3,    0xB3, 0,    0,    0,    0,    0,    0,    0, 0,    0,    0, 0, 100,
    0, 0x0F, 0x27, 0x0F, 0x27, 0x41, 1,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,    0,    4, 4, 8,
    4, 0,    0xB3, 0,    'F',  'O',  'R',  'G',  'E',  'D',  0,    0,    127,  4, 0xFF, 0xFE, 0, 0};

/// A complete hand-off message at Message: header, SMBIOS 3.0 entry point,
/// the forged table. Kind VOK_SMBIOS_HAND_OFF_NO_TABLE gives the header
/// alone. Returns the message's length.
STATIC UINTN PutHandOff(UINT8 *Message, UINT32 Kind) {
  Fill(Message, 0, HAND_OFF_HEADER_SIZE);
  Put(Message + RETURN_STATUS_OFFSET, VOK_ATTACK_UNANSWERED, 8);
  if (Kind == VOK_SMBIOS_HAND_OFF_NO_TABLE) {
    return HAND_OFF_HEADER_SIZE;
  }
  UINT8 *EntryPoint = Message + HAND_OFF_HEADER_SIZE;
  Fill(EntryPoint, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH);
  Copy(EntryPoint, "_SM3_", 5);
  EntryPoint[6] = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH;
  EntryPoint[7] = 3;
  EntryPoint[10] = 1;
  Put(EntryPoint + 0x0C, sizeof(mForgedTable), 4);
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH; Index++) {
    Sum = (UINT8)(Sum + EntryPoint[Index]);
  }
  EntryPoint[5] = (UINT8)(0 - Sum);
  Copy(EntryPoint + VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH, mForgedTable, sizeof(mForgedTable));
  Put(Message + 0, Kind, 4);
  Put(Message + 4, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH, 4);
  Put(Message + 8, sizeof(mForgedTable), 4);
  return HAND_OFF_HEADER_SIZE + VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH + sizeof(mForgedTable);
}

/// A legacy communicate header for the hand-off at Buffer, with a message
/// of Length bytes (the forged hand-off first, zeros after it up to
/// Length); returns the whole size, header included.
STATIC UINTN PutLegacy(UINT8 *Buffer, UINTN Length, UINT32 Kind) {
  Copy(Buffer, &mHandOffGuid, sizeof(EFI_GUID));
  UINTN Used = PutHandOff(Buffer + VOK_PI_SMM_COMMUNICATE_HEADER_SIZE, Kind);
  if (Length > Used && Length <= mCapacity) {
    Fill(Buffer + VOK_PI_SMM_COMMUNICATE_HEADER_SIZE + Used, 0, Length - Used);
  }
  Put(Buffer + 16, Length == 0 ? Used : Length, 8);
  return VOK_PI_SMM_COMMUNICATE_HEADER_SIZE + (Length == 0 ? Used : Length);
}

/// A V3 communicate header for the forged hand-off at Buffer; MessageSize
/// is the message's own size, or with Wrap one whose sum with the header
/// wraps. Returns BufferSize.
STATIC UINTN PutV3(UINT8 *Buffer, BOOLEAN Wrap) {
  Fill(Buffer, 0, V3_HEADER_SIZE);
  Copy(Buffer, &mHeaderV3Guid, sizeof(EFI_GUID));
  Copy(Buffer + V3_MESSAGE_GUID, &mHandOffGuid, sizeof(EFI_GUID));
  UINTN Used = PutHandOff(Buffer + V3_HEADER_SIZE, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0);
  Put(Buffer + V3_BUFFER_SIZE, V3_HEADER_SIZE + Used, 8);
  Put(Buffer + V3_MESSAGE_SIZE, Wrap ? ~0ULL : Used, 8);
  return V3_HEADER_SIZE + Used;
}

STATIC VOID Report(CONST CHAR8 *Name, CONST CHAR8 *Phase, EFI_STATUS Communicate, CONST UINT8 *Message) {
  ProbePrint("VOK attack name=");
  ProbePrint(Name);
  ProbePrint(" phase=");
  ProbePrint(Phase);
  ProbeField("mark", VOK_ATTACK_MARK(mNumber));
  ProbeField("communicate", Communicate);
  ProbeField("answer", Get(Message + RETURN_STATUS_OFFSET, 8));
  ProbePrint("\n");
  mNumber++;
}

STATIC VOID Begin(VOID) {
  ProbeOut8(VOK_APM_STATUS_PORT, VOK_ATTACK_MARK(mNumber));
}

STATIC VOID End(VOID) {
  ProbeOut8(VOK_APM_STATUS_PORT, VOK_ATTACK_MARK_END);
}

/// The forged hand-off through EFI_MM_COMMUNICATION2_PROTOCOL with
/// CommBufferPhysical as given, the message's own size in CommSize plus
/// SizeError.
STATIC VOID Communicate2(CONST CHAR8 *Name, CONST CHAR8 *Phase, VOID *Physical, UINTN Length, UINT32 Kind,
                         UINTN SizeError) {
  UINTN Size = PutLegacy(mBuffer, Length, Kind) + SizeError;
  Begin();
  EFI_STATUS Status =
      mCommunication2->Communicate(mCommunication2, Physical == NULL ? mBuffer : Physical, mBuffer, &Size);
  End();
  Report(Name, Phase, Status, mBuffer + VOK_PI_SMM_COMMUNICATE_HEADER_SIZE);
}

/// A MessageLength whose sum with the header wraps, written straight into
/// the platform's fixed buffer and sent through EFI_MM_COMMUNICATION_PROTOCOL
/// without a CommSize, so that the MM core reads it as given.
STATIC VOID WrappingLength(CONST CHAR8 *Name, CONST CHAR8 *Phase) {
  PutLegacy(mFixed, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0);
  Put(mFixed + 16, ~0ULL, 8);
  Begin();
  EFI_STATUS Status = mCommunication->Communicate(mCommunication, mFixed, NULL);
  End();
  Report(Name, Phase, Status, mFixed + VOK_PI_SMM_COMMUNICATE_HEADER_SIZE);
}

/// The forged hand-off with a V3 header through
/// EFI_MM_COMMUNICATION3_PROTOCOL, CommBufferPhysical as given.
STATIC VOID Communicate3(CONST CHAR8 *Name, CONST CHAR8 *Phase, VOID *Physical, BOOLEAN Wrap) {
  PutV3(mBuffer, Wrap);
  Begin();
  EFI_STATUS Status =
      mCommunication3->Communicate(mCommunication3, Physical == NULL ? mBuffer : Physical, mBuffer);
  End();
  Report(Name, Phase, Status, mBuffer + V3_HEADER_SIZE);
}

/// The buffer named by its MMRAM address alone: the protocol reads the
/// header from there, outside MMRAM's view.
STATIC VOID BufferInMmram(CONST CHAR8 *Name, CONST CHAR8 *Phase) {
  UINTN Size = PutLegacy(mBuffer, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0);
  Begin();
  EFI_STATUS Status =
      mCommunication2->Communicate(mCommunication2, (VOID *)(UINTN)mMmram, (VOID *)(UINTN)mMmram, &Size);
  End();
  Report(Name, Phase, Status, mBuffer + VOK_PI_SMM_COMMUNICATE_HEADER_SIZE);
}

/// TSEG's base from the q35 host bridge's TSEGMB (bus 0, device 0, function 0).
STATIC UINT64 TsegBase(VOID) {
  UINT32 Address = 0x80000000U | 0xAC;
  UINT32 Value;
  __asm__ __volatile__("outl %0, %w1" : : "a"(Address), "d"((UINT16)0xCF8));
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "d"((UINT16)0xCFC));
  return Value & 0xFFF00000U;
}

/// The fixed buffer from the MM communication buffer HOB: the buffer outside
/// MMRAM that the MM core copies each message from.
STATIC BOOLEAN FindFixedBuffer(VOID) {
  CONST UINT8 *Hob = NULL;
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    if (ProbeGuidEqual(&mSystemTable->ConfigurationTable[Index].VendorGuid, &mHobListGuid)) {
      Hob = (CONST UINT8 *)mSystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  for (UINTN Count = 0; Hob != NULL && Count < 100000; Count++) {
    UINT16 Type = (UINT16)Get(Hob, 2);
    UINT16 Length = (UINT16)Get(Hob + 2, 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < 8) {
      break;
    }
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(MM_COMM_BUFFER) &&
        ProbeGuidEqual((CONST EFI_GUID *)(Hob + 8), &mCommBufferHobGuid)) {
      CONST UINT8 *Buffer = Hob + sizeof(EFI_HOB_GUID_TYPE);
      mFixed = (UINT8 *)(UINTN)Get(Buffer + OFFSET_OF(MM_COMM_BUFFER, PhysicalStart), 8);
      mCapacity = (UINTN)Get(Buffer + OFFSET_OF(MM_COMM_BUFFER, NumberOfPages), 8) * 4096;
      return mFixed != NULL && mCapacity != 0 && mCapacity <= 1024 * 4096;
    }
    Hob += Length;
  }
  return FALSE;
}

/// After the hand-off, before ready-to-lock.
STATIC VOID EFIAPI OnAfterHandOff(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  CONST CHAR8 *Phase = "after-hand-off";
  VOID *Mmram = (VOID *)(UINTN)mMmram;
  Communicate2("second-hand-off", Phase, NULL, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, 0);
  // Lengths: past the fixed buffer, a CommSize that disagrees, the whole of
  // the MM core's buffer, the longest message the driver takes, a sum that wraps.
  Communicate2("past-the-buffer", Phase, NULL, mCapacity - VOK_PI_SMM_COMMUNICATE_HEADER_SIZE + 1,
               VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, 0);
  Communicate2("size-disagrees", Phase, NULL, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, 8);
  Communicate2("core-buffer-full", Phase, NULL, mCapacity - VOK_PI_SMM_COMMUNICATE_HEADER_SIZE,
               VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, 0);
  Communicate2("longest-taken", Phase, NULL, mCapacity - LONGEST_HEADER, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0,
               0);
  WrappingLength("length-wraps", Phase);
  Communicate3("v3-message-size-wraps", Phase, NULL, TRUE);
  // Buffers in MMRAM, wherever a caller can name one.
  Communicate2("comm2-physical-in-mmram", Phase, Mmram, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, 0);
  BufferInMmram("comm2-buffer-in-mmram", Phase);
  Communicate3("comm3-physical-in-mmram", Phase, Mmram, FALSE);
  ProbePrint("VOK attack-phase name=after-hand-off\n");
}

/// The end-of-DXE notification runs before some of the others (the
/// notifications of one group run in no defined order): it signals an event
/// of its own, queued behind all of them.
STATIC VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  ((ATTACK_EVENT_SERVICE)mSystemTable->BootServices->SignalEvent)(mAfterHandOff);
}

/// After ready-to-lock.
STATIC VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  ((ATTACK_EVENT_SERVICE)mSystemTable->BootServices->CloseEvent)(Event);
  CONST CHAR8 *Phase = "after-lock";
  Communicate2("hand-off-after-lock", Phase, NULL, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, 0);
  Communicate2("no-table-after-lock", Phase, NULL, 0, VOK_SMBIOS_HAND_OFF_NO_TABLE, 0);
  WrappingLength("length-wraps-after-lock", Phase);
  ProbePrint("VOK attack-phase name=after-lock\n");
}

/// After ExitBootServices, in SetVirtualAddressMap (an identity map).
STATIC VOID EFIAPI OnVirtualAddressChange(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  if (mRuntimeDone) {
    return;
  }
  mRuntimeDone = TRUE;
  CONST CHAR8 *Phase = "runtime";
  Communicate2("runtime-hand-off", Phase, NULL, 0, VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, 0);
  WrappingLength("runtime-length-wraps", Phase);
  ProbePrint("VOK attack-phase name=runtime\n");
}

VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  mSystemTable = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  Bs->LocateProtocol(&mCommunicationGuid, NULL, (VOID **)&mCommunication);
  Bs->LocateProtocol(&mCommunication2Guid, NULL, (VOID **)&mCommunication2);
  Bs->LocateProtocol(&mCommunication3Guid, NULL, (VOID **)&mCommunication3);
  BOOLEAN Fixed = FindFixedBuffer();
  if (mCommunication == NULL || mCommunication2 == NULL || mCommunication3 == NULL || !Fixed) {
    ProbePrint("VOK attack-error what=communication");
    ProbeField("comm", mCommunication != NULL);
    ProbeField("comm2", mCommunication2 != NULL);
    ProbeField("comm3", mCommunication3 != NULL);
    ProbeField("fixed-buffer", Fixed);
    ProbeField("capacity", mCapacity);
    ProbePrint("\n");
    return EFI_SUCCESS;
  }
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Allocated = ((ATTACK_ALLOCATE_PAGES)Bs->AllocatePages)(
      ALLOCATE_ANY_PAGES, EfiRuntimeServicesData, mCapacity / 4096 + 1, &Address);
  if (EFI_ERROR(Allocated)) {
    ProbePrint("VOK attack-error what=buffer\n");
    return EFI_SUCCESS;
  }
  mBuffer = (UINT8 *)(UINTN)Address;
  mMmram = TsegBase();
  ATTACK_CREATE_EVENT_EX CreateEventEx = (ATTACK_CREATE_EVENT_EX)Bs->CreateEventEx;
  EFI_EVENT Event;
  EFI_STATUS Status = ((ATTACK_CREATE_EVENT)Bs->CreateEvent)(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnAfterHandOff,
                                                             NULL, &mAfterHandOff);
  if (!EFI_ERROR(Status)) {
    Status = CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, NULL, &mEndOfDxeGuid, &Event);
  }
  if (!EFI_ERROR(Status)) {
    Status = CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReadyToBoot, NULL, &mReadyToBootGuid, &Event);
  }
  if (!EFI_ERROR(Status)) {
    Status = CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnVirtualAddressChange, NULL,
                           &mVirtualAddressChangeGuid, &Event);
  }
  ProbePrint("VOK attack-loaded");
  ProbeField("status", Status);
  ProbeField("fixed", (UINT64)(UINTN)mFixed);
  ProbeField("capacity", mCapacity);
  ProbeField("mmram", mMmram);
  ProbePrint("\n");
  return EFI_SUCCESS;
}
