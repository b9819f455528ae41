// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Tests of smm-run: the bundled default, the two input layouts, bad input,
// the JSON document against the text report, and the real SMBIOS samples.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "Tests/Support/SharedSamples.h"
#include "SmmRun.h"
#include "ToolTestSupport.h"

namespace vok::tool {
namespace {

namespace fs = std::filesystem;

using namespace test;  // NOLINT: the shared helpers of the tool's tests

// The callers compare the result with name lists in alphabetical order, so the order in which the
// object iterates its keys is part of what they check. A key that is added, dropped or renamed
// shows up as a different list.
std::vector<std::string> Keys(const Json &json) {
  std::vector<std::string> keys;
  for (const auto &[key, value] : json.items()) keys.push_back(key);
  return keys;
}

// Overwrites four bytes in place, lowest byte first, as the SMBIOS entry points store their
// numbers: 0x10000 at offset 0x10 becomes 00 00 01 00 in bytes 0x10 to 0x13. There is no bounds
// check, so offset + 4 must not exceed the size of the buffer.
void Put32(Bytes &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Works on its own copy, so the caller's dump stays whole for the next case. A size above the
// present one would not cut but append zero bytes.
Bytes Cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// True when the only newline is the last character. Empty text, text without a final newline and
// two lines all fail, so one check covers both "something was said" and "nothing more was said".
bool OneLine(const std::string &text) {
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

// --- The bundled default ----------------------------------------------------------

TEST(SmmRunTool, BundledDefaultLoadsAndReportsBothProcessors) {
  // The run is made twice: here through the command line for the text and exit status, and below
  // through RunDriver for the structured report, whose fields can be compared without parsing
  // text.
  ToolOutput run = RunTool({});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Load:       Success (0x0000000000000000)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Protocol:   installed\n"), std::string::npos);

  RunResult result = RunDriver(Options{});
  // The later lines dereference the report, so a missing one has to end the test here, with the
  // reason that RunDriver gives.
  ASSERT_TRUE(result.report) << result.error;
  const RunReport &report = *result.report;
  EXPECT_EQ(report.smbios_source, "bundled sample");
  EXPECT_EQ(report.entry_point, "3.0");
  // No option sets a CMOS byte in this run, so the selector found here is the tool's own default.
  // at() throws if the byte is missing altogether.
  EXPECT_EQ(report.cmos.at(kDebugSelectorIndex), kDefaultDebugSelector);
  ASSERT_EQ(report.processors.size(), 2u);
  // The values in which the two processors differ. The speed, stepping, clock and strings are the
  // same for both and are checked as constants in the loop.
  struct Expected {
    uint16_t handle;
    uint32_t type197_byte8, processor_number;
  } expected[] = {{0x0400, 0x11, 1}, {0x0401, 0x12, 2}};
  for (size_t i = 0; i < 2; i++) {
    const ProcessorReport &p = report.processors[i];
    SCOPED_TRACE(p.number);
    EXPECT_EQ(p.number, static_cast<int>(i + 1));
    EXPECT_TRUE(p.call.returned);
    EXPECT_EQ(p.call.status, EFI_SUCCESS);
    EXPECT_EQ(p.handle, expected[i].handle);
    EXPECT_EQ(p.type197_byte8, expected[i].type197_byte8);
    EXPECT_EQ(p.current_speed, 2600u);
    EXPECT_EQ(p.stepping, 4u);
    EXPECT_EQ(p.fixed_value, 4u);
    EXPECT_EQ(p.external_clock, 100u);
    EXPECT_EQ(p.processor_number, expected[i].processor_number);
    std::string name = "Intel(R) Xeon(R) processor";
    // Both strings have to be present even when one is empty: code 19 is reported with empty text
    // rather than left out, and it still takes its code and length bytes in the record.
    ASSERT_EQ(p.strings.size(), 2u);
    EXPECT_EQ(p.strings[0].code, 18u);
    EXPECT_EQ(p.strings[0].text, name);
    EXPECT_EQ(p.strings[1].code, 19u);
    EXPECT_EQ(p.strings[1].text, "");
    // 59 bytes of values, then each string as the data-extract protocol
    // places it: code, length, text.
    EXPECT_EQ(p.size, 59 + 2 + name.size() + 2);
    // The size comes to 59 + 2 + 26 + 2 = 89 bytes, as the family name has 26 characters and the
    // second string has none. The check has to stop the test on a mismatch, since the lines below
    // index the record and decode p.size bytes of it.
    ASSERT_EQ(p.record.size(), p.size);
    EXPECT_EQ(p.record[1], i + 1);
    // Decodes the strings again from the raw record bytes, so that the record itself is checked
    // and not just the strings that the report lists beside it.
    auto placed = sim::DecodeRecordStrings(p.record.data(), p.size);
    decltype(placed) want = {{18, name}, {19, ""}};
    EXPECT_EQ(placed, want);
  }
}

// --- The options ---------------------------------------------------------------------

TEST(SmmRunTool, OptionsReachThePlatform) {
  // The record size tells which strings were placed. With the name it is 59 + 2 + 26 + 2 = 89;
  // when the name's allocation fails the string is empty and 26 bytes go, leaving 63; without the
  // data-extract protocol no string is placed and the 59 bytes of values remain.
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string load;
    bool protocol;
    uint16_t size;  // of processor 1's record, when the protocol is there
  } cases[] = {
      {{"--without", "data-extract"}, 0, "Success", true, 59},
      {{"--without=smbios2"}, 0, "Success", true, 89},
      {{"--without", "smbios3"}, 1, "Not Found", false, 0},
      // The first pool allocation is the SMRAM range list, the second the
      // processor table, the third processor 1's name copy.
      {{"--fail-alloc", "2"}, 1, "Out of Resources", false, 0},
      {{"--fail-alloc", "3"}, 0, "Success", true, 63},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ParsedArguments parsed = ParseArguments(c.arguments);
    ASSERT_EQ(parsed.action, ParsedArguments::Action::kRun) << parsed.error;
    RunResult result = RunDriver(parsed.options);
    ASSERT_TRUE(result.report);
    EXPECT_EQ(CallStatusName(result.report->load), c.load);
    EXPECT_EQ(result.report->protocol_installed, c.protocol);
    // A driver that did not install its protocol gives no processor reports at all, not two empty
    // ones. The count is asserted because processors[0] is read next.
    ASSERT_EQ(result.report->processors.size(), c.protocol ? 2u : 0u);
    if (c.protocol) EXPECT_EQ(result.report->processors[0].size, c.size);
    // The same arguments again through the whole tool: a load status other than Success has to
    // come out as exit status 1, while a load that succeeds with a smaller record still exits 0.
    EXPECT_EQ(RunTool(c.arguments).exit_status, c.exit_status);
  }
  // An allocation that the run never makes fails nothing, and the tool says so.
  ToolOutput beyond = RunTool({"--fail-alloc", "1000"});
  // A K beyond the last allocation is a valid option that had no effect. It must not turn into a
  // failure, but it must not pass silently either, so the exit status stays 0 and a note goes to
  // standard error.
  EXPECT_EQ(beyond.exit_status, 0);
  EXPECT_TRUE(beyond.err.starts_with("smm-run: note: --fail-alloc 1000: the run made only ")) << beyond.err;
  EXPECT_NE(beyond.out.find("Fail alloc: SMM pool allocation 1000 (the run made "), std::string::npos);
}

// Each case names the messages expected in order. Leaving out a protocol provokes them; the debug
// selector, the CMOS mask and the status-code option decide whether they come through. The
// constructor's text ends in a newline and the collector's does not, as the driver formats them.
TEST(SmmRunTool, DebugMessagesAsTheSerialLogShowsThem) {
  const std::string kConstructor =
      "VokRekMsgLibSmmConstructor: Failed to located gEfiVokDataExtractSmmProtocolGuid Status = Not Found\n";
  const std::string kCollector = "FillSnmpVariableData: Get System Configuration table returns Not Found";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> texts;
  } cases[] = {
      {{}, {}},
      {{"--without", "data-extract"}, {kConstructor}},
      {{"--without", "data-extract", "--without", "smbios3"}, {kConstructor, kCollector}},
      {{"--without", "smbios3", "--debug-level", "0"}, {}},
      {{"--without", "smbios3", "--without", "status-code"}, {}},
      // Selector 9 takes the mask from CMOS 0xC4 to 0xC7: here DEBUG_ERROR.
      {{"--without", "smbios3", "--debug-level", "9", "--cmos", "0xC7=0x80"}, {kCollector}},
      {{"--without", "smbios3", "--debug-level", "9"}, {}},
  };
  // The arguments go through ParseArguments and then RunDriver, because the messages are wanted as
  // report entries with their level and format, not as lines of the text report.
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ParsedArguments parsed = ParseArguments(c.arguments);
    ASSERT_EQ(parsed.action, ParsedArguments::Action::kRun) << parsed.error;
    RunResult result = RunDriver(parsed.options);
    ASSERT_TRUE(result.report);
    std::vector<std::string> texts;
    for (const MessageReport &m : result.report->messages) {
      // 0x80000000 is the DEBUG_ERROR bit. It is also the mask that the selector 9 case builds by
      // putting 0x80 into CMOS 0xC7, the highest of the four mask bytes; the same selector without
      // that byte lets no message through.
      EXPECT_EQ(m.level, 0x80000000u);
      EXPECT_TRUE(m.format.starts_with("%a: ")) << m.format;
      texts.push_back(m.text);
    }
    // Compares whole lists, so an additional message, a missing one and a changed order all fail,
    // and the cases with an empty list prove silence.
    EXPECT_EQ(texts, c.texts);
  }
}

// --debug-level is a shorthand for the CMOS byte at 0xC0, so it ends up in the same map as the
// --cmos settings. The arguments mix both option forms and both number bases: 196 is 0xC4, and 70
// stays decimal.
TEST(SmmRunTool, CmosSettingsWithDebugLevelAsSelector) {
  ParsedArguments parsed = ParseArguments({"--cmos", "0x10=0xAB", "--debug-level", "9", "--cmos=196=70"});
  ASSERT_EQ(parsed.action, ParsedArguments::Action::kRun) << parsed.error;
  std::map<uint8_t, uint8_t> expected = {{0x10, 0xAB}, {0xC0, 9}, {0xC4, 70}};
  EXPECT_EQ(parsed.options.cmos, expected);
  RunResult result = RunDriver(parsed.options);
  ASSERT_TRUE(result.report);
  // The report must show exactly the bytes that were set. As 0xC0 is given here, the default
  // selector must not replace it.
  EXPECT_EQ(result.report->cmos, expected);
}

TEST(SmmRunTool, HelpAndVersion) {
  ToolOutput help = RunTool({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  // A new option has to be added to this list by hand; the loop finds options missing from the
  // help text, not options missing from the list.
  for (const char *option : {"--smbios", "--image", "--cmos", "--debug-level", "--without", "--fail-alloc",
                             "--json", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  ToolOutput version = RunTool({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_TRUE(version.out.starts_with("smm-run ")) << version.out;
}

// Usage errors have a fixed shape: exit status 2, nothing on standard output and a single line on
// standard error that starts with the tool's name. Scripts can then tell them from a failed load,
// which exits with 1 and still prints its report.
TEST(SmmRunTool, BadUsageIsOneLineAndExitTwo) {
  // The numbers sit at the edges of their ranges: index and value 256 are one above a byte,
  // 18446744073709551616 is 2^64 and so one above the largest 64-bit number, and allocation 0 is
  // below the first. The file names need not exist, since the options are wrong whatever the files
  // hold.
  const std::vector<std::string> cases[] = {
      {"--cmos", "256=1"},
      {"--cmos", "0x100=1"},
      {"--cmos", "1=256"},
      {"--cmos", "12"},
      {"--cmos", "x=1"},
      {"--cmos", "1=-1"},
      {"--debug-level", "256"},
      {"--debug-level", "one"},
      {"--without", "smm"},
      {"--fail-alloc", "0"},
      {"--fail-alloc", "-1"},
      {"--smbios"},
      {"--json=yes"},
      {"--frobnicate"},
      {"extra"},
      {"--smbios", ""},
      // Repeated or conflicting options are refused rather than the last one winning.
      {"--smbios", "a.bin", "--smbios", "b.bin"},
      {"--image", "a.efi", "--image=b.efi"},
      {"--debug-level", "1", "--debug-level", "2"},
      {"--debug-level", "1", "--cmos", "0xC0=2"},
      {"--cmos", "0xC0=2", "--debug-level", "1"},
      {"--cmos", "0x10=1", "--cmos", "16=2"},
      {"--fail-alloc", "1", "--fail-alloc", "2"},
      {"--without", "data-extract", "--without", "data-extract"},
      {"--json", "--json"},
      {"--fail-alloc", "18446744073709551616"},
      {"--batch"},
      {"--batch", "--smbios", "a.bin", "b.bin"},
      {"--jobs", "2"},
      {"--batch", "--jobs", "0", "a.bin"},
      {"a.bin"},
      {"--calls", "smi"},
      {"--firmware", "--calls", "bios"},
      {"--firmware", "--calls", "smi", "--calls", "entry"},
      {"--ovmf", "OVMF_CODE.fd"},
      {"--firmware", "--ovmf"},
      {"--firmware", "--ovmf", "a.fd", "--ovmf", "b.fd"},
      {"--processors", "2"},
      {"--firmware", "--processors", "0"},
      {"--firmware", "--processors", "9"},
      {"--firmware", "--processors", "two"},
      {"--firmware", "--processors", "1", "--processors", "2"},
  };
  for (const auto &arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ToolOutput run = RunTool(arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: ")) << run.err;
  }
  // The reason is named.
  struct Wording {
    std::vector<std::string> arguments;
    std::string err;
  } wordings[] = {
      {{"--cmos", "256=1"},
       "smm-run: --cmos 256=1: the index is too large (at most 255: CMOS has 256 bytes) (see smm-run "
       "--help)\n"},
      {{"--smbios", "a.bin", "--smbios", "b.bin"},
       "smm-run: --smbios b.bin: --smbios is given twice (first as --smbios a.bin) (see smm-run --help)\n"},
      {{"--debug-level", "1", "--cmos", "0xC0=2"},
       "smm-run: --debug-level 1 and --cmos 0xC0=2 both set the debug selector at CMOS 0xC0 (see smm-run "
       "--help)\n"},
      {{"--cmos", "0x10=1", "--cmos", "16=2"},
       "smm-run: --cmos 16=2: CMOS 0x10 is set twice (see smm-run --help)\n"},
      {{"--fail-alloc", "18446744073709551616"},
       "smm-run: --fail-alloc 18446744073709551616: too large (at most 18446744073709551615) (see smm-run "
       "--help)\n"},
      {{"--fail-alloc", "0"},
       "smm-run: --fail-alloc 0: allocations are counted from 1 (the first allocation) (see smm-run "
       "--help)\n"},
      {{"--fail-alloc", "two"},
       "smm-run: --fail-alloc two: not a number (the K-th allocation, counted from 1) (see smm-run "
       "--help)\n"},
  };
  // Compares the complete standard error, so both wordings and numbers are fixed. In the fourth
  // case 16 and 0x10 are the same index written in two bases, and the message has to find the
  // clash and name the index in hexadecimal.
  for (const Wording &w : wordings) EXPECT_EQ(RunTool(w.arguments).err, w.err);
}

// The short form must print the very text of UsageText(), on standard output and with exit status
// 0, as help that was asked for is not an error.
TEST(SmmRunTool, DashHIsHelp) {
  EXPECT_EQ(RunTool({"-h"}).out, UsageText());
  EXPECT_EQ(RunTool({"-h"}).exit_status, 0);
}

TEST(SmmRunInput, DashReadsTheDumpFromStandardInput) {
  TempFolder temp;
  std::string dump = temp.Write("sample.bin", Sample3Dump());
  // Runs a command line through the shell, which supplies the input redirection, and returns the
  // exit status with the collected output. The pipe has to be read to its end before pclose, or a
  // long output could block the child while pclose waits for it.
  auto run = [](const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    while (size_t got = fread(chunk, 1, sizeof(chunk), pipe)) out.append(chunk, got);
    int status = pclose(pipe);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  // Standard error is merged into the output on purpose: a note or warning there would break the
  // JSON parse below, so a successful parse also shows that the run had nothing to complain about.
  auto [status, out] = run(std::string("'") + SMM_RUN_BINARY + "' --smbios - --json < '" + dump + "' 2>&1");
  EXPECT_EQ(status, 0);
  Json json = ParseJson(out);
  EXPECT_EQ(json["smbios"]["source"], kStandardInputName);
  EXPECT_EQ(json["processors"][1]["values"]["CurrentSpeed"], 2600);
  // Bad input on standard input is named as such.
  auto [bad_status, bad_out] = run(std::string("'") + SMM_RUN_BINARY + "' --smbios - < /dev/null 2>&1");
  // /dev/null gives an input of 0 bytes. The message names "standard input" where a file would
  // give its path, and the exit status is the one for unreadable input.
  EXPECT_EQ(bad_status, 2);
  EXPECT_EQ(bad_out, "smm-run: standard input: 0 bytes are too short for an SMBIOS entry point\n");
}

// The message has a singular form of its own: one byte "is" too short, while other counts, 0
// included, say "bytes are".
TEST(SmmRunInput, OneByteIsOneByte) {
  sim::SmbiosReadResult read = sim::ParseSmbiosDump(Bytes{'_'}, "f");
  EXPECT_EQ(read.error, "f: 1 byte is too short for an SMBIOS entry point");
}

// The PE32+ image of the firmware build, when this build was given one.
std::optional<std::string> FirmwareImage() {
  // An empty path and a path to a file that is not there count the same: no image. The callers
  // then skip, or leave out the cases that need it, so the tests also pass in a build without
  // firmware.
  std::string path = VOK_FIRMWARE_IMAGE;
  if (path.empty() || !fs::is_regular_file(path)) return std::nullopt;
  return path;
}

// Runs the same arguments once with the driver linked into the tool and once with the PE32+ image,
// then compares the JSON documents, standard error and exit status. The list includes failing
// loads, a failed name allocation and a debug message, so the two forms are compared beyond the
// good path as well.
TEST(SmmRunImage, ImageGivesTheSameResultAsTheBuiltInDriver) {
  std::optional<std::string> image = FirmwareImage();
  if (!image) GTEST_SKIP() << "no PE32+ image in this build";
  std::vector<std::vector<std::string>> runs = {
      {},
      {"--without", "data-extract"},
      {"--without", "smbios3"},
      {"--fail-alloc", "1"},
      {"--fail-alloc", "3"},
      {"--without", "smbios3", "--debug-level", "9", "--cmos", "0xC7=0x80"}};
  fs::path samples = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  VOK_EXPECT_SAMPLES(samples);
  // Iterating over a missing folder would throw. Without the samples the test therefore goes on
  // with the six option sets above.
  if (fs::is_directory(samples)) {
    for (const auto &entry : fs::directory_iterator(samples)) {
      if (entry.path().extension() == ".bin") runs.push_back({"--smbios", entry.path().string()});
    }
  }
  for (const auto &arguments : runs) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    std::vector<std::string> built_in = arguments, from_image = arguments;
    built_in.push_back("--json");
    // Both argument lists end in the same --json, and the image option is the one difference
    // between the runs.
    from_image.insert(from_image.end(), {"--json", "--image", *image});
    ToolOutput a = RunTool(built_in);
    ToolOutput b = RunTool(from_image);
    EXPECT_EQ(b.exit_status, a.exit_status);
    // The same document but for the driver form that it names.
    Json host = ParseJson(a.out), image_json = ParseJson(b.out);
    // The driver entry is the part in which the two documents must differ. It is checked in full
    // for each form first and then erased, so the comparison below can demand equality of
    // everything else without hiding a wrong form name.
    EXPECT_EQ(host["driver"], (Json{{"form", "host"}, {"image", nullptr}}));
    EXPECT_EQ(image_json["driver"], (Json{{"form", "image"}, {"image", *image}}));
    host.erase("driver");
    image_json.erase("driver");
    EXPECT_EQ(image_json, host);
    EXPECT_EQ(b.err, a.err);
  }
  // The text report names the image; the handles come from its linker map.
  ToolOutput text = RunTool({"--image", *image});
  EXPECT_TRUE(text.out.starts_with("Driver:     " + *image + " (PE32+ image)\n")) << text.out;
  EXPECT_NE(text.out.find("  Handle           0x0401\n"), std::string::npos);
}

// A copy of the image in a folder of its own, where no linker map stands beside it.
std::string CopyWithoutMap(const TempFolder &temp, const std::string &image) {
  std::ifstream in(image, std::ios::binary);
  // The extra parentheses around the first iterator make this a variable; without them the line
  // would declare a function.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return temp.Write("Lone.efi", bytes);
}

// The map is optional for running an image and needed for one thing: finding the driver's
// processor table, from which the handles come. Without it the run still succeeds, with a note on
// standard error and the handle rows left out.
TEST(SmmRunImage, ImageWithoutItsMapRunsWithoutHandles) {
  std::optional<std::string> image = FirmwareImage();
  if (!image) GTEST_SKIP() << "no PE32+ image in this build";
  TempFolder temp;
  std::string lone = CopyWithoutMap(temp, *image);
  ToolOutput run = RunTool({"--image", lone});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err,
            "smm-run: note: " + lone +
                ": no linker map beside the image, so the driver's processor table (the handles) is not "
                "shown\n");
  EXPECT_EQ(run.out.find("  Handle           "), std::string::npos);
  // The values come from the records and not from the processor table, so they must still be shown
  // when the handles are not.
  EXPECT_NE(run.out.find("  CurrentSpeed     2600 MHz\n"), std::string::npos);
}

// Without its map the loader cannot tell the image's dead loop from other
// code: the load (the SMRAM range list's allocation fails) ends once it has
// taken the loader's processor-time budget, and is reported as not returned.
TEST(SmmRunImage, ADeadLoopOfAnImageWithoutItsMapEndsAfterTheBudget) {
  std::optional<std::string> image = FirmwareImage();
  if (!image) GTEST_SKIP() << "no PE32+ image in this build";
  TempFolder temp;
  std::string lone = CopyWithoutMap(temp, *image);
  // The control run: the same image and the same failing allocation, but with the map beside it.
  // There the loop is recognised by its name, CpuDeadLoop, instead of by the time it used.
  ToolOutput mapped = RunTool({"--image", *image, "--fail-alloc", "1"});
  ToolOutput run = RunTool({"--image", lone, "--fail-alloc", "1"});
  EXPECT_EQ(mapped.exit_status, 1);
  EXPECT_NE(mapped.out.find("\nLoad:       did not return: CpuDeadLoop\n"), std::string::npos) << mapped.out;
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(
      run.out.find("\nLoad:       did not return: no return within the processor-time budget of 2000 ms: "
                   "in image at +0x"),
      std::string::npos)
      << run.out;
  // The report must go on after a load that was cut off, and must not claim a protocol for it.
  EXPECT_NE(run.out.find("\nProtocol:   not installed\n"), std::string::npos) << run.out;
}

// Covers a file that is missing, empty, of another kind, truncated or built for another processor.
// All of them must be refused before anything is reported: one line with the path, no standard
// output, exit status 2.
TEST(SmmRunImage, BadImageIsOneLineNamingTheFileAndExitTwo) {
  TempFolder temp;
  std::optional<std::string> image = FirmwareImage();
  // Stays empty when there is no image. The case table below is built in either situation, so its
  // initialisers have to cope with an empty buffer even though the loop later skips those cases.
  Bytes pe;
  if (image) {
    std::ifstream in(*image, std::ios::binary);
    pe.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char *name;
    std::optional<Bytes> file;  // none: no file
    bool needs_image;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"empty", Bytes{}, false},
      {"an SMBIOS dump", Sample3Dump(), false},
      {"the image cut after its headers", pe.empty() ? Bytes{} : Cut(pe, 0x200), true},
      {"the image with another machine",
       [&] {
         // The next step reads bytes 0x3C and 0x3D, so a buffer shorter than the 0x40-byte DOS
         // header has to leave here.
         if (pe.size() < 0x40) return Bytes{};
         Bytes bytes = pe;
         // Bytes 0x3C onward of the DOS header give the offset of the PE header, lowest byte
         // first. The two low bytes are enough for an offset below 64 KiB.
         uint32_t pe_offset = bytes[0x3C] | bytes[0x3D] << 8;
         // The machine field follows the four-byte PE signature. 4C 01 is 0x014C, so the rest of
         // the file is still a well-formed image and the machine alone is wrong.
         bytes[pe_offset + 4] = 0x4C;  // i386
         bytes[pe_offset + 5] = 0x01;
         return bytes;
       }(),
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_image && !image) continue;
    // The missing case uses a path that the test never writes. The others overwrite the same
    // Driver.efi in turn.
    std::string path = c.file ? temp.Write("Driver.efi", *c.file) : temp.Path("Missing.efi");
    ToolOutput run = RunTool({"--image", path});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: " + path + ": ")) << run.err;
  }
}

// Takes the block in the README from the line after the command up to the closing fence and
// compares it byte for byte with a default run. A change to the text report therefore has to be
// made in the README too.
TEST(SmmRunTool, ReadmeShowsTheRealOutputOfTheDefaultRun) {
  std::ifstream in(fs::path(VOK_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(in) << "no README.md";
  std::stringstream readme;
  readme << in.rdbuf();
  std::string text = readme.str();
  const std::string start = "$ scripts/run\n";
  size_t begin = text.find(start);
  ASSERT_NE(begin, std::string::npos) << "the README shows no run of scripts/run";
  begin += start.size();
  size_t end = text.find("```", begin);
  // Without a closing fence, end would be npos and the comparison would run against the rest of
  // the README.
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(begin, end - begin), RunTool({}).out);
}

// The README's other runs: the JSON of a real dump, named from its folder, and
// a dump cut short (made here from a real one).
TEST(SmmRunTool, ReadmeShowsTheRealOutputOfTheSampleRuns) {
  fs::path samples = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  VOK_NEED_SAMPLES(samples);
  std::ifstream in(fs::path(VOK_SOURCE_DIR) / "README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  std::string text = readme.str();
  TempFolder temp;
  std::ifstream r730(samples / "dell-poweredge-r730-2sock-smbios28.bin", std::ios::binary);
  Bytes cut((std::istreambuf_iterator<char>(r730)), std::istreambuf_iterator<char>());
  // Keeps 0x20 bytes for the entry point and the first 1968 bytes of the table, 2000 bytes in all.
  // The README quotes the resulting message, so a change of this number changes the text expected
  // there.
  cut.resize(0x20 + 1968);
  temp.Write("r730-cut.bin", cut);
  struct Case {
    std::string command;  // as the README shows it
    std::string folder;   // where it runs
  } cases[] = {
      {"smm-run --smbios supermicro-2sock-smbios30-ep64-short.bin --without data-extract --json", samples},
      {"smm-run --smbios r730-cut.bin; echo \"exit $?\"", temp.Path("")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    size_t begin = text.find("$ " + c.command + "\n");
    ASSERT_NE(begin, std::string::npos) << "the README no longer shows this run";
    // Skips the "$ " prompt, the command and the newline after it: two characters and one more,
    // hence the 3.
    begin += c.command.size() + 3;
    size_t end = text.find("```", begin);
    // substr(7) drops the name "smm-run", which is 7 characters long, and puts the path of the
    // built tool in its place. The cd lets the file names appear without a folder, as the README
    // shows them, and the braces send the standard error of the whole command list into the pipe.
    std::string command =
        "cd '" + c.folder + "' && { '" + SMM_RUN_BINARY + "'" + c.command.substr(7) + "; } 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[4096];
    while (size_t got = fread(chunk, 1, sizeof(chunk), pipe)) out.append(chunk, got);
    pclose(pipe);
    // In the second case the echo prints the tool's exit status, so that status is compared here
    // as part of the text.
    EXPECT_EQ(text.substr(begin, end - begin), out);
  }
}

// Formats reports filled in by hand, so the firmware form can be checked without running any
// firmware. The image path alone does not decide the wording: the same D.efi reads differently
// under "image" and under "firmware".
TEST(SmmRunTool, DriverLineNamesTheFormThatRan) {
  struct Case {
    std::string driver;
    std::optional<std::string> image;
    std::string line;
  } cases[] = {
      {"host", std::nullopt, "Driver:     built-in (host-linked)\n"},
      {"image", "D.efi", "Driver:     D.efi (PE32+ image)\n"},
      {"firmware", std::nullopt, "Driver:     firmware\n"},
      {"firmware", "D.efi", "Driver:     firmware, D.efi (PE32+ image)\n"},
  };
  for (const Case &c : cases) {
    // The other fields keep their defaults, so FormatText also has to cope with a report that
    // holds no processors and no table.
    RunReport report;
    report.driver = c.driver;
    report.image_path = c.image;
    EXPECT_TRUE(FormatText(report).starts_with(c.line)) << FormatText(report);
  }
}

// --- Dump files and sysfs-style folders --------------------------------------------

TEST(SmmRunInput, DumpFileAndFolderOfTheSameTableGiveTheSameResult) {
  // The same table is given in two layouts: a dump, where the table address is an offset in the
  // file, and a folder as sysfs has it, where the entry point and the table are separate files and
  // the address is a physical one. The second address must not be used to find the table.
  TempFolder temp;
  Bytes table = sim::SampleTwoSocketServerTable();
  struct Case {
    const char *name;
    Bytes dump;
    Bytes entry_point;  // as the folder holds it, with a physical table address
    const char *entry_kind;
  } cases[] = {
      {"3.0", Sample3Dump(), sim::Smbios3EntryPoint(0x7AE3A000, static_cast<uint32_t>(table.size())), "3.0"},
      {"2.x", Sample2Dump(), sim::Smbios2EntryPoint(0x000F0000, static_cast<uint16_t>(table.size()), 20),
       "2.x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dump = temp.Write(std::string(c.name) + ".bin", c.dump);
    temp.Write(std::string(c.name) + "/smbios_entry_point", c.entry_point);
    std::string folder = temp.Write(std::string(c.name) + "/DMI", table);
    // Cuts "/DMI", 4 characters, off the returned path, which leaves the folder that holds both
    // files.
    folder = folder.substr(0, folder.size() - 4);

    ToolOutput from_dump = RunTool({"--smbios", dump, "--json"});
    ToolOutput from_folder = RunTool({"--smbios", folder, "--json"});
    ASSERT_EQ(from_dump.exit_status, 0) << from_dump.err;
    ASSERT_EQ(from_folder.exit_status, 0) << from_folder.err;
    EXPECT_EQ(from_dump.err, "");
    EXPECT_EQ(from_folder.err, "");
    Json a = ParseJson(from_dump.out);
    Json b = ParseJson(from_folder.out);
    EXPECT_EQ(a["smbios"]["source"].get<std::string>(), dump);
    EXPECT_EQ(b["smbios"]["source"].get<std::string>(), folder);
    EXPECT_EQ(a["smbios"]["entry_point"].get<std::string>(), c.entry_kind);
    EXPECT_EQ(a["smbios"]["table_length"].get<double>(), static_cast<double>(table.size()));

    // Apart from the source, the two documents are the same, and the same as
    // the bundled run.
    auto without_source = [](std::string text, const std::string &source) {
      // The source is the one field that may differ. Replacing its first occurrence in the raw
      // text, rather than comparing parsed documents, keeps the key order and spacing in the
      // comparison too.
      size_t at = text.find(source);
      if (at != std::string::npos) text.replace(at, source.size(), "SOURCE");
      return text;
    };
    EXPECT_EQ(without_source(from_dump.out, dump), without_source(from_folder.out, folder));
    std::string bundled = RunTool({"--json"}).out;
    // The bundled sample has a 3.0 entry point. The 2.x documents differ from it in the
    // entry_point field and are left out here.
    if (std::string(c.entry_kind) == "3.0") {
      EXPECT_EQ(without_source(from_dump.out, dump), without_source(bundled, "bundled sample"));
    }
  }
}

// These inputs look odd but contradict nothing, so the tool must neither refuse them nor remark on
// their layout. Standard error is compared in full with the lines that the missing processors
// alone explain.
TEST(SmmRunInput, UnusualButWholeTablesRunWithoutComplaint) {
  Bytes table = sim::SampleTwoSocketServerTable();
  // Makes the first `length` bytes sum to 0 modulo 256 again. The checksum byte is cleared first
  // so that its old value does not count; with a sum of 0xF3 for the others it becomes 0x0D, and
  // 0xF3 + 0x0D is 0x100.
  auto with_checksum = [](Bytes dump, size_t checksum, size_t length) {
    dump[checksum] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + dump[i]);
    dump[checksum] = static_cast<uint8_t>(-sum);
    return dump;
  };
  struct Case {
    const char *name;
    Bytes dump;
    uint32_t table_length;
    uint32_t current_speed;  // of processor 1
  } cases[] = {
      {"3.0, table maximum size 0", Concat(sim::Smbios3EntryPoint(0x20, 0), {}), 0, 0},
      {"2.x, table length 0", Concat(sim::Smbios2EntryPoint(0x20, 0, 0), {}), 0, 0},
      {"3.0, bytes after the table",
       Concat(sim::Smbios3EntryPoint(0x20, static_cast<uint32_t>(table.size())),
              [&] {
                Bytes t = table;
                // The entry point still gives the length without these 100 bytes, and table_length
                // below must be that length, not what the file holds.
                t.resize(t.size() + 100, 0xEE);
                return t;
              }()),
       static_cast<uint32_t>(table.size()), 2600},
      // SMBIOS 2.1 firmware that gives the entry point's length as 0x1E.
      {"2.x, entry-point length 0x1E",
       [&] {
         Bytes dump = Sample2Dump();
         // Byte 5 is the entry point's length and is itself covered by the checksum at byte 4. The
         // checksum is therefore made anew, over the shorter 0x1E bytes, or the run would add a
         // checksum warning.
         dump[5] = 0x1E;
         return with_checksum(dump, 4, 0x1E);
       }(),
       static_cast<uint32_t>(table.size()), 2600},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.Write("input.bin", c.dump);
    ToolOutput run = RunTool({"--smbios", path, "--json"});
    EXPECT_EQ(run.exit_status, 0);
    // Only the table's side has something to say: a table without processor
    // structures leaves both records all zero.
    std::string empty_records;
    // A speed of 0 marks the two cases whose table is empty. The driver still reports two
    // processors then, and each of the two records gets a warning of its own, in processor order.
    if (c.current_speed == 0) {
      for (int n : {1, 2})
        empty_records +=
            "smm-run: warning: " + path + ": processor " + std::to_string(n) +
            "'s record is all zero: the table has no processor structure, so no structure fills it\n";
    }
    EXPECT_EQ(run.err, empty_records);
    Json json = ParseJson(run.out);
    EXPECT_EQ(json["smbios"]["table_length"].get<double>(), c.table_length);
    EXPECT_EQ(json["load_status"]["name"].get<std::string>(), "Success");
    EXPECT_EQ(json["processors"][0]["values"]["CurrentSpeed"].get<double>(), c.current_speed);
  }
}

TEST(SmmRunInput, ShortSmbios3TableIsPaddedWithANote) {
  // dmidecode writes a 3.0 table only up to its End-of-Table structure, even
  // when the entry point allows more.
  TempFolder temp;
  // The dump has its entry point in the first 0x20 bytes and the table right after them, so the
  // rest of the file is the table that is really present.
  Bytes dump = Sample3Dump();
  uint32_t present = static_cast<uint32_t>(dump.size() - 0x20);
  Bytes ep = sim::Smbios3EntryPoint(0x20, present + 1000);
  // Replaces the entry point alone. It fits within the first 0x20 bytes, so the table behind it is
  // untouched, and with it the End-of-Table structure that makes padding acceptable.
  std::copy(ep.begin(), ep.end(), dump.begin());
  std::string path = temp.Write("short.bin", dump);

  ToolOutput run = RunTool({"--smbios", path, "--json"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  EXPECT_TRUE(run.err.starts_with("smm-run: note: " + path + ": holds " + std::to_string(present) +
                                  " of the " + std::to_string(present + 1000)))
      << run.err;
  Json json = ParseJson(run.out);
  // The length reported is the one that the entry point gives, padding included: for the 983-byte
  // sample table, 1983 with a note that 983 are held.
  EXPECT_EQ(json["smbios"]["table_length"].get<double>(), present + 1000.0);
  EXPECT_EQ(json["processors"][0]["values"]["CurrentSpeed"].get<double>(), 2600);
}

// A wrong checksum alone does not stop a run, as the table may still be good. The changes touch
// bytes that do not affect what the driver reports, so the output must stay the same and the
// warning must be the only difference.
TEST(SmmRunInput, ChecksumMismatchIsAWarningAndTheRunGoesOn) {
  TempFolder temp;
  struct Case {
    const char *name;
    Bytes dump;
    std::function<void(Bytes &)> mangle;
    const char *warning;
  } cases[] = {
      {"3.0", Sample3Dump(), [](Bytes &d) { d[0x05]++; }, "entry-point checksum does not match"},
      {"2.x", Sample2Dump(), [](Bytes &d) { d[0x04]++; }, "entry-point checksum does not match"},
      // The BCD revision, which the driver does not read, with the outer
      // checksum kept right (the structure count has a warning of its own).
      {"2.x intermediate", Sample2Dump(),
       [](Bytes &d) {
         // Raises one byte by 1 and lowers the outer checksum by 1, so the sum over the whole
         // entry point stays 0. The intermediate checksum covers the raised byte but not the
         // lowered one, so it alone is off.
         d[0x1E]++;
         d[0x04]--;
       },
       "intermediate checksum does not match"},
  };
  // Not a const loop: each case's dump is changed in place after its clean run.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.Write("table.bin", c.dump);
    // The unchanged dump has to run silently first, which shows that the later warning comes from
    // the change. Both runs use the same path, since the path is part of the output that is
    // compared.
    ToolOutput clean = RunTool({"--smbios", path});
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
    c.mangle(c.dump);
    temp.Write("table.bin", c.dump);
    ToolOutput mangled = RunTool({"--smbios", path});
    EXPECT_EQ(mangled.exit_status, 0);
    EXPECT_EQ(mangled.out, clean.out);
    // Exactly one line: a wrong outer checksum must not bring the intermediate warning with it,
    // nor the other way round.
    EXPECT_TRUE(OneLine(mangled.err)) << mangled.err;
    EXPECT_NE(mangled.err.find("warning: " + path + ": " + c.warning), std::string::npos) << mangled.err;
  }
}

// The cases run from a file that cannot be read to an entry point that contradicts its file. Each
// must give a single line with the path and the reason. Several change the entry point without
// mending its checksum, so the checksum warning has to be held back when the input is refused.
TEST(SmmRunInput, BadInputIsOneLineNamingTheFileAndExitTwo) {
  struct Case {
    const char *name;
    // A function rather than bytes, so that a null one can stand for a file that does not exist,
    // which is a different case from an empty file.
    std::function<Bytes()> dump;  // the dump file's bytes; null: no file at all
    const char *expected;         // part of the message
  } cases[] = {
      {"missing", nullptr, "cannot read: No such file or directory"},
      {"empty", [] { return Bytes{}; }, "too short for an SMBIOS entry point"},
      {"short 3.0 entry point", [] { return Cut(Sample3Dump(), 20); },
       "too short for an SMBIOS 3.0 entry point"},
      {"short 2.x entry point", [] { return Cut(Sample2Dump(), 0x18); },
       "too short for an SMBIOS 2.x entry point"},
      {"unknown anchor",
       [] {
         Bytes d = Sample3Dump();
         std::copy_n("_XYZ_", 5, d.begin());
         return d;
       },
       "unknown anchor \"_XYZ_\""},
      {"legacy DMI anchor",
       [] {
         Bytes d = Sample3Dump();
         std::copy_n("_DMI_", 5, d.begin());
         return d;
       },
       "a legacy DMI entry point (\"_DMI_\""},
      {"3.0 entry-point length below its size",
       [] {
         Bytes d = Sample3Dump();
         // The 3.0 entry point is 0x18 bytes long, so a length of 0x10 would leave its last fields
         // outside. The 2.x case below does the same with 0x14.
         d[6] = 0x10;
         return d;
       },
       "entry-point length 0x10 does not fit"},
      {"2.x entry-point length below its size",
       [] {
         Bytes d = Sample2Dump();
         d[5] = 0x14;
         return d;
       },
       "entry-point length 0x14 does not fit"},
      {"file that ends after the entry point", [] { return Cut(Sample3Dump(), 0x18); },
       "table address 0x20 is not an offset in the file after the entry point (the file holds 24 bytes); a "
       "lone "
       "entry point is read from its folder"},
      {"2.x table longer than the file",
       [] {
         Bytes d = Sample2Dump();
         // The 2.x entry point states the exact length, 983 bytes here, so losing a single byte is
         // enough for refusal: 982 are there.
         d.resize(d.size() - 1);
         return d;
       },
       "only 982 of them are there"},
      {"3.0 table cut before its End-of-Table",
       [] {
         Bytes d = Sample3Dump();
         // A 3.0 entry point gives a maximum, so a short table is not wrong in itself. Losing the
         // last 3 bytes breaks the End-of-Table structure, and without that nothing shows that the
         // table is complete; with it, the reader pads and adds a note.
         d.resize(d.size() - 3);
         return d;
       },
       "end before an End-of-Table structure"},
      {"table address beyond the file",
       [] {
         Bytes d = Sample3Dump();
         // Bytes 0x10 to 0x13 are the low half of the 64-bit table address. The high half stays
         // zero, so the address becomes 0x10000, far behind the end of this small file.
         Put32(d, 0x10, 0x10000);
         return d;
       },
       "table address 0x10000 is not an offset in the file"},
      {"table address inside the entry point",
       [] {
         Bytes d = Sample2Dump();
         // The 2.x entry point keeps its 32-bit table address at 0x18. Offset 0x10 exists in the
         // file, so a check against the file's size would let it pass; it is refused because it
         // lies within the entry point.
         Put32(d, 0x18, 0x10);
         return d;
       },
       "table address 0x10 is not an offset in the file"},
      {"table maximum size beyond what is placed",
       [] {
         Bytes d = Sample3Dump();
         // Sets the table's maximum size to the largest 32-bit number. Here the size itself is
         // refused, where a moderate excess is padded with a note.
         Put32(d, 0x0C, 0xFFFFFFFF);
         return d;
       },
       "table maximum size 4294967295 is more than"},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.dump ? temp.Write("input.bin", c.dump()) : temp.Path("missing.bin");
    ToolOutput run = RunTool({"--smbios", path});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    // Warnings of a mangled entry point do not come before the error.
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: " + path + ": ")) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    // The reader itself reports the same without a file.
    if (c.dump) {
      // Repeats the case on the bytes alone, under a made-up name. The reason must come from the
      // parser and not from the file handling around it. The missing file has no bytes and is left
      // out.
      Bytes bytes = c.dump();
      sim::SmbiosReadResult read = sim::ParseSmbiosDump(bytes, "name");
      EXPECT_FALSE(read);
      EXPECT_NE(read.error.find(c.expected), std::string::npos) << read.error;
    }
  }
}

// In a folder the fault lies in one of two files, so the message has to name that file and not
// just the folder that was given.
TEST(SmmRunInput, BadFolderNamesTheFileInside) {
  TempFolder temp;
  Bytes table = sim::SampleTwoSocketServerTable();
  struct Case {
    const char *name;
    // Either file can be absent; std::nullopt means that it is not written at all. The other file
    // is then good, so the error can come from the absent one alone.
    std::optional<Bytes> entry_point;
    std::optional<Bytes> dmi;
    const char *file;
    const char *expected;
  } cases[] = {
      {"no entry point", std::nullopt, table, "smbios_entry_point", "cannot open"},
      {"no table", sim::Smbios3EntryPoint(0x7AE3A000, static_cast<uint32_t>(table.size())), std::nullopt,
       "DMI", "cannot open"},
      {"table shorter than 2.x length",
       sim::Smbios2EntryPoint(0xF0000, static_cast<uint16_t>(table.size() + 5), 20), table, "DMI",
       "only 983 of them are there"},
      {"entry point longer than its file",
       [] {
         Bytes ep = sim::Smbios3EntryPoint(0x7AE3A000, 983);
         // The file holds the 0x18 bytes of a 3.0 entry point, but the length field now claims
         // 0x20.
         ep[6] = 0x20;
         return ep;
       }(),
       table, "smbios_entry_point", "entry-point length 0x20 does not fit"},
  };
  // Gives each case a folder of its own, tables0, tables1 and so on. In a shared folder the files
  // of an earlier case would stand in for the ones that a later case leaves out.
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = temp.Path("tables" + std::to_string(serial++));
    fs::create_directories(folder);
    if (c.entry_point)
      temp.Write(folder.substr(folder.rfind('/') + 1) + "/smbios_entry_point", *c.entry_point);
    // Write takes a name relative to the temporary folder, so the last component of the path is
    // cut out again: "tables1" gives "tables1/DMI".
    if (c.dmi) temp.Write(folder.substr(folder.rfind('/') + 1) + "/DMI", *c.dmi);
    // The folder is given with a trailing slash, while the message below must have a single slash
    // between the folder and the file.
    ToolOutput run = RunTool({"--smbios", folder + "/"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("smm-run: " + folder + "/" + c.file + ": ")) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  }
}

// --- JSON against the text report -----------------------------------------------------

// The text report as key and value per line, by section ("" before the first
// processor, "Processor N" after, "Table" for the table's side, whose rows
// are keyed by handle).
std::map<std::string, std::map<std::string, std::string>> TextFields(const std::string &text) {
  // Parses the report line by line, with the current section carried from its heading to the
  // indented rows below. Lines without indentation always go under "", the "Table:" heading
  // included, so a section holds its indented rows plus, for a processor, the "Status" from its
  // heading. A repeated key overwrites the earlier value, except for record lines, which are
  // joined.
  std::map<std::string, std::map<std::string, std::string>> fields;
  std::istringstream lines(text);
  std::string line, section, last_key;
  while (std::getline(lines, line)) {
    bool indented = line.starts_with("  ");
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string rest = line.substr(start);
    if (!indented && rest.starts_with("Processor ")) {
      // "Processor 1: Success" opens the section "Processor 1" and stores "Success" as its Status.
      // The + 2 skips the colon and the space after it.
      section = rest.substr(0, rest.find(':'));
      fields[section]["Status"] = rest.substr(rest.find(':') + 2);
      continue;
    }
    if (!indented && (rest.starts_with("Table:") || rest.starts_with("Type 4:"))) section = "Table";
    if (indented && section == "Table") {
      // The whole row is kept as the value, because the caller looks for the socket name and the
      // ending in it. The indented row of column titles is stored the same way under its first
      // word.
      fields[section][rest.substr(0, rest.find(' '))] = rest;
      continue;
    }
    // "Key: value" at the top, "Key  value" or "String CODE value" inside a
    // processor; a record line carries on the record.
    std::string key, value;
    if (!indented) {
      key = rest.substr(0, rest.find(':'));
      value = rest.substr(rest.find(':') + 1);
    } else if (rest.starts_with("String ")) {
      // The code starts at position 7, after "String ", and runs to the next space, so a line for
      // code 18 gets the key "String 18". Taking just the first word would put every string under
      // the same key.
      size_t after_code = rest.find(' ', 7);
      key = "String " + rest.substr(7, after_code - 7);
      value = rest.substr(after_code);
    } else if (!section.empty() && rest.size() > 3 && rest[2] == ':' && last_key == "Record") {
      key = "Record";
      // A further line of the record starts with a two-character offset and a colon, 3 characters
      // to drop. The space after them is kept, as it separates this line's first byte from the
      // last one before. last_key stays "Record", so any number of such lines can follow.
      value = rest.substr(3);
      fields[section][key] += value;
      continue;
    } else {
      key = rest.substr(0, rest.find(' '));
      value = rest.substr(rest.find(' '));
      // The first record line has an offset too. Cutting through the colon leaves the bytes alone,
      // so the joined value is plain pairs of digits with single spaces.
      if (key == "Record") value = value.substr(value.find(':') + 1);
    }
    // A value of nothing but spaces gives npos, and std::min turns that into the size, so the
    // result is an empty string instead of an exception.
    value = value.substr(std::min(value.find_first_not_of(' '), value.size()));
    fields[indented ? section : ""][key] = value;
    last_key = key;
  }
  return fields;
}

// Puts a space between pairs of digits, as the text report prints a record: "1201AB" becomes "12
// 01 AB". An empty string stays empty.
std::string Spaced(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
  return out;
}

// Makes each run twice, as text and as JSON, and checks that both say the same, field by field.
// The key lists are exact, so a new key in the document has to be added here, with its schema in
// mind. The runs include a load that fails and one that never returns, since those fill the
// document differently.
TEST(SmmRunJson, DocumentHasExactlyTheKeysAndMatchesTheTextRun) {
  const std::vector<std::string> runs[] = {{},
                                           {"--without", "data-extract"},
                                           {"--without", "smbios3"},
                                           {"--debug-level", "0x0"},
                                           {"--fail-alloc", "1"}};
  for (const auto &arguments : runs) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ToolOutput text_run = RunTool(arguments);
    std::vector<std::string> json_arguments = arguments;
    json_arguments.push_back("--json");
    ToolOutput json_run = RunTool(json_arguments);
    EXPECT_EQ(json_run.exit_status, text_run.exit_status);
    EXPECT_EQ(json_run.err, text_run.err);
    Json json = ParseJson(json_run.out);
    auto text = TextFields(text_run.out);

    using Names = std::vector<std::string>;
    EXPECT_EQ(Keys(json),
              (Names{"cmos", "driver", "fail_allocation", "left_out", "load_status", "messages", "notes",
                     "processors", "protocol_installed", "schema_version", "smbios", "table", "warnings"}));
    EXPECT_EQ(json["schema_version"], kJsonSchemaVersion);
    EXPECT_EQ(Keys(json["smbios"]), (Names{"entry_point", "published", "source", "table_length"}));
    // None of these runs gives an image, so the form must be "host". The "?" cannot match the
    // report and makes any other form fail.
    EXPECT_EQ(text[""]["Driver"], json["driver"]["form"] == "host" ? "built-in (host-linked)" : "?");
    // Built with a space before each setting, which saves a special case for the first; the
    // comparison adds the same space in front of the text report's value. One setting, such as "
    // 0xC0=0x09", takes 10 characters and the closing zero, so it fits the buffer.
    std::string cmos;
    for (const Json &byte : json["cmos"]) {
      char setting[16];
      std::snprintf(setting, sizeof setting, " 0x%02X=0x%02X", byte["index"].get<unsigned>(),
                    byte["value"].get<unsigned>());
      cmos += setting;
    }
    EXPECT_EQ(" " + text[""]["CMOS"], cmos);
    std::string left_out;
    for (const Json &part : json["left_out"])
      left_out += (left_out.empty() ? "" : " ") + part.get<std::string>();
    EXPECT_EQ(text[""]["Left out"], left_out);
    if (json["fail_allocation"].is_null()) {
      // Without --fail-alloc the document keeps the key with a null value, while the text report
      // leaves the line out.
      EXPECT_FALSE(text[""].contains("Fail alloc"));
    } else {
      // dump() prints the numbers as bare digits, just as the text has them.
      EXPECT_EQ(text[""]["Fail alloc"], "SMM pool allocation " +
                                            json["fail_allocation"]["allocation"].dump() + " (the run made " +
                                            json["fail_allocation"]["allocations_made"].dump() + ")");
    }
    // The table's side: a row per processor structure, in the same order.
    const Json &table = json["table"];
    EXPECT_EQ(Keys(table), (Names{"broken", "end_of_table", "left_out", "processors", "structures", "type197",
                                  "version"}));
    // A row count that matches, together with the lookup by handle below, shows that no processor
    // structure is missing from the text and none was added.
    EXPECT_EQ(text["Table"].size(), table["processors"].size() + 1);  // and the heading
    for (const Json &cpu : table["processors"]) {
      std::string row = text["Table"][cpu["handle"].get<std::string>()];
      EXPECT_NE(row.find(" \"" + cpu["socket"].get<std::string>() + "\" "), std::string::npos) << row;
      // recorded_as is null for a structure that the driver had no record for. Otherwise it is the
      // number of the processor whose record it fills, and the row ends with that number.
      EXPECT_TRUE(
          row.ends_with(cpu["recorded_as"].is_null() ? "left out" : "processor " + cpu["recorded_as"].dump()))
          << row;
    }
    EXPECT_EQ(Keys(json["load_status"]), (Names{"name", "value"}));
    EXPECT_EQ(text[""]["SMBIOS"],
              json["smbios"]["source"].get<std::string>() + " (" +
                  json["smbios"]["entry_point"].get<std::string>() + " entry point, table " +
                  std::to_string(static_cast<int>(json["smbios"]["table_length"].get<double>())) + " bytes)" +
                  (arguments == std::vector<std::string>{"--without", "smbios3"} ? ", not published" : ""));
    if (json["load_status"]["value"].is_null()) {
      // A load that never returned has no status, only the reason.
      EXPECT_TRUE(json["load_status"]["name"].get<std::string>().starts_with("did not return: "));
      // This is the --fail-alloc 1 run: the load ends in CpuDeadLoop. The text then has the reason
      // alone, without a status value in parentheses.
      EXPECT_EQ(text[""]["Load"], json["load_status"]["name"].get<std::string>());
    } else {
      EXPECT_EQ(text[""]["Load"], json["load_status"]["name"].get<std::string>() + " (" +
                                      json["load_status"]["value"].get<std::string>() + ")");
      EXPECT_TRUE(json["load_status"]["value"].get<std::string>().starts_with("0x"));
    }
    EXPECT_EQ(text[""]["Protocol"], json["protocol_installed"].get<bool>() ? "installed" : "not installed");
    size_t messages = json["messages"].size();
    EXPECT_EQ(text[""]["Messages"],
              std::to_string(messages) + (messages == 0 ? "" : ", as the serial log shows them"));
    for (const Json &message : json["messages"]) {
      EXPECT_EQ(Keys(message), (Names{"format", "level", "text"}));
      EXPECT_TRUE(message["level"].get<std::string>().starts_with("0x"));
      // A message may or may not end in a newline of its own. The report ends the line in both
      // cases, so the newline is taken off before the indented line is searched for.
      std::string line = message["text"].get<std::string>();
      while (line.ends_with("\n")) line.pop_back();
      EXPECT_NE(text_run.out.find("\n  " + line + "\n"), std::string::npos) << line;
    }

    // The driver reports two processors once its protocol is installed, whatever the table holds,
    // and there is nothing to ask when it is not.
    EXPECT_EQ(json["processors"].size(), json["protocol_installed"].get<bool>() ? 2u : 0u);
    for (const Json &p : json["processors"]) {
      EXPECT_EQ(Keys(p), (Names{"handle", "number", "record_hex", "size", "status", "strings", "values"}));
      EXPECT_EQ(Keys(p["values"]), (Names{"CurrentSpeed", "ExternalClock", "FixedValue", "ProcessorNumber",
                                          "Stepping", "Type197Byte8"}));
      auto &section = text["Processor " + std::to_string(static_cast<int>(p["number"].get<double>()))];
      EXPECT_EQ(section["Status"], p["status"].get<std::string>());
      EXPECT_EQ(section["Handle"], p["handle"].get<std::string>());
      EXPECT_EQ(section["Size"], std::to_string(static_cast<int>(p["size"].get<double>())));
      for (const char *key :
           {"Type197Byte8", "CurrentSpeed", "Stepping", "FixedValue", "ExternalClock", "ProcessorNumber"}) {
        std::string value = std::to_string(static_cast<uint32_t>(p["values"][key].get<double>()));
        // Compares up to the first space, because a row may carry a unit after the number, as in
        // "2600 MHz". A value without a unit has no space, and substr then takes all of it.
        EXPECT_EQ(section[key].substr(0, section[key].find(' ')), value) << key;
      }
      // Two hexadecimal digits for each byte: a record of 89 bytes has 178 characters.
      EXPECT_EQ(p["record_hex"].get<std::string>().size(), 2 * static_cast<size_t>(p["size"].get<double>()));
      EXPECT_EQ(section["Record"], Spaced(p["record_hex"].get<std::string>()));
      size_t strings = 0;
      for (const Json &s : p["strings"]) {
        EXPECT_EQ(Keys(s), (Names{"code", "status", "text"}));
        EXPECT_EQ(section["String " + std::to_string(static_cast<int>(s["code"].get<double>()))],
                  "\"" + s["text"].get<std::string>() + "\"");
        strings++;
      }
      // With the data-extract protocol left out no strings are placed. The text says so with
      // "none" instead of dropping the row.
      if (strings == 0) EXPECT_EQ(section["Strings"], "none");
    }
  }
}

// The other tests mostly call the library inside this process. This one goes through the built
// executable to check that main() passes on the arguments, both streams and the exit status
// unchanged.
TEST(SmmRunJson, TheExecutableWritesTheSameDocument) {
  // main() over the library: standard output, standard error and the exit status.
  std::string command = std::string("'") + SMM_RUN_BINARY + "' --json --without smbios3 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  while (size_t got = fread(chunk, 1, sizeof(chunk), pipe)) out.append(chunk, got);
  int status = pclose(pipe);
  ToolOutput in_process = RunTool({"--json", "--without", "smbios3"});
  // The shell merges both streams into one pipe, so the order counts: what goes to standard error
  // has to be written before the document.
  EXPECT_EQ(out, in_process.err + in_process.out);
  EXPECT_TRUE(WIFEXITED(status));
  // Without the SMBIOS 3 table the load ends in Not Found, which is exit status 1, not the 2 of
  // bad input.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// --- The real samples -------------------------------------------------------------------

// What EXPECTED.md lists for one sample's Type 4 structures, in table order.
struct ExpectedProcessor {
  uint16_t handle;
  uint8_t family;
  uint32_t stepping, external_clock, current_speed;
};

// Reads the Markdown tables of EXPECTED.md: a "## " heading opens a sample, and the rows below it
// are its processors. Lines that do not look like a numbered row are passed over. A file that
// cannot be opened gives an empty map, which the callers notice when they look up a sample.
std::map<std::string, std::vector<ExpectedProcessor>> ReadExpected(const fs::path &file) {
  std::map<std::string, std::vector<ExpectedProcessor>> samples;
  std::ifstream in(file);
  std::string line, sample;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      sample = line.substr(3);
      // Creates the entry even if no row follows. A sample without processors is then known with
      // an empty list, which the callers tell apart from a sample that has no section.
      samples[sample];
      continue;
    }
    // | # | Handle | Len | Family @06 | Family2 @28 | ID[0..3] | Stepping | Ext clock | Current speed | ...
    if (sample.empty() || !line.starts_with("| ") || line.size() < 3 || !std::isdigit(line[2])) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the "#" column cell 0, so the indices below follow the
    // columns of the title row.
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) {
      size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    // The last column read is cell 8, the current speed, so a row needs at least 9 cells.
    if (cells.size() < 9) continue;
    // Handle and family are hexadecimal in the file, the stepping, clock and speed decimal. The
    // length, Family 2 and ID columns are not used. A cell that does not start with a number makes
    // stoul throw.
    samples[sample].push_back(
        {static_cast<uint16_t>(std::stoul(cells[1], nullptr, 16)),
         static_cast<uint8_t>(std::stoul(cells[3], nullptr, 16)), static_cast<uint32_t>(std::stoul(cells[6])),
         static_cast<uint32_t>(std::stoul(cells[7])), static_cast<uint32_t>(std::stoul(cells[8]))});
  }
  return samples;
}

// The family names of the codes in the samples, in the wording of the
// SMBIOS Reference Specification, which is what the driver reports.
const std::map<uint8_t, std::string> kFamilyNames = {
    {0x01, "Other"},
    {0x02, "Unknown"},
    {0x0C, "Pentium(R) Pro processor"},
    {0x6B, ""},  // a code that the name table leaves without a name
    {0xB0, "Pentium(R) III Xeon(TM) processor"},
    {0xB3, "Intel(R) Xeon(R) processor"},
    {0xC6, "Intel(R) Core(TM) i7 processor"},
};

// Runs the driver on each real table and compares its two records with what dmidecode decoded from
// the same file. Processors beyond the first two are not compared here, as the driver has no
// record for them.
TEST(SmmRunSamples, EveryRealTableGivesWhatDmidecodeDecodes) {
  fs::path folder = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  VOK_NEED_SAMPLES(folder);
  auto expected = ReadExpected(folder / "EXPECTED.md");
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".bin") files.push_back(entry.path());
  }
  // The order of a directory iteration is unspecified; sorting makes the order of any failures
  // repeatable.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  for (const fs::path &file : files) {
    std::string name = file.filename().string();
    SCOPED_TRACE(name);
    // A new sample needs its section in EXPECTED.md first. The check stops the test here with that
    // message, before at() below would throw.
    ASSERT_TRUE(expected.contains(name)) << "EXPECTED.md has no section for it";
    Options options;
    options.smbios_path = file.string();
    RunResult result = RunDriver(options);
    ASSERT_TRUE(result.report) << result.error;
    const RunReport &report = *result.report;
    EXPECT_TRUE(report.Loaded()) << CallStatusName(report.load);
    ASSERT_EQ(report.processors.size(), 2u);
    for (const ProcessorReport &p : report.processors) {
      EXPECT_TRUE(p.call.returned) << p.call.stop;
      EXPECT_EQ(p.call.status, EFI_SUCCESS);
    }
    const auto &rows = expected.at(name);
    if (rows.empty()) {
      // dmidecode decodes no processor from a broken table (the hyperv one);
      // what the driver makes of it is only required to be a clean load.
      continue;
    }
    for (size_t i = 0; i < 2; i++) {
      const ProcessorReport &p = report.processors[i];
      SCOPED_TRACE(p.number);
      // A table with one processor still gives two records. The second has no row, so zeros are
      // expected in all of its fields.
      ExpectedProcessor want = i < rows.size() ? rows[i] : ExpectedProcessor{0, 0, 0, 0, 0};
      EXPECT_EQ(p.handle, want.handle);
      EXPECT_EQ(p.current_speed, want.current_speed);
      EXPECT_EQ(p.external_clock, want.external_clock);
      EXPECT_EQ(p.stepping, want.stepping);
      // This field is 4 in a record that a structure filled and 0 in one that none filled, so it
      // tells a real processor with zero values from an unused record.
      EXPECT_EQ(p.fixed_value, i < rows.size() ? 4u : 0u);
      std::string family;
      // Family 0 stands for the unused record here and has an empty name. For other codes the name
      // has to be in the map, even if it is empty as for 0x6B, so that a new sample cannot pass
      // with an unchecked name.
      if (want.family != 0) {
        ASSERT_TRUE(kFamilyNames.contains(want.family)) << "add the name of family code " << int{want.family};
        family = kFamilyNames.at(want.family);
      }
      ASSERT_FALSE(p.strings.empty());
      EXPECT_EQ(p.strings[0].code, 18u);
      EXPECT_EQ(p.strings[0].text, family);
    }
  }
}

// --- The table's side and its warnings ---------------------------------------------

std::vector<std::string> WarningCodes(const RunReport &report) {
  // Sorted, so the callers need not know the order in which warnings arise. Repeated codes are
  // kept, because two empty records have to show as two warnings.
  std::vector<std::string> codes;
  for (const Warning &w : report.warnings) codes.push_back(w.code);
  std::sort(codes.begin(), codes.end());
  return codes;
}

// Builds the smallest table that causes each warning and checks the complete list of codes, so a
// case also shows that it causes no other warning. The first case is the control: two ordinary
// processors give none.
TEST(SmmRunTable, EachWarningOnASmallTable) {
  struct Case {
    const char *name;
    Bytes dump;
    std::vector<std::string> codes;
    std::string text;  // part of the first warning
  } cases[] = {
      {"two processors", Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401)); }), {}, ""},
      {"three processors",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401)).Processor(Cpu(0x402)); }),
       {"processors-left-out"},
       "the table has 3 processor structures; the driver records 2 and leaves out 1 (handles 0x0402)"},
      {"one processor",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)); }),
       {"empty-record"},
       "processor 2's record is all zero: the table has only one processor structure"},
      {"no processor",
       Dump3([](auto &t) {
         // One structure that is not a processor. Neither record is filled then, so the same code
         // is expected twice.
         t.Structure(1, 0x100, {1, 2, 3, 4});
       }),
       {"empty-record", "empty-record"},
       "processor 1's record is all zero: the table has no processor structure"},
      {"a type-197 with handle 0 and one processor",
       Dump3([](auto &t) { t.Type197(0x500, 0, 7, 9).Processor(Cpu(0x400)); }),
       {"empty-record"},
       "processor 2's record is empty but for its type-197 bytes"},
      {"unpopulated second socket",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401, 0x00)); }),
       {"unpopulated-socket"},
       "processor 2 (handle 0x0401, \"CPU1\") is a socket that the table marks unpopulated (Status 0x00)"},
      {"family without a name",
       Dump3([](auto &t) { t.Processor(Cpu(0x400, 0x41, 0x16)).Processor(Cpu(0x401)); }),
       {"empty-family-name"},
       "processor 1 (handle 0x0400): family code 0x16 has an empty name in the driver's table"},
      {"family 0xFE whose Family 2 code has no name",
       Dump3([](auto &t) { t.Processor(Cpu(0x400)).Processor(Cpu(0x401, 0x41, 0xFE)); }),
       {"empty-family-name"},
       "processor 2 (handle 0x0401): family code 0xFE with Family 2 code 0x00B3 has no name in the driver's "
       "tables"},
      {"a structure with Length 0",
       Dump3([](auto &t) {
         // A structure whose Length byte is 0 gives the walk no way to find the next one. It comes
         // right after the first processor, at table offset 0x3F, and that is the offset the
         // warning has to name.
         t.Processor(Cpu(0x400)).Raw({7, 0, 0, 0, 0, 0}).Processor(Cpu(0x401));
       }),
       {"table-broken"},
       "the structure at table offset 0x3F cannot be sized (its Length is 0"},
      {"version 2.31",
       [] {
         Bytes d = Sample2Dump();
         d[6] = 2;
         d[7] = 31;
         // The minor version goes from 8 to 31, 23 more, so the checksum goes down by 23 and the
         // sum stays 0. Otherwise a checksum warning would join the one for the version.
         d[4] = static_cast<uint8_t>(d[4] - 31 + 8);
         return d;
       }(),
       {"version"},
       "the 2.x entry point gives SMBIOS version 2.31, which no SMBIOS release has"},
      {"3.0 entry point of version 2.8",
       [] {
         Bytes d = Sample3Dump();
         d[7] = 2;
         d[8] = 8;
         // Going from 3.2 to 2.8 takes 1 from the major and adds 6 to the minor number. The
         // checksum makes up for both, + 1 - 6, and stays right.
         d[5] = static_cast<uint8_t>(d[5] + 1 - 6);
         return d;
       }(),
       {"version"},
       "the 3.0 entry point gives SMBIOS version 2.8"},
      {"entry-point checksum",
       [] {
         Bytes d = Sample3Dump();
         d[5]++;
         return d;
       }(),
       {"entry-point-checksum"},
       "entry-point checksum does not match"},
  };
  TempFolder temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp.Write("table.bin", c.dump);
    Options options;
    options.smbios_path = path;
    RunResult result = RunDriver(options);
    ASSERT_TRUE(result.report) << result.error;
    EXPECT_EQ(WarningCodes(*result.report), c.codes);
    if (!c.codes.empty()) {
      // Looks at the first warning in the order of the report, not in the sorted order of the
      // codes. The path before the text shows which input it is about.
      EXPECT_NE(result.report->warnings[0].text.find(path + ": " + c.text), std::string::npos)
          << result.report->warnings[0].text;
    }
    // Each warning is a line on standard error, and the same in the JSON.
    ToolOutput text = RunTool({"--smbios", path});
    ToolOutput json = RunTool({"--smbios", path, "--json"});
    EXPECT_EQ(text.err, json.err);
    // Rebuilds standard error from the JSON document. The streams must match completely, so a
    // warning that appears in one place alone, or in another order, fails.
    std::string lines;
    Json document = ParseJson(json.out);
    for (const Json &w : document["warnings"])
      lines += "smm-run: warning: " + w["text"].get<std::string>() + "\n";
    EXPECT_EQ(text.err, lines);
  }
}

