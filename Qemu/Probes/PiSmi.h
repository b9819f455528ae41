/** @file
  The PI and UEFI definitions that the SMI path of the firmware run needs,
  written from the public specifications: the SMM communication protocol and
  its message header, the SMI handler type of SmiHandlerRegister, the GUIDs
  of the end-of-DXE and ready-to-lock signals (PI, volume 4), and the event
  groups of the end of DXE and of ready-to-boot (UEFI).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_PI_SMI_H_
#define VOK_QEMU_PI_SMI_H_

#include <Uefi.h>

/// EFI_SMM_COMMUNICATION_PROTOCOL_GUID
#define VOK_PI_SMM_COMMUNICATION_PROTOCOL_GUID       \
  {                                                  \
    0xc68ed8e2, 0x9dc6, 0x4cbd, {                    \
      0x9d, 0x94, 0xdb, 0x65, 0xac, 0xc5, 0xc3, 0x32 \
    }                                                \
  }

/// EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID: installed in the SMM protocol
/// database when the platform locks SMM.
#define VOK_PI_SMM_READY_TO_LOCK_PROTOCOL_GUID       \
  {                                                  \
    0x47b7fa8c, 0xf4bd, 0x4af6, {                    \
      0x82, 0x00, 0x33, 0x30, 0x86, 0xf0, 0xd2, 0xc8 \
    }                                                \
  }

/// EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID: its counterpart in the DXE
/// protocol database, installed by the platform to ask for the lock.
#define VOK_PI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID   \
  {                                                  \
    0x60ff8964, 0xe906, 0x41d0, {                    \
      0xaf, 0xed, 0xf2, 0x41, 0xe9, 0x74, 0xe0, 0x8e \
    }                                                \
  }

/// EFI_SMM_END_OF_DXE_PROTOCOL_GUID
#define VOK_PI_SMM_END_OF_DXE_PROTOCOL_GUID          \
  {                                                  \
    0x24e70042, 0xd5c5, 0x4260, {                    \
      0x8c, 0x39, 0x0a, 0xd3, 0xaa, 0x32, 0xe9, 0x3d \
    }                                                \
  }

/// EFI_EVENT_GROUP_READY_TO_BOOT
#define VOK_UEFI_READY_TO_BOOT_EVENT_GROUP_GUID      \
  {                                                  \
    0x7ce88fb3, 0x4bd7, 0x4679, {                    \
      0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b \
    }                                                \
  }

/// EFI_END_OF_DXE_EVENT_GROUP_GUID: signalled before the DXE SMM
/// ready-to-lock protocol is installed.
#define VOK_PI_END_OF_DXE_EVENT_GROUP_GUID           \
  {                                                  \
    0x02ce967a, 0xdd7e, 0x4ffc, {                    \
      0x9e, 0xe7, 0x81, 0x0c, 0xf0, 0x47, 0x08, 0x80 \
    }                                                \
  }

/// EFI_SMM_COMMUNICATE_HEADER: the GUID of the handler, the length of the
/// message, then the message.
typedef struct {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
} VOK_PI_SMM_COMMUNICATE_HEADER;

#define VOK_PI_SMM_COMMUNICATE_HEADER_SIZE 24
VOK_STATIC_ASSERT(OFFSET_OF(VOK_PI_SMM_COMMUNICATE_HEADER, MessageLength) == 16, "MessageLength");
VOK_STATIC_ASSERT(OFFSET_OF(VOK_PI_SMM_COMMUNICATE_HEADER, Data) == VOK_PI_SMM_COMMUNICATE_HEADER_SIZE,
                  "Data");

typedef struct VOK_PI_SMM_COMMUNICATION_PROTOCOL VOK_PI_SMM_COMMUNICATION_PROTOCOL;

/// Communicate(This, CommBuffer, CommSize): CommBuffer starts with the
/// header; CommSize, when given, is the size of header and message.
typedef EFI_STATUS(EFIAPI *VOK_PI_SMM_COMMUNICATE2)(IN CONST VOK_PI_SMM_COMMUNICATION_PROTOCOL *This,
                                                    IN OUT VOID *CommBuffer, IN OUT UINTN *CommSize);

struct VOK_PI_SMM_COMMUNICATION_PROTOCOL {
  VOK_PI_SMM_COMMUNICATE2 Communicate;
};

/// An SMI handler of SmiHandlerRegister: CommBuffer is the message of the
/// communication header, CommBufferSize its length.
typedef EFI_STATUS(EFIAPI *VOK_PI_SMM_HANDLER_ENTRY_POINT2)(IN EFI_HANDLE DispatchHandle,
                                                            IN CONST VOID *Context, IN OUT VOID *CommBuffer,
                                                            IN OUT UINTN *CommBufferSize);
typedef EFI_STATUS(EFIAPI *VOK_PI_SMI_HANDLER_REGISTER)(IN VOK_PI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                        IN CONST EFI_GUID *HandlerType,
                                                        OUT EFI_HANDLE *DispatchHandle);

typedef EFI_STATUS(EFIAPI *VOK_PI_SMM_NOTIFY_FN)(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                 IN EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *VOK_PI_SMM_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol,
                                                                IN VOK_PI_SMM_NOTIFY_FN Function,
                                                                OUT VOID **Registration);

#endif  // VOK_QEMU_PI_SMI_H_
