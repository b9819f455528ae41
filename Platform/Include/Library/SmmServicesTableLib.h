/** @file
  The SMM services table of the driver.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_SMM_SERVICES_TABLE_LIB_H_
#define VOK_LIBRARY_SMM_SERVICES_TABLE_LIB_H_

#include <Pi/PiSmmCis.h>

VOK_EXTERN_C EFI_SMM_SYSTEM_TABLE2 *gSmst;

#endif  // VOK_LIBRARY_SMM_SERVICES_TABLE_LIB_H_