// What each real table shows: the VMware 128-socket and Dell 8-slot tables
// have more processors than records, the XPS one socket, the R630 and T7600
// an empty socket, the Hyper-V table a structure that cannot be sized.
TEST(SmmRunTable, RealTablesGiveTheirWarnings) {
  fs::path folder = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  VOK_NEED_SAMPLES(folder);
  using Codes = std::vector<std::string>;
  // The codes stand in alphabetical order here, because WarningCodes sorts them. A repeated code
  // means one warning for each of the two records.
  const std::map<std::string, Codes> expected = {
      {"dell-poweredge-8450-8slot-4empty-smbios21.bin", {"processors-left-out"}},
      {"dell-poweredge-r630-2sock-1empty-raw-synthep.bin", {"unpopulated-socket"}},
      {"dell-poweredge-r730-2sock-smbios28.bin", {}},
      {"dell-poweredge-r740xd-2sock-smbios30-ep32.bin", {}},
      {"dell-poweredge-r777sd-2sock-smbios32-ep64.bin", {}},
      {"dell-precision-t7600-2sock-1empty-smbios26.bin", {"unpopulated-socket"}},
      {"dell-xps-9365-1sock-smbios30-ep64.bin", {"empty-record"}},
      {"gigabyte-x399-amd-1sock-smbios31-ep64.bin", {"empty-family-name", "empty-record"}},
      {"hyperv-vm-broken-table-raw-synthep.bin",
       {"record-without-structure", "record-without-structure", "table-broken"}},
      {"qemu-kvm-seabios-1cpu-smbios24.bin", {"empty-record"}},
      {"quanta-d51-2sock-smbios28-fam2-afaf.bin", {}},
      {"supermicro-2sock-smbios30-ep64-short.bin", {}},
      {"supermicro-x9dbl-2sock-smbios27-fam2-mismatch.bin", {}},
      {"vmware-128vcpu-smbios27.bin", {"processors-left-out"}},
      {"vmware-4sock-smbios231-badversion.bin", {"processors-left-out", "unpopulated-socket", "version"}},
  };
  auto rows = ReadExpected(folder / "EXPECTED.md");
  for (const auto &[name, codes] : expected) {
    SCOPED_TRACE(name);
    Options options;
    options.smbios_path = (folder / name).string();
    RunResult result = RunDriver(options);
    ASSERT_TRUE(result.report) << result.error;
    EXPECT_EQ(WarningCodes(*result.report), codes);
    // The table's side lists what EXPECTED.md lists, in table order.
    ASSERT_TRUE(result.report->table);
    const TableReport &table = *result.report->table;
    const auto &want = rows.at(name);
    // For this table the count is checked against the number itself, so EXPECTED.md need not have
    // a row for each of the 128 processors. For the others the number of rows must be the same.
    if (name.starts_with("vmware-128")) {
      EXPECT_EQ(table.processors.size(), 128u);
    } else {
      ASSERT_EQ(table.processors.size(), want.size());
    }
    // Bounded by both lists, since for the 128-socket table they may differ in length.
    for (size_t i = 0; i < want.size() && i < table.processors.size(); i++) {
      const TableProcessor &cpu = table.processors[i];
      EXPECT_EQ(cpu.handle, want[i].handle);
      EXPECT_EQ(cpu.family, want[i].family);
      EXPECT_EQ(cpu.current_speed, want[i].current_speed);
      EXPECT_EQ(cpu.external_clock, want[i].external_clock);
      // The driver records the first two structures in table order, as processors 1 and 2. From
      // the third on the value is 0, which means left out.
      EXPECT_EQ(cpu.recorded_as, i < 2 ? static_cast<int>(i + 1) : 0);
    }
  }
  // The 128-socket table names what it leaves out.
  Options options;
  options.smbios_path = (folder / "vmware-128vcpu-smbios27.bin").string();
  RunResult vmware = RunDriver(options);
  ASSERT_TRUE(vmware.report);
  // 128 structures less the 2 recorded leave 126.
  EXPECT_NE(
      vmware.report->warnings[0].text.find("the table has 128 processor structures; the driver records 2 and "
                                           "leaves out 126 (handles 0x0006, 0x0007"),
      std::string::npos);
  // The list of handles is cut short to keep the warning readable: 126 left out less the 118 not
  // named are 8 handles written out.
  EXPECT_NE(vmware.report->warnings[0].text.find(" and 118 more)"), std::string::npos);
  // The Hyper-V table: the walk stops where dmidecode stops, at 0x1DE.
  options.smbios_path = (folder / "hyperv-vm-broken-table-raw-synthep.bin").string();
  RunResult hyperv = RunDriver(options);
  ASSERT_TRUE(hyperv.report && hyperv.report->table);
  EXPECT_EQ(hyperv.report->table->broken_at, 0x1DEu);
}

