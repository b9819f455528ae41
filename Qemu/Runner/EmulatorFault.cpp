// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The emulator's own fault at the first SMI (EmulatorFault.h): recognised in
// QEMU's interrupt log of a second, short boot of the same machine.
#include "EmulatorFault.h"

#include <filesystem>

#include "Console.h"

namespace vok::qemu {

std::string RecogniseSmmEntryFault(const std::string &interrupt_log) {
  // QEMU logs "SMM: enter" and a register dump at each SMM entry, "SMM: after
  // RSM" at each exit, and "check_exception old: 0x... new 0x6" for each
  // invalid opcode outside protected mode.
  size_t entry = interrupt_log.find("SMM: enter");
  if (entry == std::string::npos) return "";
  if (interrupt_log.find("SMM: after RSM", entry) != std::string::npos) return "";
  size_t invalid_opcode = interrupt_log.find(" new 0x6\n", entry);
  if (invalid_opcode == std::string::npos) return "";
  return "QEMU's fault, not the firmware's or the driver's: at the first SMI the processor entered SMM at "
         "the "
         "default SMBASE (0x30000) and never left it (no RSM), meeting invalid opcodes there: QEMU's TCG ran "
         "SmmRelocationLib's 16-bit SmmStartup across a 4 KiB page and dropped the upper half of EIP, so the "
         "boot stops in PEI after \"SmmRelocationInit - SmmStacks\" (PlatformPei's place in PEIFV puts that "
         "code across a page; docs/edk2-package.md, \"Boots that do not depend on the checkout's path\")";
}

std::string DiagnoseStalledBoot(const std::vector<std::string> &argv, const std::string &dir, int seconds) {
  namespace fs = std::filesystem;
  std::string log = (fs::path(dir) / "qemu-interrupts.txt").string();
  std::vector<std::string> diagnostic = argv;
  // The last -D names QEMU's log file; -d int adds the interrupts to it.
  diagnostic.insert(diagnostic.end(), {"-d", "int", "-D", log});
  RunWithConsole(
      diagnostic, (fs::path(dir) / "qemu-diagnostic-output.txt").string(),
      Clock::now() + std::chrono::seconds(seconds), [](const std::string &) { return false; },
      [](const std::string &) {});
  auto bytes = ReadFile(log);
  if (!bytes) return "";
  return RecogniseSmmEntryFault(std::string(bytes->begin(), bytes->end()));
}

}  // namespace vok::qemu
