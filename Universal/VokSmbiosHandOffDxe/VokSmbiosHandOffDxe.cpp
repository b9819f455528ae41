/** @file
  The DXE companion of the Standalone MM driver. A Standalone MM driver runs
  before DXE has built the SMBIOS table and has no system table in which to
  find it, so this driver sends it across: at end of DXE, the last point
  before the platform locks MMRAM, it looks the table up as the traditional
  driver does (the SMBIOS 3.0 entry point, else the 2.x one), copies the entry
  point and the table bytes it names into one message and hands that to the
  MM driver through EFI_MM_COMMUNICATION2_PROTOCOL.

  The MM driver takes the first message that reaches it as the hand-off,
  whatever its answer, so this driver always sends one at end of DXE, before
  any code from outside the platform runs: the table's message, or, when
  there is no table or its message cannot be built or does not reach the MM
  driver, the header alone (VOK_SMBIOS_HAND_OFF_NO_TABLE), which closes the
  hand-off. A table's message that did not reach the MM driver (the
  communication failed, or the message came back unanswered) is sent once
  more before that, since the MM side has not seen it. The MM side's answer
  is in the message's ReturnStatus, and is logged (DEBUG_INFO on success,
  DEBUG_ERROR otherwise); a failure changes nothing else (the MM driver then
  stays without its protocol).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
extern "C" {
#include <Uefi.h>
#include <Guid/EventGroup.h>
#include <Guid/SmBios.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/MmCommunication.h>
#include <Protocol/MmCommunication2.h>
}
#include <Guid/VokSmbiosHandOff.h>

// The fields of the entry points that name the table.
#define SMBIOS3_ENTRY_POINT_LENGTH 0x18
#define SMBIOS3_TABLE_MAXIMUM_SIZE_OFFSET 0x0C
#define SMBIOS3_TABLE_ADDRESS_OFFSET 0x10
#define SMBIOS2_ENTRY_POINT_LENGTH 0x1F
#define SMBIOS2_TABLE_LENGTH_OFFSET 0x16
#define SMBIOS2_TABLE_ADDRESS_OFFSET 0x18

STATIC EFI_EVENT mEndOfDxeEvent;

/// Little-endian value of Width bytes.
STATIC UINT64 ReadLittleEndian(IN CONST UINT8 *Bytes, IN UINTN Width) {
  UINT64 Value = 0;
  for (UINTN Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

/**
  Sends one message and reads the MM side's answer.

  @param[in]      Communication  The MM communication protocol.
  @param[in, out] Buffer         The message, with its communicate header.
  @param[in]      BufferSize     Its size in bytes.

  @retval EFI_NOT_READY  The MM driver did not answer (or the communication
                         failed): the message did not reach it.
  @return                The MM side's answer.
**/
STATIC EFI_STATUS Send(IN EFI_MM_COMMUNICATION2_PROTOCOL *Communication,
                       IN OUT EFI_MM_COMMUNICATE_HEADER *Buffer, IN UINTN BufferSize) {
  VOK_SMBIOS_HAND_OFF_HEADER *Header = (VOK_SMBIOS_HAND_OFF_HEADER *)Buffer->Data;
  // What the message says when the MM driver never answers it.
  Header->ReturnStatus = EFI_NOT_READY;
  UINTN CommSize = BufferSize;
  EFI_STATUS Status = Communication->Communicate(Communication, Buffer, Buffer, &CommSize);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_READY;
  }
  return Header->ReturnStatus;
}

/**
  Sends the header alone, which closes the hand-off: from a buffer of its
  own, so that it needs no allocation.

  @param[in] Communication  The MM communication protocol.

  @return The MM side's answer (EFI_NOT_FOUND when it takes it).
**/
STATIC EFI_STATUS SendNoTable(IN EFI_MM_COMMUNICATION2_PROTOCOL *Communication) {
  UINT64 Message[(OFFSET_OF(EFI_MM_COMMUNICATE_HEADER, Data) + sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + 7) / 8];
  ZeroMem(Message, sizeof(Message));
  EFI_MM_COMMUNICATE_HEADER *Buffer = (EFI_MM_COMMUNICATE_HEADER *)Message;
  CopyGuid(&Buffer->HeaderGuid, &gVokSmbiosHandOffGuid);
  Buffer->MessageLength = sizeof(VOK_SMBIOS_HAND_OFF_HEADER);
  ((VOK_SMBIOS_HAND_OFF_HEADER *)Buffer->Data)->EntryPointKind = VOK_SMBIOS_HAND_OFF_NO_TABLE;
  return Send(Communication, Buffer,
              OFFSET_OF(EFI_MM_COMMUNICATE_HEADER, Data) + sizeof(VOK_SMBIOS_HAND_OFF_HEADER));
}

