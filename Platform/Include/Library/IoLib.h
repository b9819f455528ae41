/** @file
  8-bit x86 port I/O.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_LIBRARY_IO_LIB_H_
#define VOK_LIBRARY_IO_LIB_H_

#include <Base.h>

VOK_EXTERN_C_BEGIN

/**
  Reads one byte from an I/O port.

  @param[in] Port  The I/O port.

  @return The byte read.
**/
UINT8 EFIAPI IoRead8(IN UINTN Port);

/**
  Writes one byte to an I/O port.

  @param[in] Port   The I/O port.
  @param[in] Value  The byte to write.

  @return Value.
**/
UINT8 EFIAPI IoWrite8(IN UINTN Port, IN UINT8 Value);

VOK_EXTERN_C_END

#endif  // VOK_LIBRARY_IO_LIB_H_
