// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The emulator's fault at the first SMI, recognised in QEMU's interrupt log:
// excerpts of the log of a boot that stopped so, and of boots that did not.
#include <gtest/gtest.h>

#include <string>

#include "Runner/EmulatorFault.h"

namespace vok::qemu {
namespace {

const char kEntry[] =
    "SMM: enter\n"
    "RAX=00000000000c462f RBX=00000000fee00300 RCX=00000000fee00300 RDX=0000000000004200\n"
    "RIP=000000000084e67e RFL=00000006 [-----P-] CPL=0 II=0 A20=1 SMM=0 HLT=0\n";
const char kInvalidOpcode[] = "check_exception old: 0xffffffff new 0x6\n";
const char kRsm[] =
    "SMM: after RSM\n"
    "RIP=000000000084e67e RFL=00000006 [-----P-] CPL=0 II=0 A20=1 SMM=0 HLT=0\n";

TEST(EmulatorFault, TheFirstSmmEntryWithoutRsmAndWithInvalidOpcodesIsTheEmulators) {
  std::string log = std::string(kEntry) + kInvalidOpcode + kInvalidOpcode + kInvalidOpcode;
  std::string named = RecogniseSmmEntryFault(log);
  EXPECT_NE(named.find("QEMU's fault, not the firmware's or the driver's"), std::string::npos) << named;
  EXPECT_NE(named.find("SmmRelocationInit - SmmStacks"), std::string::npos) << named;
}

TEST(EmulatorFault, OtherLogsAreNotIt) {
  const struct {
    const char *what;
    std::string log;
  } cases[] = {
      {"no SMM entry", std::string(kInvalidOpcode)},
      {"an entry that left SMM", std::string(kEntry) + kRsm + kInvalidOpcode},
      {"an entry still in SMM without a fault", std::string(kEntry)},
      {"another exception", std::string(kEntry) + "check_exception old: 0xffffffff new 0xd\n"},
      {"an empty log", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(RecogniseSmmEntryFault(c.log), "") << c.what;
}

}  // namespace
}  // namespace vok::qemu
