/** @file
  The SMI caller's read of the q35 host bridge's SMRAM registers and of the
  start of TSEG from outside SMM.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_HOST_BRIDGE_H_
#define VOK_QEMU_HOST_BRIDGE_H_

#include <Uefi.h>

VOK_EXTERN_C_BEGIN

/// Reports on a line "VOK chipset" the SMRAM control register (D_OPEN,
/// D_CLS, D_LCK), ESMRAMC (T_EN), TSEGMB and 16 bytes at the start of TSEG
/// read from here, outside SMM: with SMRAM closed and locked they must not be
/// what SMM reads there. Returns TSEG's base (0: none).
UINT64 HostBridgeReport(VOID);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_HOST_BRIDGE_H_
