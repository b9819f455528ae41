/** @file
  The SMBIOS hand-off: the message in which the package's DXE companion,
  VokSmbiosHandOffDxe, sends the platform's SMBIOS entry point and structure
  table to the Standalone MM driver, VokCpuStateInfoStandaloneMm, through the
  MM communication protocol. The message is the data of an
  EFI_MM_COMMUNICATE_HEADER whose HeaderGuid is gVokSmbiosHandOffGuid:

    VOK_SMBIOS_HAND_OFF_HEADER
    UINT8 EntryPoint[EntryPointLength]   the entry point as published
    UINT8 Table[TableLength]             the structure table's bytes

  The MM side reads no address out of the message: the entry point's table
  address is not followed, the table is the bytes that follow the entry
  point. It writes only ReturnStatus.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_GUID_VOK_SMBIOS_HAND_OFF_H_
#define VOK_GUID_VOK_SMBIOS_HAND_OFF_H_

#include <Uefi.h>
#include <VokBase.h>

#define VOK_SMBIOS_HAND_OFF_GUID                     \
  {                                                  \
    0x0ef7b252, 0xb49c, 0x4536, {                    \
      0x9f, 0x21, 0xde, 0x37, 0xf4, 0xa7, 0x27, 0xa3 \
    }                                                \
  }

/// EntryPointKind: an SMBIOS 3.0 entry point (found under gEfiSmbios3TableGuid).
#define VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0 3
/// EntryPointKind: an SMBIOS 2.x entry point (found under gEfiSmbiosTableGuid).
#define VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X 2
/// EntryPointKind: the sender has no table to send (the platform publishes
/// none, or the table's message could not be built or delivered). The
/// message is the header alone, and it closes the hand-off all the same.
#define VOK_SMBIOS_HAND_OFF_NO_TABLE 0

/// The bytes of each kind of entry point that the MM side reads: up to the
/// end of its table address.
#define VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH 0x18
#define VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X_MIN_LENGTH 0x1C
/// The longest entry point a message may carry.
#define VOK_SMBIOS_HAND_OFF_ENTRY_POINT_MAX_LENGTH 0x40

typedef struct {
  UINT32 EntryPointKind;    ///< VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0 or _2_X.
  UINT32 EntryPointLength;  ///< Bytes of the entry point after this header.
  UINT32 TableLength;       ///< Bytes of the structure table after the entry point.
  UINT32 Reserved;          ///< 0.
  EFI_STATUS ReturnStatus;  ///< The MM side's answer (below).
} VOK_SMBIOS_HAND_OFF_HEADER;

VOK_STATIC_ASSERT(sizeof(VOK_SMBIOS_HAND_OFF_HEADER) == 24, "VOK_SMBIOS_HAND_OFF_HEADER");
VOK_STATIC_ASSERT(OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus) == 16, "ReturnStatus");

/*
  ReturnStatus, as the MM side writes it:
    EFI_SUCCESS            the table was copied into MMRAM and collected; the
                           CPU data protocol is installed
    EFI_INVALID_PARAMETER  the message's kind or lengths do not fit the buffer,
                           or the entry point is too short or too long
    EFI_BAD_BUFFER_SIZE    the entry point names more table bytes than the
                           message carries
    EFI_END_OF_FILE        the entry point names an empty table
    EFI_NOT_FOUND          the sender has no table (VOK_SMBIOS_HAND_OFF_NO_TABLE)
    EFI_OUT_OF_RESOURCES   the copy of the table could not be allocated
    EFI_PROTOCOL_ERROR     the table was collected, but the CPU data protocol
                           could not be installed
    EFI_ALREADY_STARTED    a table was collected before; nothing changed
    EFI_ACCESS_DENIED      the hand-off is closed: an earlier message was
                           refused, or MMRAM is locked (ready-to-lock);
                           nothing changed
  The first message that gets one of these answers is the hand-off: every
  later one is EFI_ALREADY_STARTED or EFI_ACCESS_DENIED.
  A buffer that lies in MMRAM, outside the memory the platform describes, or
  is too small for the header, is not answered at all: ReturnStatus keeps
  what the sender put there, and the hand-off stays open.
*/

VOK_EXTERN_C EFI_GUID gVokSmbiosHandOffGuid;

#endif  // VOK_GUID_VOK_SMBIOS_HAND_OFF_H_
