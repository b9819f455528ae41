// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// A boot that the emulator, not the firmware or the driver, stops: QEMU's TCG
// (7.2) runs the first SMI's 16-bit relocation code (SmmRelocationLib's
// SmmStartup, entered from the default SMBASE 0x30000 at an EIP far above
// 0xFFFF) across a 4 KiB page with the upper half of EIP dropped, meets an
// invalid opcode inside the default SMBASE's segment and never leaves SMM.
// The firmware's last line is then "SmmRelocationInit - SmmStacks".
#pragma once

#include <string>
#include <vector>

namespace vok::qemu {

// The exit status of vok-firmware-run for such a boot.
inline constexpr int kEmulatorFaultExitStatus = 3;

// The signature in QEMU's interrupt log (-d int): the first SMM entry (at the
// default SMBASE, before any relocation), no RSM after it, and invalid-opcode
// exceptions after it. A description naming the emulator fault, or "".
std::string RecogniseSmmEntryFault(const std::string &interrupt_log);

// For a boot that stopped before the probes reported: boots the same machine
// (argv, the run's folder dir) once more for at most `seconds` with QEMU's
// interrupt log, and gives RecogniseSmmEntryFault's answer on it.
std::string DiagnoseStalledBoot(const std::vector<std::string> &argv, const std::string &dir, int seconds);

}  // namespace vok::qemu
