/** @file
  The definitions of a Standalone MM module: UEFI base types and the MM
  services table.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_PI_MM_H_
#define VOK_PI_MM_H_

#include <Uefi.h>
#include <Pi/PiMmCis.h>

#endif  // VOK_PI_MM_H_