// The table's side reads the input only: the driver's run, its records, its
// messages and its pool allocations are the same without it.
TEST(SmmRunTable, TheTableSideChangesNothingTheDriverDoes) {
  // The first of the three keeps the defaults, the second runs without the protocol for strings,
  // and the third fails an allocation, which would hit a different one if the table's side took
  // memory from the same pool.
  std::vector<Options> runs(3);
  runs[1].without_data_extract = true;
  runs[2].fail_allocation = 3;
  fs::path folder = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  VOK_EXPECT_SAMPLES(folder);
  if (fs::is_directory(folder)) {
    for (const auto &entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".bin") continue;
      Options options;
      options.smbios_path = entry.path().string();
      runs.push_back(options);
    }
  }
  // Each entry is copied, because table_side is switched off between the two runs of the same
  // options.
  for (Options options : runs) {
    SCOPED_TRACE(options.smbios_path.value_or("bundled"));
    RunResult with = RunDriver(options);
    options.table_side = false;
    RunResult without = RunDriver(options);
    ASSERT_TRUE(with.report && without.report);
    EXPECT_FALSE(without.report->table);
    Json a = ParseJson(FormatJson(*with.report)), b = ParseJson(FormatJson(*without.report));
    // These two keys belong to the table's side and have to differ. With them erased the documents
    // must be equal, driver messages and records included.
    for (Json *doc : {&a, &b}) {
      doc->erase("table");
      doc->erase("warnings");
    }
    EXPECT_EQ(a, b);
    // The count is compared on its own: if it changed, --fail-alloc K would mean a different
    // allocation with the table's side than without it.
    EXPECT_EQ(with.report->allocation_calls, without.report->allocation_calls);
  }
}

