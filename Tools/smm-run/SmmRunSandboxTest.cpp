// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// smm-run with hostile images made here from the built one: the request
// handler (or the entry point) is overwritten with a few instructions that
// make a system call, loop or break the stack. Each run must be contained
// (nothing it asked for happened), named as the image's failure, exit 1,
// and leave the tool's own report intact; alone, in a batch of real tables,
// and, when the tests run as root, as an unprivileged user too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Host/DriverForms/PeLoader.h"
#include "Host/Sandbox/Sandbox.h"
#include "Host/Sandbox/SandboxFilter.h"

#ifndef VOK_SANDBOX_FILTER
#define VOK_SANDBOX_FILTER 1
#endif

namespace vok::tool {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct ProcessRun {
  int status = -1;  // the exit status; 128 + N for signal N
  std::string out;
};

ProcessRun Shell(const std::string &command) {
  FILE *pipe = popen(("timeout -s KILL 60 " + command).c_str(), "r");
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

// x86-64 machine code, piece by piece.
struct Code {
  Bytes bytes;
  Code &Add(std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return *this;
  }
  Code &Imm32(uint32_t value) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Code &Imm64(uint64_t value) {
    for (int i = 0; i < 8; i++) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Code &Edi(uint32_t value) { return Add({0xBF}).Imm32(value); }
  Code &Esi(uint32_t value) { return Add({0xBE}).Imm32(value); }
  Code &Edx(uint32_t value) { return Add({0xBA}).Imm32(value); }
  Code &Rsi(uint64_t value) { return Add({0x48, 0xBE}).Imm64(value); }
  Code &R10d(uint32_t value) { return Add({0x41, 0xBA}).Imm32(value); }
  // lea rdi or rsi, [rip + the text placed after the code]
  Code &LeaText(bool rsi) { return Add({0x48, 0x8D, static_cast<uint8_t>(rsi ? 0x35 : 0x3D)}).Imm32(0); }
  Code &Syscall(uint32_t number) { return Add({0xB8}).Imm32(number).Add({0x0F, 0x05}); }
  // xor eax, eax; ret: EFI_SUCCESS, as if nothing had happened.
  Code &ReturnSuccess() { return Add({0x31, 0xC0, 0xC3}); }
  // The text after the code; the one lea before points at it.
  Code &Text(const std::string &text) {
    size_t lea = 0;
    for (size_t i = 0; i + 7 <= bytes.size(); i++) {
      if (bytes[i] == 0x48 && bytes[i + 1] == 0x8D && (bytes[i + 2] == 0x3D || bytes[i + 2] == 0x35)) lea = i;
    }
    auto displacement = static_cast<uint32_t>(bytes.size() - (lea + 7));
    for (int i = 0; i < 4; i++) bytes[lea + 3 + i] = static_cast<uint8_t>(displacement >> (8 * i));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
};

struct HostileCase {
  const char *name;
  bool at_entry;    // the entry point instead of the request handler
  bool standalone;  // the Standalone MM image, run with --mm standalone
  // The code; `marker` is a path the code would create.
  Code (*code)(const std::string &marker);
  const char *named;  // in the tool's error line
};

const HostileCase kCases[] = {
    {"OpenCreatesAFile", false, false,
     [](const std::string &marker) {
       return Code().LeaText(false).Esi(0x41).Edx(0644).Syscall(2).ReturnSuccess().Text(marker);
     },
     "the image made a system call: open (2) at +0x"},
    {"OpenInTheStandaloneImage", false, true,
     [](const std::string &marker) {
       return Code().LeaText(false).Esi(0x41).Edx(0644).Syscall(2).ReturnSuccess().Text(marker);
     },
     "the image made a system call: open (2) at +0x"},
    {"OpenAtTheEntryPoint", true, false,
     [](const std::string &marker) {
       return Code().LeaText(false).Esi(0x41).Edx(0644).Syscall(2).ReturnSuccess().Text(marker);
     },
     "the image made a system call: open (2) at +0x"},
    {"Execve", false, false,
     [](const std::string &) {
       return Code().LeaText(false).Add({0x31, 0xF6, 0x31, 0xD2}).Syscall(59).ReturnSuccess().Text("/bin/sh");
     },
     "the image made a system call: execve (59) at +0x"},
    {"Socket", false, false,
     [](const std::string &) { return Code().Edi(2).Esi(1).Edx(0).Syscall(41).ReturnSuccess(); },
     "the image made a system call: socket (41) at +0x"},
    {"Fork", false, false, [](const std::string &) { return Code().Syscall(57).ReturnSuccess(); },
     "the image made a system call: fork (57) at +0x"},
    {"Clone", false, false,
     [](const std::string &) { return Code().Edi(17).Esi(0).Edx(0).Syscall(56).ReturnSuccess(); },
     "the image made a system call: clone (56) at +0x"},
    {"Ptrace", false, false,
     [](const std::string &) { return Code().Edi(16).Esi(1).Edx(0).Syscall(101).ReturnSuccess(); },
     "the image made a system call: ptrace (101) at +0x"},
    // kill(0, SIGKILL): the whole process group, the tool and this test too.
    {"KillTheProcessGroup", false, false,
     [](const std::string &) { return Code().Edi(0).Esi(9).Syscall(62).ReturnSuccess(); },
     "the image made a system call: kill (62) at +0x"},
    {"WriteToStandardOutput", false, false,
     [](const std::string &) {
       return Code().Edi(1).LeaText(true).Edx(6).Syscall(1).ReturnSuccess().Text("forged");
     },
     "the image made a system call: write (1) at +0x"},
    {"WriteToStandardError", false, false,
     [](const std::string &) {
       return Code().Edi(2).LeaText(true).Edx(6).Syscall(1).ReturnSuccess().Text("forged");
     },
     "the image made a system call: write (1) at +0x"},
    // mmap(0, 1 TiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
    {"HugeMmap", false, false,
     [](const std::string &) {
       return Code()
           .Edi(0)
           .Rsi(1ull << 40)
           .Edx(3)
           .R10d(0x22)
           .Add({0x49, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0x31, 0xC9})
           .Syscall(9)
           .ReturnSuccess();
     },
     "the image made a system call: mmap (9) at +0x"},
    // jmp $: the run's processor-time limit (1 s here) ends it.
    {"DeadLoop", false, false,
     [](const std::string &) {
       return Code().Add({0xEB, 0xFE});
     },
     "a call that did not return: the run used up its processor-time limit of 1 s, in the image at +0x"},
};

// The image with `code` over the start of the handler or the entry point,
// its map beside it.
std::string MakeHostile(const std::string &image_, const fs::path &folder_, const HostileCase &hostile,
                        const std::string &marker) {
  fs::path image = hostile.standalone ? fs::path(image_).parent_path() / "VokCpuStateInfoStandaloneMm.efi"
                                      : fs::path(image_);
  fs::path map = fs::path(image).replace_extension(".map");
  if (!fs::is_regular_file(image) || !fs::is_regular_file(map)) return "";
  Bytes file = ReadAll(image);
  std::ifstream map_in(map);
  std::string map_text((std::istreambuf_iterator<char>(map_in)), std::istreambuf_iterator<char>());
  auto symbols = sim::ParseLinkerMap(map_text);
  std::string error;
  auto headers = sim::ParsePeHeaders(file, &error);
  if (!headers) return "";
  uint32_t rva = hostile.at_entry ? headers->entry_rva : symbols["GetCpuSnmpVariableData"];
  const sim::PeSection *text = headers->SectionAt(rva);
  if (rva == 0 || text == nullptr) return "";
  Bytes code = hostile.code(marker).bytes;
  size_t at = text->raw_offset + (rva - text->virtual_address);
  if (at + code.size() > text->raw_offset + text->raw_size) return "";
  std::copy(code.begin(), code.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  fs::path copy = folder_ / "Hostile.efi";
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  fs::copy_file(map, folder_ / "Hostile.map");
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return copy.string();
}

class SmmRunSandbox : public ::testing::TestWithParam<std::tuple<HostileCase, bool>> {
 protected:
  void SetUp() override {
    if (!VOK_SANDBOX_FILTER)
      GTEST_SKIP() << "the sanitizers' build runs images without the system-call filter (SECURITY.md)";
    image_ = VOK_FIRMWARE_IMAGE;
    if (image_.empty() || !fs::is_regular_file(image_)) GTEST_SKIP() << "no PE32+ image in this build";
    map_ = fs::path(image_).replace_extension(".map");
    if (!fs::is_regular_file(map_)) GTEST_SKIP() << "no linker map beside the image";
    unprivileged_ = std::get<1>(GetParam());
    if (unprivileged_ && geteuid() != 0) GTEST_SKIP() << "not root: the runs are unprivileged already";
    if (unprivileged_ && Shell("setpriv --reuid 65534 --regid 65534 --clear-groups '" SMM_RUN_BINARY
                               "' --version >/dev/null 2>&1")
                                 .status != 0)
      GTEST_SKIP() << "the tool cannot run as nobody here (setpriv, or a folder nobody cannot enter)";
    folder_ =
        fs::temp_directory_path() / ("smm-run-sandbox-" + std::to_string(getpid()) + "-" +
                                     std::string(std::get<0>(GetParam()).name) + (unprivileged_ ? "-u" : ""));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::all);  // so that nobody could create the marker, were it allowed
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  std::string Hostile(const HostileCase &hostile) { return MakeHostile(image_, folder_, hostile, Marker()); }
  std::string Marker() const { return (folder_ / "created-by-the-image").string(); }
  std::string Tool(const HostileCase &hostile) const {
    return std::string("env VOK_SANDBOX_CPU_SECONDS=1 ") +
           (unprivileged_ ? "setpriv --reuid 65534 --regid 65534 --clear-groups " : "") + "'" +
           SMM_RUN_BINARY + "'" + (hostile.standalone ? " --mm standalone" : "");
  }

  std::string image_;
  fs::path map_;
  fs::path folder_;
  bool unprivileged_ = false;
};

TEST_P(SmmRunSandbox, TheRunIsContainedNamedAndExitsOne) {
  const HostileCase &hostile = std::get<0>(GetParam());
  std::string copy = Hostile(hostile);
  ASSERT_FALSE(copy.empty());
  // Standard output and standard error apart: the image's write reaches neither.
  ProcessRun out = Shell(Tool(hostile) + " --image '" + copy + "' 2>/dev/null");
  ProcessRun err = Shell(Tool(hostile) + " --image '" + copy + "' 2>&1 >/dev/null");
  EXPECT_EQ(out.status, 1) << out.out;
  EXPECT_EQ(err.status, 1) << err.out;
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(err.out.starts_with("smm-run: " + copy + ": " + hostile.named)) << err.out;
  EXPECT_EQ(std::count(err.out.begin(), err.out.end(), '\n'), 1) << err.out;
  // Where it was: the function the code was written over.
  EXPECT_NE(err.out.find(hostile.at_entry ? "(_ModuleEntryPoint+0x" : "(GetCpuSnmpVariableData+0x"),
            std::string::npos)
      << err.out;
  EXPECT_FALSE(fs::exists(Marker()));
}

// The same image in a batch of real tables: each input has its own line,
// and the batch ends with its summary.
TEST_P(SmmRunSandbox, InABatchEachInputHasItsOwnLine) {
  const HostileCase &hostile = std::get<0>(GetParam());
  fs::path samples = fs::path(VOK_SHARED_DIR) / "smbios-samples";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no SMBIOS samples at " << samples;
  std::string inputs;
  size_t count = 0;
  for (const auto &entry : fs::directory_iterator(samples)) {
    if (entry.path().extension() == ".bin" && count < 3) {
      inputs += " '" + entry.path().string() + "'";
      count++;
    }
  }
  if (count == 0) GTEST_SKIP() << "no .bin samples";
  std::string copy = Hostile(hostile);
  ASSERT_FALSE(copy.empty());
  ProcessRun run = Shell(Tool(hostile) + " --batch --jobs 2 --image '" + copy + "'" + inputs + " 2>&1");
  EXPECT_EQ(run.status, 1) << run.out;
  // An input that cannot be read, between two whose runs are with the
  // sandboxed child, keeps its place (and makes the exit status 2).
  std::string with_missing = inputs;
  with_missing.insert(with_missing.find(" '", 1), " '" + (folder_ / "no-such-dump.bin").string() + "'");
  ProcessRun mixed =
      Shell(Tool(hostile) + " --batch --jobs 2 --image '" + copy + "'" + with_missing + " 2>/dev/null");
  EXPECT_EQ(mixed.status, 2) << mixed.out;
  std::istringstream lines(mixed.out);
  size_t named = 0, line_number = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) continue;
    line_number++;
    if (line.find(hostile.named) != std::string::npos) named++;
    if (line_number == 2) EXPECT_NE(line.find("no-such-dump.bin"), std::string::npos) << mixed.out;
  }
  EXPECT_EQ(named, count) << mixed.out;
  EXPECT_EQ(line_number, count + 1) << mixed.out;
  EXPECT_NE(run.out.find("smm-run: batch: image stopped in its sandbox: " + std::to_string(count) + " input"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("forged"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(Marker()));
}

INSTANTIATE_TEST_SUITE_P(Hostile, SmmRunSandbox,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "AsNobody" : "");
                         });

// A smashed stack pointer (xor esp, esp; push rax) faults in the image on
// the handler's own stack: the image loader names the fault on a stack of
// its own and the run goes on to its report.
TEST(SmmRunSandboxStack, ASmashedStackPointerIsAFaultOfTheImage) {
  if (!VOK_SANDBOX_FILTER)
    GTEST_SKIP() << "the sanitizers' build runs images without the system-call filter (SECURITY.md)";
  std::string image = VOK_FIRMWARE_IMAGE;
  if (image.empty() || !fs::is_regular_file(image)) GTEST_SKIP() << "no PE32+ image in this build";
  fs::path map = fs::path(image).replace_extension(".map");
  fs::path folder = fs::temp_directory_path() / ("smm-run-sandbox-stack-" + std::to_string(getpid()));
  fs::create_directories(folder);
  Bytes file = ReadAll(image);
  std::ifstream map_in(map);
  auto symbols = sim::ParseLinkerMap(std::string(std::istreambuf_iterator<char>(map_in), {}));
  std::string error;
  auto headers = sim::ParsePeHeaders(file, &error);
  ASSERT_TRUE(headers) << error;
  uint32_t rva = symbols["GetCpuSnmpVariableData"];
  const sim::PeSection *text = headers->SectionAt(rva);
  ASSERT_NE(text, nullptr);
  size_t at = text->raw_offset + (rva - text->virtual_address);
  const Bytes code = {0x31, 0xE4, 0x50, 0xC3};
  std::copy(code.begin(), code.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  fs::path copy = folder / "Stack.efi";
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  fs::copy_file(map, folder / "Stack.map", fs::copy_options::overwrite_existing);
  ProcessRun run = Shell(std::string("'") + SMM_RUN_BINARY + "' --image '" + copy.string() + "' 2>&1");
  fs::remove_all(folder);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("Processor 1: did not return: fault in image at +0x"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(GetCpuSnmpVariableData+0x2): SIGSEGV"), std::string::npos) << run.out;
}

// smm-run --image on the dead-loop image, its output to /dev/null: the
// tool's process ID.
pid_t StartDeadLoop(const std::string &copy) {
  pid_t tool = fork();
  if (tool == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    setenv("VOK_SANDBOX_CPU_SECONDS", "3", 1);
    execl(SMM_RUN_BINARY, SMM_RUN_BINARY, "--image", copy.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return tool;
}

// The child itself, looked at from outside while a dead loop keeps it
// running: one descriptor, no new privileges, a filter, no capabilities, the
// limits, and, when the tool runs as root, nobody.
TEST(SmmRunSandboxChild, IsLockedDownWhileTheImageRuns) {
  if (!VOK_SANDBOX_FILTER)
    GTEST_SKIP() << "the sanitizers' build runs images without the system-call filter (SECURITY.md)";
  std::string image = VOK_FIRMWARE_IMAGE;
  if (image.empty() || !fs::is_regular_file(image)) GTEST_SKIP() << "no PE32+ image in this build";
  fs::path folder = fs::temp_directory_path() / ("smm-run-sandbox-child-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const HostileCase &loop = kCases[std::size(kCases) - 1];
  ASSERT_STREQ(loop.name, "DeadLoop");
  std::string copy = MakeHostile(image, folder, loop, "");
  ASSERT_FALSE(copy.empty());
  pid_t tool = StartDeadLoop(copy);
  ASSERT_GT(tool, 0);
  // The child, once it runs under its filter.
  std::string status, limits;
  size_t descriptors = 0;
  for (int tries = 0; tries < 200 && status.find("Seccomp:\t2") == std::string::npos; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream children("/proc/" + std::to_string(tool) + "/task/" + std::to_string(tool) + "/children");
    std::string child;
    if (!(children >> child)) continue;
    std::ifstream in("/proc/" + child + "/status");
    status.assign(std::istreambuf_iterator<char>(in), {});
    std::ifstream limits_in("/proc/" + child + "/limits");
    limits.assign(std::istreambuf_iterator<char>(limits_in), {});
    std::error_code error;
    descriptors = 0;
    for (auto it = fs::directory_iterator("/proc/" + child + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
      descriptors++;
  }
  int exit_status = 0;
  waitpid(tool, &exit_status, 0);
  fs::remove_all(folder);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 1);
  ASSERT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_NE(status.find(std::string(set) + ":\t0000000000000000"), std::string::npos) << status;
  if (geteuid() == 0) {
    EXPECT_NE(status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
    EXPECT_NE(status.find("Gid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
    EXPECT_NE(status.find("Groups:\t \n"), std::string::npos) << status;  // none
  }
  EXPECT_EQ(descriptors, 1u);
  auto limit = [&](const std::string &name) {
    size_t at = limits.find(name);
    if (at == std::string::npos) return std::string();
    std::istringstream line(limits.substr(at + name.size(), limits.find('\n', at) - at - name.size()));
    std::string soft, hard;
    line >> soft >> hard;
    return soft + " " + hard;
  };
  EXPECT_EQ(limit("Max core file size"), "0 0") << limits;
  EXPECT_EQ(limit("Max file size"), "0 0") << limits;
  EXPECT_EQ(limit("Max processes"), "0 0") << limits;
  EXPECT_EQ(limit("Max open files"), "4 4") << limits;
  EXPECT_EQ(limit("Max cpu time"), "12 13") << limits;
}

// The child dies with the tool: killed while the image runs (as root too,
// where the change to nobody clears the parent-death signal set before it).
// This test takes the orphaned child as its own (a subreaper) to see it end.
TEST(SmmRunSandboxChild, DiesWithTheTool) {
  if (!VOK_SANDBOX_FILTER)
    GTEST_SKIP() << "the sanitizers' build runs images without the system-call filter (SECURITY.md)";
  std::string image = VOK_FIRMWARE_IMAGE;
  if (image.empty() || !fs::is_regular_file(image)) GTEST_SKIP() << "no PE32+ image in this build";
  fs::path folder = fs::temp_directory_path() / ("smm-run-sandbox-orphan-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const HostileCase &loop = kCases[std::size(kCases) - 1];
  std::string copy = MakeHostile(image, folder, loop, "");
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t tool = StartDeadLoop(copy);
  ASSERT_GT(tool, 0);
  pid_t child = 0;
  for (int tries = 0; tries < 200 && child == 0; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream children("/proc/" + std::to_string(tool) + "/task/" + std::to_string(tool) + "/children");
    pid_t found = 0;
    if (!(children >> found)) continue;
    std::ifstream in("/proc/" + std::to_string(found) + "/status");
    std::string status(std::istreambuf_iterator<char>(in), {});
    if (status.find("Seccomp:\t2") != std::string::npos) child = found;
  }
  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
  // The dead loop would run on to its processor-time limit (12 s) if the
  // child outlived the tool.
  int status = 0;
  pid_t ended = 0;
  for (int tries = 0; tries < 300 && child > 0 && ended == 0; tries++) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (child > 0 && ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  fs::remove_all(folder);
  ASSERT_GT(child, 0) << "the child was not seen under its filter";
  EXPECT_EQ(ended, child) << "the child outlived the tool by 3 s";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The filter's program built with the tool is the one libseccomp builds
// here now, instruction for instruction; other limits give another program
// (which the sandbox then builds at run time).
TEST(SmmRunSandboxFilter, TheProgramBuiltWithTheToolIsWhatLibseccompBuilds) {
  if (!VOK_SANDBOX_FILTER)
    GTEST_SKIP() << "the sanitizers' build runs images without the system-call filter (SECURITY.md)";
  const std::vector<sock_filter> &prebuilt = sandbox::PrebuiltFilterProgram();
  ASSERT_FALSE(prebuilt.empty());
  const uint64_t largest = sandbox::Limits{}.largest_mapping_bytes;
  EXPECT_EQ(sandbox::PrebuiltFilterLargestMapping(), largest);
  sandbox::FilterProgram now = sandbox::BuildFilterProgram(largest);
  ASSERT_EQ(now.error, "");
  ASSERT_EQ(now.code.size(), prebuilt.size());
  for (size_t i = 0; i < prebuilt.size(); i++) {
    EXPECT_EQ(now.code[i].code, prebuilt[i].code) << i;
    EXPECT_EQ(now.code[i].jt, prebuilt[i].jt) << i;
    EXPECT_EQ(now.code[i].jf, prebuilt[i].jf) << i;
    EXPECT_EQ(now.code[i].k, prebuilt[i].k) << i;
  }
  sandbox::FilterProgram smaller = sandbox::BuildFilterProgram(largest / 2);
  ASSERT_EQ(smaller.error, "");
  bool differs = smaller.code.size() != prebuilt.size();
  for (size_t i = 0; !differs && i < prebuilt.size(); i++) differs = smaller.code[i].k != prebuilt[i].k;
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace vok::tool
