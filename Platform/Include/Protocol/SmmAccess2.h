/** @file
  EFI_SMM_ACCESS2_PROTOCOL: the SMRAM map of the platform.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PROTOCOL_SMM_ACCESS2_H_
#define VOK_PROTOCOL_SMM_ACCESS2_H_

#include <Pi/PiSmmCis.h>

#define EFI_SMM_ACCESS2_PROTOCOL_GUID                \
  {                                                  \
    0xc2702b74, 0x800c, 0x4131, {                    \
      0x87, 0x46, 0x8f, 0xb5, 0xb8, 0x9c, 0xe4, 0xac \
    }                                                \
  }

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

/**
  Open: makes SMRAM visible outside SMM. The driver does not call it.

  @param[in] This  The protocol instance.

  @retval EFI_SUCCESS       SMRAM is open.
  @retval EFI_UNSUPPORTED   The platform cannot open SMRAM.
  @retval EFI_DEVICE_ERROR  SMRAM is locked.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);

/**
  Close: hides SMRAM from code outside SMM. The driver does not call it.

  @param[in] This  The protocol instance.

  @retval EFI_SUCCESS       SMRAM is closed.
  @retval EFI_UNSUPPORTED   The platform cannot close SMRAM.
  @retval EFI_DEVICE_ERROR  SMRAM cannot be closed.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);

/**
  Lock: keeps SMRAM closed until the next reset. The driver does not call it.

  @param[in] This  The protocol instance.

  @retval EFI_SUCCESS       SMRAM is locked.
  @retval EFI_UNSUPPORTED   The platform cannot lock SMRAM.
  @retval EFI_DEVICE_ERROR  SMRAM is open and cannot be locked.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);

/**
  GetCapabilities: the SMRAM map, an array of 32-byte EFI_SMRAM_DESCRIPTOR.

  @param[in]     This          The protocol instance.
  @param[in,out] SmramMapSize  In: the size of SmramMap in bytes. Out: the
                               size of the whole map.
  @param[in,out] SmramMap      Receives the map, or null to ask for its size.

  @retval EFI_SUCCESS           SmramMap holds the map.
  @retval EFI_BUFFER_TOO_SMALL  SmramMap is null or too small; SmramMapSize
                                holds the size needed.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                                                  IN OUT UINTN *SmramMapSize,
                                                  IN OUT EFI_SMRAM_DESCRIPTOR *SmramMap);

struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24, "GetCapabilities");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32, "LockState");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33, "OpenState");

VOK_EXTERN_C EFI_GUID gEfiSmmAccess2ProtocolGuid;

#endif  // VOK_PROTOCOL_SMM_ACCESS2_H_
