// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run --firmware as a program: the same JSON as the simulated run, the
// notes it gives, the folder it keeps, the jobs it refuses; and the firmware
// image it boots, and the split of a table into QEMU's structures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Probes/ProbeProtocol.h"
#include "QemuTestSupport.h"
#include "Runner/FirmwareRun.h"
#include "Tests/Support/SharedSamples.h"

namespace vok::qemu {
namespace {

using test::Cpu;

struct ToolRun {
  int exit_status = -1;
  std::string out;
};

// Standard error goes to err_file ("": nowhere).
ToolRun RunSmmRun(const std::string &arguments, const std::string &err_file = "") {
  ToolRun run;
  std::string command =
      std::string(SMM_RUN_BINARY) + " " + arguments + " 2>" + (err_file.empty() ? "/dev/null" : err_file);
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The firmware image that the runs boot parses with UEFIExtract too, with the
// five added files under their names.
TEST(FirmwareImage, ParsesWithUefiExtract) {
  if (std::string(VOK_UEFIEXTRACT).empty())
    GTEST_SKIP() << "UEFIExtract not installed (package uefitool-cli)";
  std::string error;
  std::optional<std::string> image = BuildFirmware(DefaultSetup(), &error, nullptr);
  ASSERT_TRUE(image.has_value()) << error;
  auto dir = std::filesystem::temp_directory_path() / ("vok-uefiextract-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(*image, dir / "firmware.fd");
  std::string command = std::string(VOK_UEFIEXTRACT) + " " + (dir / "firmware.fd").string() + " report > " +
                        (dir / "messages.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  auto read = [](const std::filesystem::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string report = read(dir / "firmware.fd.report.txt");
  std::string messages = read(dir / "messages.txt");
  std::filesystem::remove_all(dir);
  for (const char *name :
       {VOK_MARKER_FILE_GUID_TEXT " | VokSmbiosMarkerDxe", VOK_PRE_PROBE_FILE_GUID_TEXT " | VokPreProbeSmm",
        VOK_DRIVER_FILE_GUID_TEXT " | VokCpuStateInfoSmm", VOK_POST_PROBE_FILE_GUID_TEXT " | VokPostProbeSmm",
        VOK_SMI_CALLER_FILE_GUID_TEXT " | VokSmiCallerDxe"}) {
    EXPECT_NE(report.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(messages, "") << "UEFIExtract complained";
}

TEST(SplitStructures, OneBlobPerStructureUpToTheEndOfTable) {
  sim::SmbiosTableBuilder table;
  table.Structure(1, 0x0100, {1, 2}, {"Vok", "Box"}).Processor(Cpu(0x0400, 2600, 0)).Structure(2, 0x0200, {});
  table.EndOfTable().Structure(3, 0x0300, {});  // after the end: not passed
  std::optional<size_t> malformed;
  auto structures = SplitStructures(table.Bytes(), &malformed);
  EXPECT_FALSE(malformed.has_value());
  ASSERT_EQ(structures.size(), 3u);
  EXPECT_EQ(structures[0], (std::vector<uint8_t>{1, 6, 0, 1, 1, 2, 'V', 'o', 'k', 0, 'B', 'o', 'x', 0, 0}));
  EXPECT_EQ(structures[1][0], 4);
  EXPECT_EQ(structures[2], (std::vector<uint8_t>{2, 4, 0, 2, 0, 0}));

  std::vector<uint8_t> broken = structures[0];
  broken.insert(broken.end(), {7, 0, 0, 0, 0, 0});  // a Length of 0 after the first structure
  structures = SplitStructures(broken, &malformed);
  EXPECT_EQ(structures.size(), 1u);
  EXPECT_EQ(malformed, 15u);
}

class SmmRunFirmware : public test::QemuTest {};

// smm-run --firmware gives the report that the simulated run gives.
class SmmRunFirmwareTest : public test::QemuTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SmmRunFirmwareTest, SameJsonAsTheSimulatedRun) {
  std::string arguments = GetParam();
  size_t at = arguments.find("@SAMPLES@");
  if (at != std::string::npos) {
    std::string samples = std::string(VOK_SHARED_DIR) + "/smbios-samples";
    VOK_NEED_SAMPLES(samples);
    arguments.replace(at, 9, samples);
  }
  // The path, if chosen, is a firmware option: the simulated run gets the rest.
  std::string path = "smi";
  std::string simulated_arguments = arguments;
  if (size_t calls = arguments.find("--calls "); calls != std::string::npos) {
    path = arguments.substr(calls + 8, arguments.find(' ', calls + 8) - (calls + 8));
    simulated_arguments.erase(calls, 8 + path.size());
  }
  ToolRun simulated = RunSmmRun(simulated_arguments + " --json");
  ToolRun firmware = RunSmmRun("--firmware " + arguments + " --json");
  EXPECT_EQ(firmware.exit_status, simulated.exit_status);
  EXPECT_NE(firmware.out.find("\"load_status\""), std::string::npos);
  // The same document but for what names the run itself: the driver form,
  // the notes on how it ran, and the records' handles, which only the
  // simulated platform can read from the driver's processor table.
  auto comparable = [](const std::string &text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return nlohmann::json(text);
    document.erase("driver");
    document.erase("notes");
    document.erase("calls");
    document.erase("call_phases");
    for (auto &processor : document["processors"]) processor.erase("handle");
    return document;
  };
  EXPECT_EQ(comparable(firmware.out), comparable(simulated.out));
  // The notes: the input's are the simulated run's, and the firmware run's
  // own say what it checked on its path.
  auto notes = [](const std::string &text, bool firmware_run) {
    std::vector<std::string> picked;
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.contains("notes")) return picked;
    for (const auto &note : document["notes"]) {
      std::string n = note.get<std::string>();
      if (n.starts_with("firmware run: ") == firmware_run) picked.push_back(n);
    }
    return picked;
  };
  EXPECT_EQ(notes(firmware.out, false), notes(simulated.out, false));
  std::string firmware_notes;
  for (const std::string &n : notes(firmware.out, true)) firmware_notes += n + "\n";
  for (const char *expected :
       {"firmware run: QEMU q35 with SMM under TCG, booted in ", "firmware run: times: "}) {
    EXPECT_NE(firmware_notes.find(expected), std::string::npos) << expected << "\n" << firmware_notes;
  }
  // Where the driver loaded, the requests went to it.
  if (path == "smi" && firmware.exit_status == 0) {
    for (const char *expected :
         {"SMM was locked before the first request",
          "a write of D_OPEN and writes to move TSEG changed neither", "QEMU counted one SMI per request",
          "the answers equal the first ones", "gave the first answers"}) {
      EXPECT_NE(firmware_notes.find(expected), std::string::npos) << expected << "\n" << firmware_notes;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(firmware.out, nullptr, false)["driver"]["form"], "firmware");
  // One field of its own names where the calls came from.
  EXPECT_EQ(nlohmann::json::parse(firmware.out, nullptr, false)["calls"], path);
  EXPECT_FALSE(nlohmann::json::parse(simulated.out, nullptr, false).contains("calls"));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, SmmRunFirmwareTest,
    ::testing::Values(
        "", "--without data-extract", "--without smbios3",
        "--smbios @SAMPLES@/dell-poweredge-r740xd-2sock-smbios30-ep32.bin",
        "--smbios @SAMPLES@/supermicro-x9dbl-2sock-smbios27-fam2-mismatch.bin --without status-code",
        "--calls entry --smbios @SAMPLES@/dell-poweredge-r740xd-2sock-smbios30-ep32.bin"),
    [](const auto &info) { return "job" + std::to_string(info.index); });

// The lock is named only where it was checked: without the driver's
// protocol no request is sent.
TEST_F(SmmRunFirmware, NamesTheLockOnlyWhenItWasChecked) {
  struct Case {
    const char *arguments;
    bool checked;
  };
  for (const Case &c : {Case{"--without smbios3", false}, Case{"", true}}) {
    SCOPED_TRACE(c.arguments);
    std::string err =
        (std::filesystem::temp_directory_path() / ("vok-notes-" + std::to_string(getpid()))).string();
    ToolRun run = RunSmmRun(std::string("--firmware ") + c.arguments, err);
    std::ifstream in(err);
    std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(err);
    EXPECT_EQ(run.exit_status, c.checked ? 0 : 1) << notes;
    EXPECT_EQ(notes.find("SMM was locked before the first request") != std::string::npos, c.checked) << notes;
    EXPECT_EQ(notes.find("SMM's lock was not checked") != std::string::npos, !c.checked) << notes;
    // The caller's first request, answered "no protocol", was counted too.
    EXPECT_NE(notes.find("QEMU counted one SMI per request"), std::string::npos) << notes;
  }
}

// --keep DIR: the run's folder stays in DIR for a person to look at, and a
// note says where.
TEST_F(SmmRunFirmware, KeepsTheRunsFolder) {
  namespace fs = std::filesystem;
  fs::path keep = fs::temp_directory_path() / ("vok-keep-" + std::to_string(getpid()));
  fs::path err = keep.string() + ".err";
  fs::create_directories(keep);
  ToolRun run = RunSmmRun("--firmware --keep " + keep.string(), err.string());
  std::ifstream in(err);
  std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(run.exit_status, 0) << notes;
  std::vector<fs::path> runs;
  for (const fs::directory_entry &entry : fs::directory_iterator(keep)) runs.push_back(entry.path());
  ASSERT_EQ(runs.size(), 1u) << notes;
  EXPECT_NE(notes.find("the run's files are kept in " + runs[0].string()), std::string::npos) << notes;
  for (const char *file : {"probe.log", "command.txt", "qemu-output.txt", "qemu-apm-trace.txt"}) {
    EXPECT_TRUE(fs::exists(runs[0] / file)) << file;
  }
  std::ifstream probe_log(runs[0] / "probe.log");
  std::string log((std::istreambuf_iterator<char>(probe_log)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("VOK done"), std::string::npos);
  fs::remove_all(keep);
  fs::remove(err);
}

// --processors 2: both processors in SMM at every SMI make each call, and
// the run requires every answer of the second to equal the first's.
TEST_F(SmmRunFirmware, TwoProcessorsEachAnswerEveryCall) {
  std::string err =
      (std::filesystem::temp_directory_path() / ("vok-two-" + std::to_string(getpid()))).string();
  ToolRun run = RunSmmRun("--firmware --processors 2", err);
  std::ifstream in(err);
  std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(err);
  EXPECT_EQ(run.exit_status, 0) << notes;
  EXPECT_NE(notes.find("2 processors present: in every SMI each of the others made the same call"),
            std::string::npos)
      << notes;
}

TEST_F(SmmRunFirmware, RefusesWhatTheFirmwareCannotHold) {
  // The bundled sample has two Type 4 structures: QEMU gives each processor a socket.
  std::vector<std::string> jobs = {"--cmos 0xC4=1", "--debug-level 9", "--fail-alloc 1", "--processors 3"};
  std::string samples = std::string(VOK_SHARED_DIR) + "/smbios-samples/";
  VOK_EXPECT_SAMPLES(samples);
  if (std::filesystem::exists(samples)) {
    jobs.push_back("--smbios " + samples + "hyperv-vm-broken-table-raw-synthep.bin");  // Length 0 at 0x1DE
    jobs.push_back("--smbios " + samples + "vmware-128vcpu-smbios27.bin");             // 128 sockets
  }
  for (const std::string &arguments : jobs) {
    ToolRun run = RunSmmRun("--firmware " + arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments;
    EXPECT_EQ(run.out, "") << arguments;
  }
}

}  // namespace
}  // namespace vok::qemu
