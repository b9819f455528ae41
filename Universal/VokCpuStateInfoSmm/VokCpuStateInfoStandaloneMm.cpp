/** @file
  The module entry of the Standalone MM driver and the SMBIOS hand-off.

  A Standalone MM driver is dispatched long before DXE builds the SMBIOS
  table, and it has no system table to find one in. The module entry
  allocates the processor table and registers an MMI handler for the
  hand-off; the package's DXE companion sends the entry point and the table
  through the MM communication protocol at end of DXE. The handler copies the
  table into MMRAM once and runs on the copy the same collection as the
  traditional driver's start-up; only then does it install the CPU data
  protocol.

  The message is hostile input from outside MMRAM:
  - a buffer that does not lie wholly outside MMRAM (in memory the platform
    describes, below the largest physical address), or cannot hold the
    header, is left alone (nothing is read from it beyond the check, nothing
    written). The one exception is an MM core that announces, with the
    MM communication buffer HOB, that it copies every message into a buffer
    of its own in MMRAM before the handler runs (having checked the sender's
    buffer itself): its copy lies in MMRAM, and is taken, but no larger than
    that buffer can hold, whatever size the core hands over;
  - the header and the entry point are copied out of the buffer before they
    are checked, so that each length is read once; the lengths must fit the
    buffer, without sums that could wrap;
  - no address in the message is followed: the entry point's table address
    is not read, the table is the bytes that the message carries, and no
    more of them than the entry point's own length;
  - the table is copied into MMRAM before it is walked, so that the sender
    cannot change it under the walk;
  - one hand-off is taken, and the first message that passes the buffer
    checks is it, whatever its answer: the companion sends it at end of DXE,
    before any code from outside the platform runs, so nothing that runs
    later (an option ROM, a boot loader, the OS) can supply or replace the
    table, on a platform that forwards ready-to-lock into MM or not. After
    it, and once MMRAM is locked, every message is refused with a status of
    its own and changes nothing.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
extern "C" {
#include <Guid/MmCommBuffer.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/MmServicesTableLib.h>
#include <Library/StandaloneMmMemLib.h>
#include <Protocol/MmReadyToLock.h>
}
#include <Guid/VokSmbiosHandOff.h>
#include "VokCpuStateInfoSmm.h"

// The fields of the entry points that the collection needs.
#define SMBIOS3_TABLE_MAXIMUM_SIZE_OFFSET 0x0C
#define SMBIOS2_TABLE_LENGTH_OFFSET 0x16

// The longest header that a copying MM core's buffer starts with before the
// message: EFI_MM_COMMUNICATE_HEADER_V3 (the older header takes 24 bytes).
// What the core's buffer holds of a message is its size less this.
#define MM_COMMUNICATE_HEADER_MAX_SIZE 56
#define MM_PAGE_SIZE 4096

/// TRUE once a hand-off was collected (whatever its installation gave).
MODULE_GLOBAL BOOLEAN mSmbiosHandOffDone;
/// TRUE once the hand-off is closed without a collection: a message that
/// passed the buffer checks was refused, or the MM core signalled ready-to-lock.
MODULE_GLOBAL BOOLEAN mSmbiosHandOffClosed;
/// TRUE once the MM core has signalled ready-to-lock.
MODULE_GLOBAL BOOLEAN mMmReadyToLock;
/// TRUE when the MM core hands each message over in a copy of its own in MMRAM.
MODULE_GLOBAL BOOLEAN mMmCoreCopiesMessages;
/// For such a core: the largest message its buffer holds (0: none).
MODULE_GLOBAL UINTN mMmCoreMessageLimit;
MODULE_GLOBAL EFI_HANDLE mSmbiosHandOffDispatchHandle;
MODULE_GLOBAL VOID *mMmReadyToLockRegistration;

/**
  The hand-off's MMI handler: checks where the buffer lies and that it holds
  the header, answers in its ReturnStatus.

  @return EFI_SUCCESS: the message was handled, whatever its answer.
**/
STATIC EFI_STATUS EFIAPI SmbiosHandOffHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL,
                                              IN OUT VOID *CommBuffer OPTIONAL,
                                              IN OUT UINTN *CommBufferSize OPTIONAL);

