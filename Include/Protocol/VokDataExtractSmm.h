/** @file
  EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL, as far as this driver calls it: the
  platform's SMM service that places strings in an SNMP variable-data record.
  Only the third member, AddString, is called; the members before it keep
  their slots.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PROTOCOL_VOK_DATA_EXTRACT_SMM_H_
#define VOK_PROTOCOL_VOK_DATA_EXTRACT_SMM_H_

#include <Uefi.h>
#include <VokBase.h>

#define EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL_GUID       \
  {                                                  \
    0x133dfae4, 0x9ea2, 0x41f6, {                    \
      0xb1, 0xbd, 0xb3, 0xbf, 0x86, 0xb4, 0x96, 0xcf \
    }                                                \
  }

typedef struct _EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL;

/**
  Adds one string to an SNMP variable-data record.

  @param[in]      This    The protocol instance.
  @param[in]      Arg2    The constant 5.
  @param[in]      Arg3    The constant 3.
  @param[in]      Code    Which string this is (18, 19).
  @param[in,out]  Size    The record's size.
  @param[in]      String  NUL-terminated ASCII string.
  @param[in,out]  Buffer  The record.

  @retval EFI_SUCCESS  The string was placed in the record and Size updated.
  @return              An error of the platform's implementation: the string
                       was not added. The driver does not act on it.
**/
typedef EFI_STATUS(EFIAPI *EFI_VOK_DATA_EXTRACT_ADD_STRING)(IN EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *This,
                                                            IN UINTN Arg2, IN UINTN Arg3, IN UINTN Code,
                                                            IN OUT UINT16 *Size, IN CHAR8 *String,
                                                            IN OUT UINT8 *Buffer);

struct _EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL {
  VOID *Member1;
  VOID *Member2;
  EFI_VOK_DATA_EXTRACT_ADD_STRING AddString;
};

VOK_STATIC_ASSERT(OFFSET_OF(EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL, AddString) == 16,
                  "AddString is the third member");

VOK_EXTERN_C EFI_GUID gEfiVokDataExtractSmmProtocolGuid;

#endif  // VOK_PROTOCOL_VOK_DATA_EXTRACT_SMM_H_
