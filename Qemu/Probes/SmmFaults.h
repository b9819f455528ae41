/** @file
  The probes' report of any processor exception in SMM: the gates of SMM's
  interrupt descriptor table for the exception vectors point to stubs that
  print "VOK fault vector= address= rip= error=" on the debug console, then
  go on to the handler that was there before. Hooked by the pre-probe before
  the driver loads, so that a fault in any SMM image, at its load or in an
  SMI, is named at once instead of ending in the firmware's dead loop.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_SMM_FAULTS_H_
#define VOK_QEMU_SMM_FAULTS_H_

#include <Pi/PiSmmCis.h>

VOK_EXTERN_C_BEGIN

/// Turns the report on and learns the SMRAM ranges from
/// EFI_SMM_ACCESS2_PROTOCOL (boot services are needed: call it from the
/// pre-probe's entry point). Without it SmmFaultsHook hooks nothing.
VOID SmmFaultsStart(EFI_BOOT_SERVICES *BootServices);

/// Hooks the exception vectors of the IDT that is loaded now, once, when it
/// is SMM's: when InSmm is TRUE (the caller runs in an SMI) or the IDT lies in
/// SMRAM. An SMM driver dispatched before the SMM entry is registered runs
/// outside SMM, with DXE's IDT, which is left alone then; a later call hooks.
/// Returns how many vectors it hooked (0: none, now or already).
/// The start in a Standalone MM driver, without boot services: no SMRAM
/// ranges are known, so only a hook made in MM (InSmm) takes effect, at the
/// first SMI the probes' handler sees, where MM's own IDT is loaded.
VOID SmmFaultsStartInMm(VOID);

UINTN SmmFaultsHook(CONST CHAR8 *When, BOOLEAN InSmm);

/// Reports each SMM image already in the SMM handle database on a line
/// "VOK smm-image base= size= file=" (the file GUID of its firmware file).
VOID SmmFaultsReportImages(EFI_SMM_SYSTEM_TABLE2 *Smst);

/// Reports one image on such a line.
VOID SmmFaultsReportImage(CONST VOID *Base, UINT64 Size, CONST VOID *FilePath);

VOK_EXTERN_C_END

#endif  // VOK_QEMU_SMM_FAULTS_H_
