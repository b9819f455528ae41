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

/// Tries, from outside SMM, to open SMRAM (D_OPEN) and to move TSEG (T_EN
/// cleared, its size bits and TSEGMB changed), reading each register back,
/// and reads the start of TSEG while each write stands; then restores any
/// register that changed. Reports on a line "VOK lock-test" what each read
/// back gave: with the lock set, SMRAM control and ESMRAMC do not change and
/// TSEG still reads as all ones. (QEMU's q35 keeps TSEGMB as a plain
/// register that TSEG's decoding does not use: it takes the write.)
VOID HostBridgeLockTest(UINT64 Tseg);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_HOST_BRIDGE_H_
