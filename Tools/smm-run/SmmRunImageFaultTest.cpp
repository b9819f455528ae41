// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run with a PE32+ image that faults: each run is a process of its own
// under a time limit, so that a crash or a hang of the tool fails the test
// instead of ending the test program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Host/DriverForms/PeLoader.h"

namespace vok::tool {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct ProcessRun {
  int status = -1;  // the exit status; 128 + N for signal N
  std::string out;
};

// Runs a shell command under `timeout`, with standard error dropped unless
// the command sends it to standard output.
ProcessRun Shell(const std::string &command) {
  bool own_stderr = command.find("2>&1") != std::string::npos;
  FILE *pipe = popen(("timeout -s KILL 60 " + command + (own_stderr ? "" : " 2>/dev/null")).c_str(), "r");
  ProcessRun run;
  if (pipe == nullptr) return run;
  char chunk[4096];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) run.out.append(chunk, got);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

Bytes ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class SmmRunImageFault : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = VOK_FIRMWARE_IMAGE;
    if (image_.empty() || !fs::is_regular_file(image_)) GTEST_SKIP() << "no PE32+ image in this build";
    map_ = fs::path(image_).replace_extension(".map");
    if (!fs::is_regular_file(map_)) GTEST_SKIP() << "no linker map beside the image";
    folder_ = fs::path(::testing::TempDir()) / ("smm-run-fault-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // A copy of the image (with its map beside it) in which, in the first run
  // of the bytes `from` at or after the start of `function`, the byte at
  // `index` is `to`; empty when there is none.
  std::string Flipped(const std::string &function, const Bytes &from, size_t index, uint8_t to) {
    Bytes file = ReadAll(image_);
    std::ifstream map_in(map_);
    std::string map_text((std::istreambuf_iterator<char>(map_in)), std::istreambuf_iterator<char>());
    auto symbols = sim::ParseLinkerMap(map_text);
    std::string error;
    auto headers = sim::ParsePeHeaders(file, &error);
    if (!headers || !symbols.contains(function)) return "";
    const sim::PeSection *text = headers->SectionAt(symbols[function]);
    if (text == nullptr) return "";
    size_t start = text->raw_offset + (symbols[function] - text->virtual_address);
    size_t end = text->raw_offset + text->raw_size;
    for (size_t at = start; at + from.size() <= end; at++) {
      if (std::equal(from.begin(), from.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) {
        file[at + index] = to;
        fs::path copy = folder_ / "Flipped.efi";
        WriteAll(copy, file);
        fs::copy_file(map_, folder_ / "Flipped.map", fs::copy_options::overwrite_existing);
        return copy.string();
      }
    }
    return "";
  }

  std::string image_;
  fs::path map_;
  fs::path folder_;
};

// One byte of the request handler flipped: its call of the data-extract
// protocol's AddString (call [rcx+0x10]) becomes a call through the record
// (call [rdi+0x10]), whose bytes there are zero. The tool reports the fault of
// each request with the address and the image's function, and exits 1.
TEST_F(SmmRunImageFault, AFaultingHandlerIsReportedAndTheToolExitsOne) {
  std::string copy = Flipped("GetCpuSnmpVariableData", {0xFF, 0x51, 0x10}, 1, 0x57);
  ASSERT_FALSE(copy.empty()) << "no call [rcx+0x10] in the handler";
  const std::string stop =
      "did not return: fault outside the image at 0x0, in a call from the image returning to +0x";
  ProcessRun text = Shell(std::string("'") + SMM_RUN_BINARY + "' --image '" + copy + "'");
  EXPECT_EQ(text.status, 1) << text.out;
  EXPECT_NE(text.out.find("Load:       Success"), std::string::npos) << text.out;
  for (const char *processor : {"Processor 1: ", "Processor 2: "}) {
    size_t at = text.out.find(processor + stop);
    ASSERT_NE(at, std::string::npos) << text.out;
    std::string line = text.out.substr(at, text.out.find('\n', at) - at);
    EXPECT_NE(line.find(" (GetCpuSnmpVariableData+0x"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("): SIGSEGV at address 0x0")) << line;
  }
  ProcessRun json = Shell(std::string("'") + SMM_RUN_BINARY + "' --json --image '" + copy + "'");
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"status\": \"" + stop), std::string::npos) << json.out;
}

// A fault in the image's own code (a load from the record turned into one
// through a null pointer) ends the same way: the offset in the image.
TEST_F(SmmRunImageFault, AFaultInsideTheImageExitsOne) {
  // movb 1(%rdx), %cl (8A 4A 01) reads the processor number from the record;
  // 8A 48 01 reads it from 1(%rax), and rax holds EFI_INVALID_PARAMETER.
  std::string copy = Flipped("GetCpuSnmpVariableData", {0x8A, 0x4A, 0x01}, 1, 0x48);
  ASSERT_FALSE(copy.empty()) << "no movb 1(%rdx), %cl in the handler";
  ProcessRun run = Shell(std::string("'") + SMM_RUN_BINARY + "' --image '" + copy + "'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("Processor 1: did not return: fault in image at +0x"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" (GetCpuSnmpVariableData+0x"), std::string::npos) << run.out;
}

// The same faulting image in a batch of the real samples: every input's line
// says so, the batch ends with its summary instead of a crash, and the
// summary counts the inputs whose driver failed after loading (exit 1).
TEST_F(SmmRunImageFault, AFaultingImageInABatchEndsEachInputsLine) {
  fs::path samples = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no SMBIOS samples at " << samples;
  std::string copy = Flipped("GetCpuSnmpVariableData", {0xFF, 0x51, 0x10}, 1, 0x57);
  ASSERT_FALSE(copy.empty());
  std::string inputs;
  size_t count = 0;
  for (const auto &entry : fs::directory_iterator(samples)) {
    if (entry.path().extension() == ".bin") {
      inputs += " '" + entry.path().string() + "'";
      count++;
    }
  }
  if (count == 0) GTEST_SKIP() << "no .bin samples";
  std::string batch =
      std::string("'") + SMM_RUN_BINARY + "' --batch --jobs 2 --image '" + copy + "'" + inputs;
  // The summary (standard error alone): the inputs whose driver failed, and exit status 1.
  ProcessRun summary = Shell(batch + " 2>&1 >/dev/null");
  EXPECT_EQ(summary.status, 1) << summary.out;
  EXPECT_NE(summary.out.find("smm-run: batch: driver failed after loading: "), std::string::npos)
      << summary.out;
  ProcessRun run = Shell(batch);
  EXPECT_EQ(run.status, 1) << run.out;
  size_t lines = 0, faults = 0;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    lines++;
    if (line.find("fault outside the image at 0x0") != std::string::npos) faults++;
  }
  EXPECT_EQ(lines, count) << run.out;
  EXPECT_GT(faults, 0u) << run.out;
}

// Every PE error is bad input with one exit status, 2, and one line naming
// the file: also one that only the loader finds when it maps the image (a
// base relocation of another type than DIR64), which used to run as a load
// that did not return (exit 1).
TEST_F(SmmRunImageFault, AnImageThatOnlyTheLoaderRefusesIsBadInputToo) {
  Bytes file = ReadAll(image_);
  std::string error;
  auto headers = sim::ParsePeHeaders(file, &error);
  ASSERT_TRUE(headers) << error;
  const sim::PeSection *reloc = headers->SectionAt(headers->base_relocations.rva);
  ASSERT_NE(reloc, nullptr) << "no base relocations";
  size_t first_entry = reloc->raw_offset + (headers->base_relocations.rva - reloc->virtual_address) + 8;
  file[first_entry + 1] = static_cast<uint8_t>((file[first_entry + 1] & 0x0F) | 0x30);  // HIGHLOW
  fs::path copy = folder_ / "Highlow.efi";
  WriteAll(copy, file);
  ProcessRun run = Shell(std::string("'") + SMM_RUN_BINARY + "' --image '" + copy.string() + "' 2>&1");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_TRUE(run.out.starts_with("smm-run: " + copy.string() + ": base relocation of type 3 at RVA 0x"))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(": only DIR64 is valid\n")) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

}  // namespace
}  // namespace vok::tool