/**
  Builds the table's message and sends it.

  @param[in] Communication  The MM communication protocol.

  @retval EFI_NOT_READY  There is no table, its message could not be built,
                         or it did not reach the MM driver twice.
  @return                The MM side's answer.
**/
STATIC EFI_STATUS SendTable(IN EFI_MM_COMMUNICATION2_PROTOCOL *Communication) {
  VOID *EntryPoint = NULL;
  UINT32 Kind = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0;
  UINTN EntryPointLength = SMBIOS3_ENTRY_POINT_LENGTH;
  UINT64 TableAddress;
  UINT64 TableLength;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiSmbios3TableGuid, &EntryPoint);
  if (!EFI_ERROR(Status) && EntryPoint != NULL) {
    TableAddress = ReadLittleEndian((CONST UINT8 *)EntryPoint + SMBIOS3_TABLE_ADDRESS_OFFSET, 8);
    TableLength = ReadLittleEndian((CONST UINT8 *)EntryPoint + SMBIOS3_TABLE_MAXIMUM_SIZE_OFFSET, 4);
  } else {
    Status = EfiGetSystemConfigurationTable(&gEfiSmbiosTableGuid, &EntryPoint);
    if (EFI_ERROR(Status) || EntryPoint == NULL) {
      return EFI_NOT_READY;
    }
    Kind = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X;
    EntryPointLength = SMBIOS2_ENTRY_POINT_LENGTH;
    TableAddress = ReadLittleEndian((CONST UINT8 *)EntryPoint + SMBIOS2_TABLE_ADDRESS_OFFSET, 4);
    TableLength = ReadLittleEndian((CONST UINT8 *)EntryPoint + SMBIOS2_TABLE_LENGTH_OFFSET, 2);
  }

  UINTN MessageLength = sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + EntryPointLength + (UINTN)TableLength;
  UINTN BufferSize = OFFSET_OF(EFI_MM_COMMUNICATE_HEADER, Data) + MessageLength;
  EFI_MM_COMMUNICATE_HEADER *Buffer = (EFI_MM_COMMUNICATE_HEADER *)AllocateZeroPool(BufferSize);
  if (Buffer == NULL) {
    return EFI_NOT_READY;
  }
  CopyGuid(&Buffer->HeaderGuid, &gVokSmbiosHandOffGuid);
  Buffer->MessageLength = MessageLength;
  VOK_SMBIOS_HAND_OFF_HEADER *Header = (VOK_SMBIOS_HAND_OFF_HEADER *)Buffer->Data;
  Header->EntryPointKind = Kind;
  Header->EntryPointLength = (UINT32)EntryPointLength;
  Header->TableLength = (UINT32)TableLength;
  CopyMem(Buffer->Data + sizeof(VOK_SMBIOS_HAND_OFF_HEADER), EntryPoint, EntryPointLength);
  CopyMem(Buffer->Data + sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + EntryPointLength, (VOID *)(UINTN)TableAddress,
          (UINTN)TableLength);

  // A message the MM side never saw can be sent again: it closed nothing.
  Status = Send(Communication, Buffer, BufferSize);
  if (Status == EFI_NOT_READY) {
    Status = Send(Communication, Buffer, BufferSize);
  }
  FreePool(Buffer);
  return Status;
}

/**
  Sends the hand-off: the table's message, else the header alone.

  @retval EFI_SUCCESS    The MM driver accepted the table.
  @retval EFI_NOT_FOUND  There was no table to send (or its message did not
                         reach the MM driver), and the hand-off is closed.
  @return                The communication protocol's lookup error, or the
                         MM side's answer.
**/
STATIC EFI_STATUS SendSmbiosHandOff(VOID) {
  EFI_MM_COMMUNICATION2_PROTOCOL *Communication = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiMmCommunication2ProtocolGuid, NULL, (VOID **)&Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = SendTable(Communication);
  if (Status != EFI_NOT_READY) {
    return Status;
  }
  return SendNoTable(Communication);
}

/**
  The end-of-DXE notification: sends the hand-off once.

  @param[in] Event    The end-of-DXE event.
  @param[in] Context  Not used.
**/
STATIC VOID EFIAPI OnEndOfDxe(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID) Context;
  gBS->CloseEvent(Event);
  EFI_STATUS Status = SendSmbiosHandOff();
  DEBUG((EFI_ERROR(Status) ? DEBUG_ERROR : DEBUG_INFO, "%a: SMBIOS hand-off returns %r\n",
         "VokSmbiosHandOffDxe", Status));
}

/**
  The module entry: waits for end of DXE.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  The notification is registered.
  @return              CreateEventEx's error.
**/
extern "C" EFI_STATUS EFIAPI VokSmbiosHandOffDxeEntryPoint(IN EFI_HANDLE ImageHandle,
                                                           IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, NULL, &gEfiEndOfDxeEventGroupGuid,
                            &mEndOfDxeEvent);
}
