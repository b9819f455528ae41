/** @file
  EFI_SMM_BASE2_PROTOCOL: how a driver finds the SMM services table.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PROTOCOL_SMM_BASE2_H_
#define VOK_PROTOCOL_SMM_BASE2_H_

#include <Pi/PiSmmCis.h>

#define EFI_SMM_BASE2_PROTOCOL_GUID                  \
  {                                                  \
    0xf4ccbfb7, 0xf6e0, 0x47fd, {                    \
      0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91 \
    }                                                \
  }

typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

/**
  InSmm: tells whether the caller runs in SMRAM. The driver does not call it.

  @param[in]  This     The protocol instance.
  @param[out] InSmram  Receives TRUE inside SMRAM, FALSE outside.

  @retval EFI_SUCCESS            InSmram was set.
  @retval EFI_INVALID_PARAMETER  InSmram is null.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);

/**
  GetSmstLocation: the SMM services table.

  @param[in]     This  The protocol instance.
  @param[in,out] Smst  Receives the table's address.

  @retval EFI_SUCCESS            *Smst was set.
  @retval EFI_INVALID_PARAMETER  Smst is null.
  @retval EFI_UNSUPPORTED        Called outside SMM.
**/
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This,
                                                       IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst);

struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

VOK_STATIC_ASSERT(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16, "EFI_SMM_BASE2_PROTOCOL");
VOK_STATIC_ASSERT(OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8, "GetSmstLocation");

VOK_EXTERN_C EFI_GUID gEfiSmmBase2ProtocolGuid;

#endif  // VOK_PROTOCOL_SMM_BASE2_H_
