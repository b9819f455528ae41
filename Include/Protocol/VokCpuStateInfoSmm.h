/** @file
  EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL: the CPU data service this driver
  publishes in SMM.

  GetCpuSnmpVariableData writes six little-endian UINT32 values of the
  processor that byte 1 of the SNMP variable-data record names (1 or 2) at
  offsets 35 to 58 of the record, sets the record size to 59, then has the
  platform's data-extract protocol add the family name (code 18) and an empty
  string (code 19).

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PROTOCOL_VOK_CPU_STATE_INFO_SMM_H_
#define VOK_PROTOCOL_VOK_CPU_STATE_INFO_SMM_H_

#include <Uefi.h>
#include <VokBase.h>

#define EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL_GUID     \
  {                                                  \
    0x2feb6fdc, 0xf47e, 0x4b6a, {                    \
      0xb1, 0x2e, 0x55, 0x50, 0x3e, 0x17, 0xad, 0x9c \
    }                                                \
  }

typedef struct _EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL;

/**
  Writes one processor's data into a caller's SNMP variable-data record.

  @param[in]      This    The protocol instance; not used.
  @param[in,out]  Buffer  The record; byte 1 selects the processor (1 or 2).
  @param[out]     Size    Receives 59 before the strings are added.

  @retval EFI_SUCCESS            The values were written.
  @retval EFI_INVALID_PARAMETER  Buffer or Size is null, or byte 1 is 0 or
                                 above the number of processor records;
                                 nothing was written.
**/
typedef EFI_STATUS(EFIAPI *EFI_VOK_GET_CPU_SNMP_VARIABLE_DATA)(IN EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *This,
                                                               IN OUT UINT8 *Buffer, OUT UINT16 *Size);

struct _EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL {
  EFI_VOK_GET_CPU_SNMP_VARIABLE_DATA GetCpuSnmpVariableData;
};

VOK_STATIC_ASSERT(sizeof(EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL) == 8,
                  "EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL has one member and no data");

VOK_EXTERN_C EFI_GUID gEfiVokCpuStateInfoSmmProtocolGuid;

#endif  // VOK_PROTOCOL_VOK_CPU_STATE_INFO_SMM_H_