// --- Batch mode -----------------------------------------------------------------------------

TEST(SmmRunBatch, OneLinePerInputInInputOrderWithABadInputInTheMiddle) {
  TempFolder temp;
  std::string a = temp.Write("a.bin", Sample3Dump());
  // A text file that is not a dump, placed second, so that its failure comes while inputs on both
  // sides of it are still to be written in order.
  std::string bad = temp.Write("notes.txt", Bytes{'h', 'i', '\n'});
  Bytes table = sim::SampleTwoSocketServerTable();
  temp.Write("sysfs/smbios_entry_point",
             sim::Smbios3EntryPoint(0x7AE3A000, static_cast<uint32_t>(table.size())));
  temp.Write("sysfs/DMI", table);
  std::string sysfs = temp.Path("sysfs");
  // The one input with a single processor, and so the source of the empty-record warnings that the
  // summary counts.
  std::string d = temp.Write("d.bin", Dump3([](auto &t) { t.Processor(Cpu(0x400)); }));
  // A folder of dumps: its files by name, and a sysfs-style folder inside it as one input.
  temp.Write("fleet/b.bin", Sample2Dump());
  // Written after b.bin on purpose: the files must come by name and not in the order of their
  // creation.
  temp.Write("fleet/a.bin", Sample3Dump());
  temp.Write("fleet/m/smbios_entry_point",
             sim::Smbios3EntryPoint(0x7AE3A000, static_cast<uint32_t>(table.size())));
  temp.Write("fleet/m/DMI", table);
  std::string list = temp.Write("list.txt", [&] {
    // The list has a comment line, a blank line and an entry with leading spaces, none of which
    // may become an input or part of a path.
    std::string text = "# machines\n" + d + "\n\n  " + a + "\n";
    return Bytes(text.begin(), text.end());
  }());
  // The inputs after expansion: a.bin, the text file, the sysfs folder and d.bin as given, three
  // from the fleet folder, two from the list and the missing file, 10 in all. d.bin and a.bin come
  // twice and must be reported twice.
  std::vector<std::string> want = {a,
                                   bad,
                                   sysfs,
                                   d,
                                   temp.Path("fleet") + "/a.bin",
                                   temp.Path("fleet") + "/b.bin",
                                   temp.Path("fleet") + "/m",
                                   d,
                                   a,
                                   temp.Path("missing.bin")};
  // One job, several, and more jobs than there are inputs. The output must not depend on it,
  // although runs may then finish in another order than they started.
  for (const char *jobs : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    ToolOutput run = RunTool({"--batch", "--jobs", jobs, "--without", "data-extract", a, bad, sysfs, d,
                              temp.Path("fleet"), "@" + list, temp.Path("missing.bin")});
    EXPECT_EQ(run.exit_status, 2);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), want.size()) << run.out;
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(want[i]);
      Json line = ParseJson(lines[i]);
      // Checked on the raw line, because a parsed document no longer shows the order in which the
      // keys were written.
      EXPECT_TRUE(lines[i].starts_with("{\"schema_version\": " + std::to_string(kJsonSchemaVersion) +
                                       ", \"input\": "))
          << lines[i];
      EXPECT_EQ(line["input"], want[i]);
      // The text file and the missing one are expected to fail. Their lines carry an error, and
      // the batch goes on to the next input.
      bool unreadable = want[i] == bad || want[i].ends_with("missing.bin");
      EXPECT_EQ(line.contains("error"), unreadable);
      if (unreadable) {
        // The same reason as a single run gives, on its one line.
        ToolOutput single = RunTool({"--smbios", want[i]});
        EXPECT_EQ("smm-run: " + line["error"].get<std::string>() + "\n", single.err);
        continue;
      }
      // Otherwise the document of --json, with the input.
      ToolOutput single = RunTool({"--smbios", want[i], "--without", "data-extract", "--json"});
      Json document = ParseJson(single.out);
      // The input key is what batch mode adds to the document. Without it the line must equal that
      // of a single run with the same options.
      line.erase("input");
      EXPECT_EQ(line, document);
    }
    // The summary, and nothing else on a pipe.
    EXPECT_EQ(run.err,
              "smm-run: batch: 10 inputs: 8 loaded, 0 with a load error, 2 unreadable\n"
              "smm-run: batch: load status Success: 8\n"
              "smm-run: batch: warning empty-record: 2 times in 2 inputs\n");
  }
}

