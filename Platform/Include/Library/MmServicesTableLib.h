/** @file
  The MM services table of a Standalone MM driver, kept by the library's
  constructor from the entry point's argument.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_MM_SERVICES_TABLE_LIB_H_
#define VOK_LIBRARY_MM_SERVICES_TABLE_LIB_H_

#include <PiMm.h>

VOK_EXTERN_C EFI_MM_SYSTEM_TABLE *gMmst;

#endif  // VOK_LIBRARY_MM_SERVICES_TABLE_LIB_H_
