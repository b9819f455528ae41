// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The naming of a stalled run without booting: QEMU's "info registers -a"
// read, the request the APM trace shows unanswered, and the words that name
// the image, offset and function.
#include <gtest/gtest.h>

#include "Probes/ProbeProtocol.h"
#include "Runner/FirmwareRun.h"
#include "Runner/Monitor.h"
#include "Runner/ProbeLog.h"
#include "Runner/QemuMachine.h"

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

// The locked phase begun and not ended, three SMIs into it: the third
// request is the one that did not come back.
TEST(StallNaming, TheApmTraceGivesThePhaseAndTheRequest) {
  const std::string trace =
      "apm_io_write write addr=0x1 val=0xa1\n"
      "apm_io_write write addr=0x0 val=0x00\n"
      "apm_io_write write addr=0x1 val=0xaf\n"
      "apm_io_write write addr=0x0 val=0x00\n"  // an SMI of the firmware's own, between phases
      "1234@1.5:apm_io_write write addr=0x1 val=0xa2\n"
      "apm_io_write write addr=0x0 val=0x00\n"
      "apm_io_write write addr=0x0 val=0x00\n"
      "apm_io_write write addr=0x0 val=0x00\n";
  uint32_t total = 0, open_mark = 0;
  std::map<uint32_t, uint32_t> counts = CountApmSmis(trace, &total, &open_mark);
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(open_mark, uint32_t{VOK_APM_MARK(VOK_PHASE_LOCKED)});
  EXPECT_EQ(PhaseOfMark(open_mark), "locked");
  EXPECT_EQ(counts[open_mark], 3u);
  uint32_t closed = 0;
  CountApmSmis(trace + "apm_io_write write addr=0x1 val=0xaf\n", nullptr, &closed);
  EXPECT_EQ(closed, 0u);
}

TEST(StallNaming, TheWordsNameTheImageOffsetAndFunction) {
  FirmwareResult result;
  SmmImage driver;
  driver.base = 0xF9CC000;
  driver.size = 0x5000;
  driver.name = "VokCpuStateInfoSmm";
  driver.functions = {{0x1000, "_ModuleEntryPoint"}, {0x13FC, "GetCpuSnmpVariableData"}};
  result.smm_images.push_back(driver);
  StalledRun stalled;
  stalled.in_smm = true;
  stalled.cpus = {{0, 0xF9CD41A, true, false}, {1, 0xFFF0, false, true}};
  stalled.phase = "locked";
  stalled.request = 300;
  stalled.quiet_seconds = 4.0;
  EXPECT_EQ(
      DescribeStall(result, stalled),
      "hung in SMM: processor 0 at rip 0xf9cd41a in VokCpuStateInfoSmm at +0x141a "
      "(GetCpuSnmpVariableData+0x1e); processor 1 at rip 0xfff0 outside SMM, halted, request 300 of the "
      "caller's locked phase, no probe line for 4.0 s");
  EXPECT_EQ(DescribeAddress(result, 0x1000), "in no SMM image the probes saw");
}

// The kit's GCC build of the driver leaves GNU ld's map: each function
// section of the output section .text (on one line or two), global symbols,
// C++ names demangled, and nothing of the other output sections.
TEST(StallNaming, TheKitsGnuMapGivesTheFunctions) {
  const std::string map =
      "Discarded input sections\n"
      "\n"
      " .text.Unused   0x0000000000000000       0x10 /tmp/cc.ltrans0.ltrans.o\n"
      "\n"
      "Linker script and memory map\n"
      "\n"
      "                0x0000000000000228                PECOFF_HEADER_SIZE = 0x228\n"
      "\n"
      ".text           0x0000000000001000     0x27ee\n"
      " *(.text .text.* .stub .gnu.linkonce.t.*)\n"
      " .text.VokRekMsgAddString\n"
      "                0x0000000000001000       0x45 /tmp/cc.ltrans0.ltrans.o\n"
      " .text._ZL28WriteUnaligned32LittleEndianPhj\n"
      "                0x0000000000001045        0x3 /tmp/cc.ltrans0.ltrans.o\n"
      " .text.GetCpuSnmpVariableData\n"
      "                0x0000000000001048      0x11e /tmp/cc.ltrans0.ltrans.o\n"
      " .text.IoRead8  0x00000000000011f8        0x4 /tmp/cc.ltrans0.ltrans.o\n"
      " .text.IoWrite8.constprop.0\n"
      "                0x00000000000011fc        0x9 /tmp/cc.ltrans0.ltrans.o\n"
      " .text          0x0000000000002740       0x30 BaseLib.lib(CpuId.obj)\n"
      "                0x0000000000002740                AsmCpuid\n"
      "\n"
      ".data           0x0000000000004000      0x130\n"
      " .data.mCpuStateInfoProtocol\n"
      "                0x0000000000004000        0x8 /tmp/cc.ltrans0.ltrans.o\n"
      "                0x0000000000004010                gEfiCallerIdGuid\n";
  const std::map<uint32_t, std::string> expected = {
      {0x1000, "VokRekMsgAddString"},     {0x1045, "WriteUnaligned32LittleEndian"},
      {0x1048, "GetCpuSnmpVariableData"}, {0x11f8, "IoRead8"},
      {0x11fc, "IoWrite8.constprop.0"},   {0x2740, "AsmCpuid"},
  };
  EXPECT_EQ(ParseImageFunctions(map), expected);
  // lld-link's map, as the project's own images have it.
  const std::string lld =
      " Preferred load address is 0000000000000000\n"
      " 0001:00000220       ?HangForControl@@YAXXZ     0000000000001220     GuardControls.cpp.obj\n";
  EXPECT_EQ(ParseImageFunctions(lld), (std::map<uint32_t, std::string>{{0x1220, "HangForControl"}}));
}

// Under Standalone MM the probes' image list names the platform's standalone
// driver and the standalone pre-probe by their files, so that a hang or a
// fault is placed in them by name and function.
TEST(StallNaming, TheStandaloneImagesAreNamed) {
  FirmwareResult result;
  ParseLog(
      "VOK smm-image base=0x1EFB5000 size=0x6000 file=6A5E1E6C777C554FA04B8A11908D3A2C\n"
      "VOK smm-image base=0x1EFBD000 size=0x8000 file=C4F0E1B32D5A8B4E9C610D7F2A94E5B7\n",
      result);
  ASSERT_EQ(result.smm_images.size(), 2u);
  EXPECT_EQ(result.smm_images[0].name, "VokCpuStateInfoStandaloneMm");
  EXPECT_EQ(result.smm_images[1].name, "VokPreProbeStandaloneMm");
  result.smm_images[0].functions = {{0x1048, "GetCpuSnmpVariableData"}};
  EXPECT_EQ(DescribeAddress(result, 0x1EFB6077),
            "in VokCpuStateInfoStandaloneMm at +0x1077 (GetCpuSnmpVariableData+0x2f)");
}

}  // namespace
}  // namespace vok::qemu