// Exit status 0 means that all inputs loaded, 1 that a load failed, and 2 that an input could not
// be read. The first summary line has to give the matching counts, with "input" in the singular
// for a single one.
TEST(SmmRunBatch, ExitStatusSaysWhetherAnyInputFailed) {
  TempFolder temp;
  std::string good = temp.Write("good.bin", Sample3Dump());
  // 10 bytes are fewer than any entry point has, so this input is unreadable rather than a failed
  // load.
  std::string bad = temp.Write("bad.bin", Cut(Sample3Dump(), 10));
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string first_summary_line;
  } cases[] = {
      {{"--batch", good, good}, 0, "2 inputs: 2 loaded, 0 with a load error, 0 unreadable"},
      {{"--batch", "--without", "smbios3", good, good},
       1,
       "2 inputs: 0 loaded, 2 with a load error, 0 unreadable"},
      {{"--batch", good, bad}, 2, "2 inputs: 1 loaded, 0 with a load error, 1 unreadable"},
      {{"--batch", "--fail-alloc", "2", good}, 1, "1 input: 0 loaded, 1 with a load error, 0 unreadable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ToolOutput run = RunTool(c.arguments);
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_TRUE(run.err.starts_with("smm-run: batch: " + c.first_summary_line + "\n")) << run.err;
  }
  ToolOutput not_found = RunTool({"--batch", "--without", "smbios3", good});
  EXPECT_NE(not_found.err.find("smm-run: batch: load status Not Found: 1\n"), std::string::npos)
      << not_found.err;
  // The executable writes the same, as it goes.
  std::string command =
      std::string("'") + SMM_RUN_BINARY + "' --batch '" + good + "' '" + bad + "' 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  while (size_t got = fread(chunk, 1, sizeof(chunk), pipe)) out.append(chunk, got);
  int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // Standard error was thrown away above, so this compares the result lines alone: the executable
  // has to write the same ones, in the same order, as the run inside this process.
  EXPECT_EQ(out, RunTool({"--batch", good, bad}).out);
}

