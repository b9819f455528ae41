// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The firmware's own SMM fault report, as a DEBUG platform build prints it:
// the processor state on the serial port, the page-fault handler's message
// on the debug console.
#include <gtest/gtest.h>

#include "Runner/FirmwareRun.h"

namespace vok::qemu {
namespace {

// The serial port as the firmware leaves it: the terminal's escape
// sequences, then the dump with CRLF line ends.
const char kSerial[] =
    "\x1b[2J\x1b[001;001H!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!\r\n"
    "ExceptionData - 0000000000000002  I:0 R:0 U:0 W:1 P:0 PK:0 SS:0 SGX:0\r\n"
    "RIP  - 000000000FF92A0D, CS  - 0000000000000038, RFLAGS - 0000000000000006\r\n"
    "RAX  - 000000000FFD4FC0, RCX - 000000000FF934DB, RDX - 0000000000000402\r\n"
    "CR0  - 0000000080010033, CR2 - 000000000FFD5000, CR3 - 000000000FEC3000\r\n";

TEST(FirmwareFaultReport, MessageOnTheConsoleAndStateOnTheSerialPort) {
  FirmwareResult result;
  ASSERT_TRUE(ParseFirmwareFaultReport(
      "VOK overrun status=0x0 block=0xFFD4FC0 address=0xFFD5000\nSMM exception at access (0xFFD5000)\r\n",
      kSerial, result));
  EXPECT_EQ(result.firmware_fault_message, "SMM exception at access (0xFFD5000)");
  ASSERT_TRUE(result.fault);
  EXPECT_EQ(result.fault->vector, 14u);
  EXPECT_EQ(result.fault->address, 0xFFD5000u);
  EXPECT_EQ(result.fault->rip, 0xFF92A0Du);
  EXPECT_EQ(result.fault->error_code, 2u);
}

TEST(FirmwareFaultReport, EachMessageEndsTheRunAndOthersDoNot) {
  for (const char *line : {"SMM exception at access (0xFFD5000)", "SMM exception at execution (0x1000)",
                           "!!! NULL pointer access !!!", "SMM stack overflow!",
                           "Code executed on IP(0x7F000000) out of SMM range after SMM is locked!",
                           "Access SMM communication forbidden address (0xE000000)!"}) {
    EXPECT_TRUE(IsFirmwareFaultMessage(line)) << line;
  }
  for (const char *line :
       {"VOK done", "Loading SMM driver at 0x0000FF89000", "SMM IPL locked SMRAM window"}) {
    EXPECT_FALSE(IsFirmwareFaultMessage(line)) << line;
  }
  // The processor state's first line, which the run waits after.
  EXPECT_TRUE(
      IsFirmwareFaultDump("!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!"));
  EXPECT_FALSE(IsFirmwareFaultDump("VOK fault vector=0xE"));
  FirmwareResult result;
  EXPECT_FALSE(ParseFirmwareFaultReport("VOK done\n", kSerial, result));
  EXPECT_FALSE(result.fault);
}

TEST(FirmwareFaultReport, WithoutTheDumpTheMessageGivesTheAddress) {
  struct Case {
    const char *console;
    uint64_t address;
  };
  // The second as the Standalone MM platform's page-fault handler prints it
  // for a read beyond the physical address width.
  const Case cases[] = {
      {"SMM exception at access (0xFFD5000)\n", 0xFFD5000},
      {"VOK paging cr0=0x80010033\nDo not support address 0x7F0000000000 by processor!\r\n", 0x7F0000000000}};
  for (const Case &c : cases) {
    FirmwareResult result;
    ASSERT_TRUE(ParseFirmwareFaultReport(c.console, "", result)) << c.console;
    ASSERT_TRUE(result.fault);
    EXPECT_EQ(result.fault->vector, 14u);
    EXPECT_EQ(result.fault->address, c.address) << c.console;
  }
}

// A fault that the page-fault handler has no message for (the probes' own
// ud2 on the Standalone MM platform): the processor state's first line is
// the firmware's text shown beside the probes' report, without the
// terminal's escape sequences; none without a dump.
TEST(FirmwareFaultReport, TheDumpsFirstLineWhereNoMessageIs) {
  const char serial[] =
      "\x1b[2J\x1b[001;001H!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 "
      "!!!!\r\n"
      "RIP  - 000000001EFBF2D0, CS  - 0000000000000038, RFLAGS - 0000000000000003\r\n";
  EXPECT_EQ(FirmwareFaultDumpLine("VOK fault vector=0x6\n", serial),
            "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!");
  EXPECT_EQ(FirmwareFaultDumpLine(std::string("VOK fault vector=0x6\n") + serial, ""),
            "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!");
  EXPECT_EQ(FirmwareFaultDumpLine("VOK fault vector=0x6\n", "\x1b[2J\x1b[001;001H"), "");
}

// A platform whose debug output goes to the serial port: the message is
// read there, the restricted-access report among them.
TEST(FirmwareFaultReport, TheMessageOnTheSerialPortToo) {
  FirmwareResult result;
  ASSERT_TRUE(ParseFirmwareFaultReport(
      "VOK smi first=1\n", "Access SMM communication forbidden address (0xE000000)!\r\n", result));
  EXPECT_EQ(result.firmware_fault_message, "Access SMM communication forbidden address (0xE000000)!");
  ASSERT_TRUE(result.fault);
  EXPECT_EQ(result.fault->address, 0xE000000u);
}

}  // namespace
}  // namespace vok::qemu
