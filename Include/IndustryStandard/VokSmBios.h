/** @file
  The platform's OEM SMBIOS structure that amends the processor records.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_INDUSTRY_STANDARD_VOK_SMBIOS_H_
#define VOK_INDUSTRY_STANDARD_VOK_SMBIOS_H_

/// OEM processor structure: byte 4 a Type 4 handle, byte 8 a value, byte 9 a processor number.
#define SMBIOS_TYPE_VOK_OEM_PROCESSOR 197

#endif  // VOK_INDUSTRY_STANDARD_VOK_SMBIOS_H_