// The bar depends on whether standard error is a terminal. The test therefore calls RunBatch with
// a pseudo-terminal as its standard error and later repeats the run without one.
TEST(SmmRunBatch, ProgressBarOnATerminalOnly) {
  TempFolder temp;
  std::string good = temp.Write("good.bin", Sample3Dump());
  ParsedArguments parsed = ParseArguments({"--batch", "--jobs", "2", good, good, good});
  ASSERT_EQ(parsed.action, ParsedArguments::Action::kRun) << parsed.error;
  // Standard error on a terminal: a pseudo-terminal whose other end is read here.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other end cannot be opened until access is granted and the lock is taken off, so both
  // calls have to come before the open below.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // Takes the result lines in an anonymous file in memory. They are not read, as the terminal's
  // side is what this test looks at.
  int out = memfd_create("batch-out", 0);
  // Nothing reads the pseudo-terminal during the run, so the bar and the summary have to fit its
  // buffer. Three small inputs keep them short.
  EXPECT_EQ(RunBatch(parsed.options, out, terminal), 0);
  // Has to come before the reading: once the last descriptor of this end is closed, a read from
  // the other end returns what is left and then fails, which ends the loop. With it still open,
  // the read would wait for more.
  close(terminal);
  std::string shown;
  char chunk[4096];
  for (ssize_t got; (got = read(master, chunk, sizeof chunk)) > 0;)
    shown.append(chunk, static_cast<size_t>(got));
  close(master);
  close(out);
  // The bar ends full and is cleared before the summary.
  size_t bar = shown.find("] 3/3");
  ASSERT_NE(bar, std::string::npos) << shown;
  EXPECT_NE(shown.find("\rsmm-run: [########################################] 3/3"), std::string::npos)
      << shown;
  // The search starts at the full bar, so an earlier clearing between two states of the bar does
  // not count.
  size_t cleared = shown.find("\r\033[K", bar);
  ASSERT_NE(cleared, std::string::npos) << shown;
  // Skips the 4 characters of the clearing sequence: carriage return, escape, "[" and "K".
  // Position 0 means that the summary follows at once, with nothing of the bar left on its line.
  EXPECT_EQ(shown.substr(cleared + 4).find("smm-run: batch: 3 inputs: 3 loaded"), 0u) << shown;
  // On a pipe (or a file), only the summary.
  ToolOutput piped = RunTool({"--batch", good, good, good});
  // Each state of the bar begins with a carriage return, so the absence of that character shows
  // that none was drawn.
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  EXPECT_TRUE(piped.err.starts_with("smm-run: batch: 3 inputs: 3 loaded")) << piped.err;
}

}  // namespace
}  // namespace vok::tool