/// Little-endian value of Width bytes; the caller has bounded them.
STATIC UINT32 ReadLittleEndian32(IN CONST UINT8 *Bytes, IN UINTN Width) {
  UINT32 Value = 0;
  for (UINTN Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

/**
  Checks a hand-off whose header has been copied out of the buffer, copies
  its table into MMRAM, collects the records from the copy and installs the
  protocol.

  @param[in] Header      The header, copied out of the message.
  @param[in] Message     The message in the communication buffer.
  @param[in] BufferSize  The size of the communication buffer.

  @return The status for the message's ReturnStatus (Include/Guid/VokSmbiosHandOff.h).
**/
STATIC EFI_STATUS CollectSmbiosHandOff(IN CONST VOK_SMBIOS_HAND_OFF_HEADER *Header, IN CONST UINT8 *Message,
                                       IN UINTN BufferSize) {
  BOOLEAN Measured;
  UINTN MinimumLength;
  if (Header->EntryPointKind == VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0) {
    Measured = TRUE;
    MinimumLength = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH;
  } else if (Header->EntryPointKind == VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X) {
    Measured = FALSE;
    MinimumLength = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X_MIN_LENGTH;
  } else if (Header->EntryPointKind == VOK_SMBIOS_HAND_OFF_NO_TABLE) {
    return EFI_NOT_FOUND;
  } else {
    return EFI_INVALID_PARAMETER;
  }
  UINTN EntryPointLength = Header->EntryPointLength;
  UINTN TableLength = Header->TableLength;
  if (EntryPointLength < MinimumLength || EntryPointLength > VOK_SMBIOS_HAND_OFF_ENTRY_POINT_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  // Header, entry point and table within the buffer; the header fits (the
  // caller checked), the entry point is short, so only the table's length can
  // be large, and it is compared with what is left.
  UINTN Room = BufferSize - sizeof(VOK_SMBIOS_HAND_OFF_HEADER);
  if (EntryPointLength > Room || TableLength > Room - EntryPointLength) {
    return EFI_INVALID_PARAMETER;
  }

  // The entry point, copied once; of it only the table's length is read.
  UINT8 EntryPoint[VOK_SMBIOS_HAND_OFF_ENTRY_POINT_MAX_LENGTH];
  CopyMem(EntryPoint, Message + sizeof(VOK_SMBIOS_HAND_OFF_HEADER), EntryPointLength);
  UINTN Size = Measured ? ReadLittleEndian32(EntryPoint + SMBIOS3_TABLE_MAXIMUM_SIZE_OFFSET, 4)
                        : ReadLittleEndian32(EntryPoint + SMBIOS2_TABLE_LENGTH_OFFSET, 2);
  if (Size > TableLength) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // A table without a byte has no processor in it: the protocol would
  // answer with empty records.
  if (Size == 0) {
    return EFI_END_OF_FILE;
  }

  // The copy in MMRAM is what the collection reads; the sender can change
  // its buffer from now on without effect.
  UINT8 *Copy =
      (UINT8 *)AllocateCopyPool(Size, Message + sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + EntryPointLength);
  if (Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CollectSmbiosStructureTable(Copy, Size, Measured);
  mSmbiosHandOffDone = TRUE;
  // The records hold their own copies of the names; the table is not needed
  // any more.
  FreePool(Copy);

  // Installed last, once the table is final. Without it no MM driver can
  // reach the records, and the sender is told so.
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = gMmst->MmInstallProtocolInterface(&Handle, &gEfiVokCpuStateInfoSmmProtocolGuid,
                                                        EFI_NATIVE_INTERFACE, &mCpuStateInfoProtocol);
  return EFI_ERROR(Status) ? EFI_PROTOCOL_ERROR : EFI_SUCCESS;
}

/**
  The gate: the first message that passed the buffer checks is the hand-off,
  whatever its answer; ready-to-lock closes it as well.

  @return The status for the message's ReturnStatus.
**/
STATIC EFI_STATUS AcceptSmbiosHandOff(IN CONST VOK_SMBIOS_HAND_OFF_HEADER *Header, IN CONST UINT8 *Message,
                                      IN UINTN BufferSize) {
  if (mSmbiosHandOffDone) {
    return EFI_ALREADY_STARTED;
  }
  if (mSmbiosHandOffClosed) {
    return EFI_ACCESS_DENIED;
  }
  mSmbiosHandOffClosed = TRUE;
  return CollectSmbiosHandOff(Header, Message, BufferSize);
}

STATIC EFI_STATUS EFIAPI SmbiosHandOffHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL,
                                              IN OUT VOID *CommBuffer OPTIONAL,
                                              IN OUT UINTN *CommBufferSize OPTIONAL) {
  (VOID) DispatchHandle;
  (VOID) Context;
  if (CommBuffer == NULL || CommBufferSize == NULL) {
    return EFI_SUCCESS;
  }
  // Read once: the size is the sender's too.
  UINTN BufferSize = *CommBufferSize;
  if (BufferSize < sizeof(VOK_SMBIOS_HAND_OFF_HEADER)) {
    return EFI_SUCCESS;
  }
  if (mMmCoreCopiesMessages) {
    // The core's copy: no more than its buffer holds, whatever size the core
    // computed (its sum of header and message length can wrap).
    if (BufferSize > mMmCoreMessageLimit) {
      return EFI_SUCCESS;
    }
  } else if (!MmIsBufferOutsideMmValid((EFI_PHYSICAL_ADDRESS)(UINTN)CommBuffer, BufferSize)) {
    return EFI_SUCCESS;
  }
  VOK_SMBIOS_HAND_OFF_HEADER Header;
  CopyMem(&Header, CommBuffer, sizeof(Header));
  EFI_STATUS Status = AcceptSmbiosHandOff(&Header, (CONST UINT8 *)CommBuffer, BufferSize);
  // Copied in: a buffer need not be aligned for its status.
  CopyMem((UINT8 *)CommBuffer + OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus), &Status, sizeof(Status));
  return EFI_SUCCESS;
}

/// The ready-to-lock notification: no hand-off is accepted from now on.
STATIC EFI_STATUS EFIAPI SmbiosHandOffReadyToLock(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                  IN EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  mMmReadyToLock = TRUE;
  mSmbiosHandOffClosed = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VokCpuStateInfoStandaloneMmEntryPoint(IN EFI_HANDLE ImageHandle,
                                                        IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (VOID) ImageHandle;
  (VOID) MmSystemTable;

  if (!AllocateCpuStateTable()) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Such a core says so before any driver runs, in the HOB list, with the
  // size of its buffer; a HOB too short to say it leaves no room at all.
  VOID *CommBufferHob = GetFirstGuidHob(&gMmCommBufferHobGuid);
  mMmCoreCopiesMessages = CommBufferHob != NULL;
  if (CommBufferHob != NULL && GET_GUID_HOB_DATA_SIZE(CommBufferHob) >= sizeof(MM_COMM_BUFFER)) {
    UINT64 Pages = ((CONST MM_COMM_BUFFER *)GET_GUID_HOB_DATA(CommBufferHob))->NumberOfPages;
    if (Pages <= ~(UINTN)0 / MM_PAGE_SIZE && Pages * MM_PAGE_SIZE > MM_COMMUNICATE_HEADER_MAX_SIZE) {
      mMmCoreMessageLimit = (UINTN)Pages * MM_PAGE_SIZE - MM_COMMUNICATE_HEADER_MAX_SIZE;
    }
  }

  // Without its handler the driver could never receive the table.
  EFI_STATUS Status =
      gMmst->MmiHandlerRegister(SmbiosHandOffHandler, &gVokSmbiosHandOffGuid, &mSmbiosHandOffDispatchHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A platform that never signals ready-to-lock inside MM is closed by the
  // first checked message all the same; the notification's status is
  // therefore not examined.
  gMmst->MmRegisterProtocolNotify(&gEfiMmReadyToLockProtocolGuid, SmbiosHandOffReadyToLock,
                                  &mMmReadyToLockRegistration);
  return EFI_SUCCESS;
}
