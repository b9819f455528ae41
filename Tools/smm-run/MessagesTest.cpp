// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Tests of smm-run's messages that name the right fault: a 3.0 entry point
// whose version does not go with it, an entry-point length too large for
// any entry point, a processor structure too short for its Status byte, and
// one wording for every number that is too large for its option.
#include "ToolTestSupport.h"

namespace vok::tool {
namespace {

using namespace test;  // NOLINT: the shared helpers of the tool's tests

// Keeps the report's order and any duplicates, so comparing the result with a whole vector checks
// the number and order of the warnings as well as their presence. An empty vector stands for a run
// without warnings.
std::vector<std::string> Codes(const RunReport &report) {
  std::vector<std::string> codes;
  for (const Warning &w : report.warnings) codes.push_back(w.code);
  return codes;
}

// Sets the entry point's checksum byte so that its bytes sum to 0 again.
Bytes Resum(Bytes dump) {
  // The fourth byte tells the anchors apart: "_SM3_" has '3' there, "_SM_" has '_'.
  bool smbios3 = dump[0] == '_' && dump[3] == '3';
  // The length comes from the dump itself, so a test that changes it must do so before calling
  // this, and the dump must hold at least that many bytes. In a 2.x entry point the second
  // checksum, over the part from 0x10 on, stays right because these tests change only bytes 5 to
  // 7.
  size_t checksum = smbios3 ? 5 : 4, length = dump[smbios3 ? 6 : 5];
  // The old checksum must not count in the new sum.
  dump[checksum] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + dump[i]);
  // The negated sum brings the total to a multiple of 256: a sum of 0xF0 gives 0x10, and 0xF0 +
  // 0x10 = 0x100, whose low byte is 0.
  dump[checksum] = static_cast<uint8_t>(-sum);
  return dump;
}

// The version bytes lie within the summed range, so the checksum is renewed after they are set.
// The dump is taken by value and the caller's copy stays as it was.
Bytes WithVersion(Bytes dump, uint8_t major, uint8_t minor) {
  bool smbios3 = dump[3] == '3';
  dump[smbios3 ? 7 : 6] = major;
  dump[smbios3 ? 8 : 7] = minor;
  return Resum(dump);
}

TEST(SmmRunMessages, AVersionThatDoesNotGoWithItsEntryPointIsCalledSo) {
  struct Case {
    Bytes dump;
    std::string text;  // empty: no warning
  } cases[] = {
      {WithVersion(Sample3Dump(), 2, 8),
       "the 3.0 entry point gives SMBIOS version 2.8, but the 3.0 entry point came with SMBIOS 3.0, so a "
       "table "
       "behind it is of version 3.0 or later; the driver does not read it"},
      {WithVersion(Sample3Dump(), 1, 0),
       "the 3.0 entry point gives SMBIOS version 1.0, but the 3.0 entry point"},
      {WithVersion(Sample3Dump(), 3, 0), ""},
      {WithVersion(Sample3Dump(), 3, 9), ""},
      {WithVersion(Sample2Dump(), 2, 8), ""},
      {WithVersion(Sample2Dump(), 3, 0), ""},  // a 2.x entry point goes on with version 3 tables
      {WithVersion(Sample2Dump(), 2, 31),
       "the 2.x entry point gives SMBIOS version 2.31, which no SMBIOS release has; the driver does not read "
       "it"},
      {WithVersion(Sample2Dump(), 4, 0),
       "the 2.x entry point gives SMBIOS version 4.0, which no SMBIOS release has"},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    std::string path = temp.Write("table.bin", c.dump);
    Options options;
    options.smbios_path = path;
    RunResult run = RunDriver(options);
    // An unexpected version is a warning and not an error, so each case must give a report; the
    // lines below dereference it.
    ASSERT_TRUE(run.report) << run.error;
    SCOPED_TRACE(run.report->entry_point + " " + (run.report->table ? run.report->table->version : ""));
    if (c.text.empty()) {
      EXPECT_EQ(Codes(*run.report), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(Codes(*run.report), std::vector<std::string>{"version"});
    // Only the start is compared, so a case may cut its text short, as the one for version 1.0
    // does.
    EXPECT_TRUE(run.report->warnings[0].text.starts_with(path + ": " + c.text))
        << run.report->warnings[0].text;
    // The phrase must appear in just the cases that expect it. Version 2.8 is a real release that
    // merely does not go with a 3.0 entry point, and for a shortened text the prefix check alone
    // would not see the phrase further on.
    EXPECT_EQ(run.report->warnings[0].text.find("no SMBIOS release has") != std::string::npos,
              c.text.find("no SMBIOS release has") != std::string::npos);
  }
}

TEST(SmmRunMessages, AnEntryPointLengthTooLargeIsBlamedOnTheLength) {
  struct Case {
    const char *name;
    Bytes dump;
    std::string error;
  } cases[] = {
      {"2.x length 0xFF",
       [] {
         Bytes d = Sample2Dump();
         d[5] = 0xFF;
         // With the checksum renewed over all 255 bytes, table bytes included, the length is the
         // only thing wrong with the entry point.
         return Resum(d);
       }(),
       "entry-point length 0xFF is more than an SMBIOS 2.x entry point takes (0x1F bytes) and runs into the "
       "table "
       "at offset 0x20"},
      {"3.0 length 0x40",
       [] {
         Bytes d = Sample3Dump();
         // 0x40 is 64 bytes: the 32 before the table at 0x20 and the table's first 32.
         d[6] = 0x40;
         return Resum(d);
       }(),
       "entry-point length 0x40 is more than an SMBIOS 3.0 entry point takes (0x18 bytes) and runs into the "
       "table "
       "at offset 0x20"},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.Write("table.bin", c.dump);
    ToolOutput run = RunTool({"--smbios", path});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "smm-run: " + path + ": " + c.error + "\n");
    EXPECT_EQ(run.err.find("table address"), std::string::npos);
  }
  // A 3.0 entry point longer than today's, with its table after it, is read.
  Bytes longer = Sample3Dump();
  // 28 bytes is more than the usual 24 (0x18) but ends before the table at 0x20, so nothing
  // overlaps.
  longer[6] = 0x1C;
  ToolOutput run = RunTool({"--smbios", temp.Write("longer.bin", Resum(longer))});
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

TEST(SmmRunMessages, AProcessorStructureWithoutAStatusByteIsNotCalledUnpopulated) {
  sim::Type4 short_cpu = Cpu(0x401);
  // 24 bytes cover offsets 0x00 to 0x17, so Status at 0x18 is the first byte left out.
  short_cpu.length = 0x18;  // up to CurrentSpeed: no Status
  TempFolder temp;
  std::string path =
      temp.Write("short.bin", Dump3([&](auto &t) { t.Processor(Cpu(0x400)).Processor(short_cpu); }));
  Options options;
  options.smbios_path = path;
  RunResult run = RunDriver(options);
  ASSERT_TRUE(run.report) << run.error;
  // The first processor has its full length and must add no warning of its own.
  ASSERT_EQ(Codes(*run.report), std::vector<std::string>{"status-absent"});
  EXPECT_EQ(
      run.report->warnings[0].text,
      path +
          ": processor 2 (handle 0x0401, \"CPU1\"): its structure is only 24 bytes long and holds no Status "
          "byte (at 0x18), so the table does not say whether the socket is populated; the driver records it "
          "like a processor, at 2400 MHz");
  EXPECT_EQ(run.report->warnings[0].text.find("unpopulated"), std::string::npos);
  Json document = ParseJson(FormatJson(*run.report));
  EXPECT_EQ(document["warnings"][0]["handle"], "0x0401");
  EXPECT_EQ(document["warnings"][0]["length"], 24);
  // Null means unknown here, which false would not say. Index 1 is the "processor 2" of the text,
  // which counts from 1.
  EXPECT_TRUE(document["table"]["processors"][1]["populated"].is_null());
}

// Limits are tried with a value just past them, such as 256 for a byte, and mostly also with one
// that overflows 64 bits. Both must give the same words, so an overflow while parsing may not show
// up as "not a number". For --fail-alloc the limit is the 64-bit maximum itself, and the case is
// that plus one.
TEST(SmmRunMessages, EveryNumberTooLargeForItsOptionHasOneWording) {
  const std::string huge = "99999999999999999999999";  // past 64 bits
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"--cmos", "256=1"}, "--cmos 256=1: the index is too large (at most 255: CMOS has 256 bytes)"},
      {{"--cmos", huge + "=1"},
       "--cmos " + huge + "=1: the index is too large (at most 255: CMOS has 256 bytes)"},
      {{"--cmos", "1=0x100"}, "--cmos 1=0x100: the value is too large (at most 255: a CMOS byte)"},
      {{"--cmos", "1=" + huge}, "--cmos 1=" + huge + ": the value is too large (at most 255: a CMOS byte)"},
      {{"--debug-level", "256"}, "--debug-level 256: too large (at most 255: the selector is one CMOS byte)"},
      {{"--debug-level", huge},
       "--debug-level " + huge + ": too large (at most 255: the selector is one CMOS byte)"},
      {{"--fail-alloc", "18446744073709551616"},
       "--fail-alloc 18446744073709551616: too large (at most 18446744073709551615)"},
      {{"--batch", "--jobs", "1025", "a.bin"}, "--jobs 1025: too large (at most 1024 processes)"},
      {{"--batch", "--jobs", huge, "a.bin"}, "--jobs " + huge + ": too large (at most 1024 processes)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    ToolOutput run = RunTool(c.arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "smm-run: " + c.err + " (see smm-run --help)\n");
  }
  // What is no number at all keeps its own words.
  EXPECT_EQ(RunTool({"--debug-level", "one"}).err,
            "smm-run: --debug-level one: not a number (see smm-run --help)\n");
  // Zero is a number but below the range, so the message gives both ends of it instead of "too
  // large".
  EXPECT_EQ(RunTool({"--batch", "--jobs", "0", "a.bin"}).err,
            "smm-run: --jobs 0: needs a number of processes from 1 to 1024 (see smm-run --help)\n");
}

}  // namespace
}  // namespace vok::tool
