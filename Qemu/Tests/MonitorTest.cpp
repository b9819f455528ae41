// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The reading of QEMU's "info registers -a", which names where a stalled
// run's processors are.
#include <gtest/gtest.h>

#include "Runner/Monitor.h"

namespace vok::qemu {
namespace {

// Two processors as QEMU 7.2 gives them: one in SMM in 64-bit mode, one
// halted outside it in 32-bit mode.
constexpr const char *kTwoProcessors =
    "CPU#0\r\n"
    "RAX=0000000000000006 RBX=000000000d764f98 RCX=000000000d6f461c RDX=0000000000000000\r\n"
    "RIP=000000000f9ce41a RFL=00000246 [---Z-P-] CPL=0 II=0 A20=1 SMM=1 HLT=0\r\n"
    "CR0=80010033 CR2=0000000000000000 CR3=000000000e801000 CR4=00000668\r\n"
    "\r\n"
    "CPU#1\r\n"
    "EAX=00000000 EBX=00000000 ECX=00000000 EDX=00000663\r\n"
    "EIP=0000fff0 EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=1\r\n";

TEST(MonitorTest, InfoRegistersGivesEachProcessorsRipAndSmmState) {
  std::vector<CpuState> cpus = ParseCpuStates(kTwoProcessors);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].index, 0);
  EXPECT_EQ(cpus[0].rip, 0xf9ce41aull);
  EXPECT_TRUE(cpus[0].smm);
  EXPECT_FALSE(cpus[0].halted);
  EXPECT_EQ(cpus[1].index, 1);
  EXPECT_EQ(cpus[1].rip, 0xfff0ull);
  EXPECT_FALSE(cpus[1].smm);
  EXPECT_TRUE(cpus[1].halted);
}

TEST(MonitorTest, TextWithoutAProcessorGivesNone) {
  EXPECT_TRUE(ParseCpuStates("").empty());
  EXPECT_TRUE(ParseCpuStates("RIP=0000000000001000 SMM=1\n").empty());
}

}  // namespace
}  // namespace vok::qemu
