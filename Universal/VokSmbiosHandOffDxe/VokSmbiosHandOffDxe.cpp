/** @file
  The DXE companion of the Standalone MM driver. A Standalone MM driver runs
  before DXE has built the SMBIOS table and has no system table in which to
  find it, so this driver sends it across: at end of DXE, the last point
  before the platform locks MMRAM, it looks the table up as the traditional
  driver does (the SMBIOS 3.0 entry point, else the 2.x one), copies the entry
  point and the table bytes it names into one message and hands that to the
  MM driver through EFI_MM_COMMUNICATION2_PROTOCOL.

  It sends once. The MM side's answer is in the message's ReturnStatus, and
  is logged (DEBUG_INFO on success, DEBUG_ERROR otherwise); a failure
  changes nothing else (the MM driver then stays without its protocol).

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
  Builds the message and sends it.

  @retval EFI_SUCCESS    The MM driver accepted the table.
  @retval EFI_NOT_FOUND  There is no SMBIOS table to send.
  @return                The communication's error or the MM side's answer.
**/
STATIC EFI_STATUS SendSmbiosHandOff(VOID) {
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
      return EFI_NOT_FOUND;
    }
    Kind = VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X;
    EntryPointLength = SMBIOS2_ENTRY_POINT_LENGTH;
    TableAddress = ReadLittleEndian((CONST UINT8 *)EntryPoint + SMBIOS2_TABLE_ADDRESS_OFFSET, 4);
    TableLength = ReadLittleEndian((CONST UINT8 *)EntryPoint + SMBIOS2_TABLE_LENGTH_OFFSET, 2);
  }

  EFI_MM_COMMUNICATION2_PROTOCOL *Communication = NULL;
  Status = gBS->LocateProtocol(&gEfiMmCommunication2ProtocolGuid, NULL, (VOID **)&Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINTN MessageLength = sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + EntryPointLength + (UINTN)TableLength;
  UINTN BufferSize = OFFSET_OF(EFI_MM_COMMUNICATE_HEADER, Data) + MessageLength;
  EFI_MM_COMMUNICATE_HEADER *Buffer = (EFI_MM_COMMUNICATE_HEADER *)AllocateZeroPool(BufferSize);
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyGuid(&Buffer->HeaderGuid, &gVokSmbiosHandOffGuid);
  Buffer->MessageLength = MessageLength;
  VOK_SMBIOS_HAND_OFF_HEADER *Header = (VOK_SMBIOS_HAND_OFF_HEADER *)Buffer->Data;
  Header->EntryPointKind = Kind;
  Header->EntryPointLength = (UINT32)EntryPointLength;
  Header->TableLength = (UINT32)TableLength;
  // What the message says when the MM driver never answers it.
  Header->ReturnStatus = EFI_NOT_READY;
  CopyMem(Buffer->Data + sizeof(VOK_SMBIOS_HAND_OFF_HEADER), EntryPoint, EntryPointLength);
  CopyMem(Buffer->Data + sizeof(VOK_SMBIOS_HAND_OFF_HEADER) + EntryPointLength, (VOID *)(UINTN)TableAddress,
          (UINTN)TableLength);

  UINTN CommSize = BufferSize;
  Status = Communication->Communicate(Communication, Buffer, Buffer, &CommSize);
  if (!EFI_ERROR(Status)) {
    Status = Header->ReturnStatus;
  }
  FreePool(Buffer);
  return Status;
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
