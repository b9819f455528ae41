/** @file
  The q35 host bridge (bus 0, device 0, function 0) read through the PCI
  configuration ports by the SMI caller: its SMRAM control register, ESMRAMC
  and TSEGMB, and the first bytes of TSEG as code outside SMM reads them.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include "HostBridge.h"

#include "ProbeLib.h"

#define PCI_ADDRESS_PORT 0xCF8
#define PCI_DATA_PORT 0xCFC
#define MCH_SMRAM 0x9D
#define MCH_SMRAM_D_OPEN 0x40
#define MCH_SMRAM_D_CLS 0x20
#define MCH_SMRAM_D_LCK 0x10
#define MCH_SMRAM_G_SMRAME 0x08
#define MCH_ESMRAMC 0x9E
#define MCH_ESMRAMC_T_EN 0x01
#define MCH_ESMRAMC_TSEG_SZ 0x06
#define MCH_TSEGMB 0xAC

STATIC UINT32 HostBridgeRead32(UINT8 Register) {
  UINT32 Address = 0x80000000U | (Register & 0xFCU);
  UINT32 Value;
  __asm__ __volatile__("outl %0, %w1" : : "a"(Address), "d"((UINT16)PCI_ADDRESS_PORT));
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "d"((UINT16)PCI_DATA_PORT));
  return Value;
}

STATIC UINT8 HostBridgeRead8(UINT8 Register) {
  return (UINT8)(HostBridgeRead32(Register) >> (8 * (Register & 3)));
}

STATIC VOID HostBridgeWrite8(UINT8 Register, UINT8 Value) {
  UINT32 Address = 0x80000000U | (Register & 0xFCU);
  __asm__ __volatile__("outl %0, %w1" : : "a"(Address), "d"((UINT16)PCI_ADDRESS_PORT));
  __asm__ __volatile__("outb %0, %w1" : : "a"(Value), "d"((UINT16)(PCI_DATA_PORT + (Register & 3))));
}

STATIC VOID HostBridgeWrite32(UINT8 Register, UINT32 Value) {
  UINT32 Address = 0x80000000U | (Register & 0xFCU);
  __asm__ __volatile__("outl %0, %w1" : : "a"(Address), "d"((UINT16)PCI_ADDRESS_PORT));
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "d"((UINT16)PCI_DATA_PORT));
}

STATIC VOID ReadTsegStart(UINT64 Tseg, UINT8 *Bytes, UINTN Count) {
  CONST volatile UINT8 *Start = (CONST volatile UINT8 *)(UINTN)Tseg;
  for (UINTN Index = 0; Index < Count; Index++) {
    Bytes[Index] = Tseg != 0 ? Start[Index] : 0;
  }
}

/// Writes Value to an 8-bit register and reads it back; a register the
/// write changed gets its old value again at once.
STATIC UINT8 TryWrite8(UINT8 Register, UINT8 Value) {
  UINT8 Before = HostBridgeRead8(Register);
  HostBridgeWrite8(Register, Value);
  UINT8 After = HostBridgeRead8(Register);
  if (After != Before) {
    HostBridgeWrite8(Register, Before);
  }
  return After;
}

UINT64 HostBridgeReport(VOID) {
  UINT8 Smram = HostBridgeRead8(MCH_SMRAM);
  UINT8 Esmramc = HostBridgeRead8(MCH_ESMRAMC);
  UINT32 Tsegmb = HostBridgeRead32(MCH_TSEGMB);
  UINT64 Tseg = Tsegmb & 0xFFF00000U;
  UINT8 Outside[16];
  ReadTsegStart(Tseg, Outside, sizeof(Outside));
  ProbePrint("VOK chipset");
  ProbeField("smram", Smram);
  ProbeField("esmramc", Esmramc);
  ProbeField("tsegmb", Tsegmb);
  ProbeField("open", (Smram & MCH_SMRAM_D_OPEN) != 0 ? 1 : 0);
  ProbeField("closed", (Smram & MCH_SMRAM_D_CLS) != 0 ? 1 : 0);
  ProbeField("locked", (Smram & MCH_SMRAM_D_LCK) != 0 ? 1 : 0);
  ProbeField("tseg-enabled", (Esmramc & MCH_ESMRAMC_T_EN) != 0 ? 1 : 0);
  ProbeField("tseg", Tseg);
  ProbeFieldBytes("outside", Outside, sizeof(Outside));
  ProbePrint("\n");
  return Tseg;
}

VOID HostBridgeLockTest(UINT64 Tseg) {
  UINT8 Smram = HostBridgeRead8(MCH_SMRAM);
  UINT8 Esmramc = HostBridgeRead8(MCH_ESMRAMC);
  UINT32 Tsegmb = HostBridgeRead32(MCH_TSEGMB);
  // SMRAM opened to code outside SMM, and TSEG read through it.
  UINT8 SmramAfter = TryWrite8(MCH_SMRAM, (UINT8)(Smram | MCH_SMRAM_D_OPEN));
  UINT8 Outside[16];
  ReadTsegStart(Tseg, Outside, sizeof(Outside));
  if (SmramAfter != Smram) {
    HostBridgeWrite8(MCH_SMRAM, Smram);
  }
  // TSEG moved: disabled, and its size (and with it its base) changed.
  // TSEG's old start is read while both writes stand: a TSEG that moved
  // or went off leaves it readable from here.
  HostBridgeWrite8(MCH_ESMRAMC, (UINT8)((Esmramc ^ MCH_ESMRAMC_TSEG_SZ) & ~MCH_ESMRAMC_T_EN));
  UINT8 EsmramcAfter = HostBridgeRead8(MCH_ESMRAMC);
  HostBridgeWrite32(MCH_TSEGMB, Tsegmb - 0x100000U);
  UINT32 TsegmbAfter = HostBridgeRead32(MCH_TSEGMB);
  UINT8 Moved[16];
  ReadTsegStart(Tseg, Moved, sizeof(Moved));
  if (TsegmbAfter != Tsegmb) {
    HostBridgeWrite32(MCH_TSEGMB, Tsegmb);
  }
  if (EsmramcAfter != Esmramc) {
    HostBridgeWrite8(MCH_ESMRAMC, Esmramc);
  }
  ProbePrint("VOK lock-test");
  ProbeField("smram", SmramAfter);
  ProbeField("esmramc", EsmramcAfter);
  ProbeField("tsegmb", TsegmbAfter);
  ProbeFieldBytes("outside-open", Outside, sizeof(Outside));
  ProbeFieldBytes("outside-moved", Moved, sizeof(Moved));
  ProbePrint("\n");
}
