// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Checks of the PE32+ image itself: what an SMM dispatcher and an SMM core that
// protects images expect of an x86-64 EFI boot-service driver.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FirmwareImage.h"
#include "Host/DriverForms/ImageDriver.h"
#include "Host/DriverForms/PeLoader.h"
#include "Host/SimPlatform/SimPlatform.h"

namespace vok::test {
namespace {

constexpr uint32_t kPage = 4096;

class ImageChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOK_REQUIRE_FIRMWARE_IMAGE(file_);
    std::string error;
    auto headers = sim::ParsePeHeaders(file_, &error);
    ASSERT_TRUE(headers.has_value()) << error;
    headers_ = *headers;
  }

  std::vector<uint8_t> file_;
  sim::PeHeaders headers_;
};

TEST_F(ImageChecksTest, IsAnX64EfiBootServiceDriver) {
  EXPECT_EQ(headers_.machine, 0x8664);
  EXPECT_EQ(headers_.magic, 0x20B);
  EXPECT_EQ(headers_.subsystem, 11);
  EXPECT_EQ(headers_.file_characteristics & 0x0001, 0) << "relocations stripped";
  std::string error;
  EXPECT_TRUE(sim::CheckEfiDriverImage(headers_, &error)) << error;
}

TEST_F(ImageChecksTest, HasNoImportsNoTlsAndNoInitialisers) {
  EXPECT_EQ(headers_.imports.rva, 0u);
  EXPECT_EQ(headers_.imports.size, 0u);
  EXPECT_EQ(headers_.tls.rva, 0u);
  EXPECT_EQ(headers_.tls.size, 0u);
  for (const sim::PeSection &section : headers_.sections) {
    // A dynamically initialised global brings a .CRT section that no firmware runs.
    EXPECT_NE(section.name.rfind(".CRT", 0), 0u) << section.name;
    EXPECT_NE(section.name.rfind(".tls", 0), 0u) << section.name;
    EXPECT_NE(section.name, ".idata");
  }
}

// Code, read-only data and data on pages of their own, so that an SMM core can
// map code read-only and data non-executable.
TEST_F(ImageChecksTest, CodeConstantsAndDataAreSeparatePageAlignedSections) {
  EXPECT_EQ(headers_.section_alignment, kPage);
  struct Expected {
    const char *name;
    bool execute;
    bool write;
  };
  const Expected expected[] = {{".text", true, false}, {".rdata", false, false}, {".data", false, true}};
  for (const Expected &e : expected) {
    const sim::PeSection *section = headers_.SectionNamed(e.name);
    ASSERT_NE(section, nullptr) << e.name;
    EXPECT_EQ(section->virtual_address % kPage, 0u) << e.name;
    EXPECT_EQ((section->characteristics & sim::kPeSectionExecute) != 0, e.execute) << e.name;
    EXPECT_EQ((section->characteristics & sim::kPeSectionWrite) != 0, e.write) << e.name;
  }
  for (const sim::PeSection &a : headers_.sections) {
    for (const sim::PeSection &b : headers_.sections) {
      if (&a == &b) continue;
      uint32_t a_last_page = (a.virtual_address + a.MappedSize() - 1) / kPage;
      EXPECT_NE(a_last_page, b.virtual_address / kPage) << a.name << " shares a page with " << b.name;
    }
  }
  const sim::PeSection *entry = headers_.SectionAt(headers_.entry_rva);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, ".text");
}

// The link resolves every symbol (lld-link fails on an undefined one, and an
// import would be one left for the loader); what is left to check is that
// every address the image holds is relocated and points into the image.
TEST_F(ImageChecksTest, EveryAddressIsADir64RelocationIntoTheImage) {
  EXPECT_NE(headers_.base_relocations.size, 0u);
  const sim::PeSection *reloc = headers_.SectionAt(headers_.base_relocations.rva);
  ASSERT_NE(reloc, nullptr);
  EXPECT_EQ(reloc->name, ".reloc");
  std::string error;
  auto relocations = sim::ReadDir64Relocations(file_, headers_, &error);
  ASSERT_TRUE(relocations.has_value()) << error;
  ASSERT_FALSE(relocations->empty());
  for (const auto &[rva, value] : *relocations) {
    EXPECT_GE(value, headers_.image_base) << "at RVA " << rva;
    EXPECT_LT(value - headers_.image_base, headers_.size_of_image) << "at RVA " << rva;
  }
}

TEST_F(ImageChecksTest, LinkerMapNamesTheEntryAndTheModuleGlobals) {
  std::filesystem::path map_path(FirmwareImagePath());
  map_path.replace_extension(".map");
  auto map_text = ReadFile(map_path.string());
  ASSERT_TRUE(map_text.has_value()) << "no linker map beside the image";
  auto symbols = sim::ParseLinkerMap(std::string(map_text->begin(), map_text->end()));
  ASSERT_EQ(symbols.count("_ModuleEntryPoint"), 1u);
  EXPECT_EQ(symbols["_ModuleEntryPoint"], headers_.entry_rva);
  ASSERT_EQ(symbols.count("CpuDeadLoop"), 1u);
  EXPECT_EQ(headers_.SectionAt(symbols["CpuDeadLoop"])->name, ".text");
  for (const char *global :
       {"gST", "gBS", "gRT", "gImageHandle", "gSmst", "mSmramDescriptors", "mSmramDescriptorCount",
        "mCpuStateRecords", "mCpuStateRecordCount", "mVokDataExtract"}) {
    ASSERT_EQ(symbols.count(global), 1u) << global;
    const sim::PeSection *section = headers_.SectionAt(symbols[global]);
    ASSERT_NE(section, nullptr) << global;
    EXPECT_EQ(section->name, ".data") << global;
  }
}

// One instruction of llvm-objdump's AT&T listing.
struct Instruction {
  uint64_t address;
  std::string mnemonic;
  std::string operands;
  bool IsJump() const { return mnemonic.size() >= 2 && mnemonic[0] == 'j'; }
  bool IsConditionalJump() const { return IsJump() && mnemonic != "jmp" && mnemonic != "jmpq"; }
  uint64_t JumpTarget() const { return std::strtoull(operands.c_str(), nullptr, 16); }
  bool ReadsMemory() const {
    return mnemonic.rfind("lea", 0) != 0 && operands.find('(') != std::string::npos;
  }
};

// The listing of [begin, end) of the image, or nothing when llvm-objdump fails.
std::optional<std::vector<Instruction>> Disassemble(const std::string &path, uint64_t begin, uint64_t end) {
  char range[96];
  std::snprintf(range, sizeof(range), "--start-address=0x%llx --stop-address=0x%llx",
                static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end));
  std::string command = std::string(VOK_LLVM_OBJDUMP) + " -d --no-show-raw-insn " + range + " '" + path + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) text.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  std::vector<Instruction> listing;
  static const std::regex kLine(R"(^\s*([0-9a-f]+):\s+(\S+)[ \t]*(.*)$)");
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    std::smatch match;
    std::string line = text.substr(start, stop - start);
    if (std::regex_match(line, match, kLine)) {
      listing.push_back({std::strtoull(match[1].str().c_str(), nullptr, 16), match[2], match[3]});
    }
    start = stop + 1;
  }
  return listing;
}

// The image's CpuDeadLoop as llvm-objdump lists it, and its loop: from the
// target of the jump back over its pause to that jump.
struct DeadLoopCode {
  uint32_t rva = 0;
  std::vector<Instruction> listing;
  std::string shown;  // the listing, for failure messages
  size_t pauses = 0;
  uint64_t loop_begin = 0;  // addresses as the listing gives them
  uint64_t loop_end = 0;    // of the jump back (0: no loop)
  bool back_is_conditional = false;
};

DeadLoopCode ListDeadLoop(const sim::PeHeaders &headers) {
  DeadLoopCode code;
  std::filesystem::path map_path(FirmwareImagePath());
  map_path.replace_extension(".map");
  auto map_text = ReadFile(map_path.string());
  if (!map_text.has_value()) {
    ADD_FAILURE() << "no linker map beside the image";
    return code;
  }
  auto symbols = sim::ParseLinkerMap(std::string(map_text->begin(), map_text->end()));
  if (symbols.count("CpuDeadLoop") != 1 || headers.SectionAt(symbols["CpuDeadLoop"]) == nullptr) {
    ADD_FAILURE() << "the map names no CpuDeadLoop in a section";
    return code;
  }
  code.rva = symbols["CpuDeadLoop"];
  const sim::PeSection *text = headers.SectionAt(code.rva);
  uint32_t end = text->virtual_address + text->MappedSize();
  for (const auto &[name, rva] : symbols) {
    if (rva > code.rva && rva < end) end = rva;
  }
  auto listing = Disassemble(FirmwareImagePath(), headers.image_base + code.rva, headers.image_base + end);
  if (!listing.has_value()) {
    ADD_FAILURE() << "llvm-objdump failed on the image";
    return code;
  }
  code.listing = *listing;
  uint64_t pause = 0;
  for (const Instruction &i : code.listing) {
    code.shown += i.mnemonic + " " + i.operands + "\n";
    if (i.mnemonic == "pause") {
      code.pauses++;
      pause = i.address;
    }
  }
  for (const Instruction &i : code.listing) {
    if (code.pauses == 1 && i.IsJump() && i.address > pause && i.JumpTarget() <= pause) {
      code.loop_begin = i.JumpTarget();
      code.loop_end = i.address;
      code.back_is_conditional = i.IsConditionalJump();
    }
  }
  return code;
}

// CpuDeadLoop spins until a debugger moves its index: one loop with the only
// pause, which reads memory (the index) on every pass and has a conditional
// way out. A loop whose exit test the compiler dropped, or an index kept in a
// register, spins for good.
TEST_F(ImageChecksTest, CpuDeadLoopReadsItsIndexOnEveryPassAndCanLeave) {
  if (std::string(VOK_LLVM_OBJDUMP).empty()) GTEST_SKIP() << "no llvm-objdump";
  DeadLoopCode code = ListDeadLoop(headers_);
  ASSERT_EQ(code.pauses, 1u) << code.shown;
  ASSERT_NE(code.loop_end, 0u) << "no jump back over the pause\n" << code.shown;
  bool reads = false;
  bool leaves = code.back_is_conditional;
  for (const Instruction &i : code.listing) {
    if (i.address < code.loop_begin || i.address > code.loop_end) continue;
    reads = reads || i.ReadsMemory();
    bool outward = i.JumpTarget() < code.loop_begin || i.JumpTarget() > code.loop_end;
    leaves = leaves || (i.IsConditionalJump() && outward);
  }
  EXPECT_TRUE(reads) << "the loop does not read its index\n" << code.shown;
  EXPECT_TRUE(leaves) << "the loop has no way out\n" << code.shown;
}

// The "debugger" of the test below: a handler of a processor-time timer on
// the test's thread that, while the loop runs, writes 1 into the index at the
// address the loop reads it from.
struct Debugger {
  uintptr_t loop_begin;  // in the mapped image
  uintptr_t loop_end;
  int base_register;  // REG_RSP or REG_RBP
  intptr_t displacement;
  volatile sig_atomic_t writes;
};
Debugger g_debugger;

void MoveTheIndex(int, siginfo_t *, void *raw_context) {
  greg_t *registers = static_cast<ucontext_t *>(raw_context)->uc_mcontext.gregs;
  auto rip = static_cast<uintptr_t>(registers[REG_RIP]);
  if (rip >= g_debugger.loop_begin && rip <= g_debugger.loop_end) {
    auto base = static_cast<uintptr_t>(registers[g_debugger.base_register]);
    *reinterpret_cast<volatile UINTN *>(base + g_debugger.displacement) = 1;
    g_debugger.writes = g_debugger.writes + 1;
  }
}

// What the comment of CpuDeadLoop promises: a debugger that writes its index
// ends the loop, and the call returns. The image is loaded without its map,
// so that the loader does not end the loop itself.
TEST_F(ImageChecksTest, CpuDeadLoopReturnsOnceADebuggerMovesItsIndex) {
  if (std::string(VOK_LLVM_OBJDUMP).empty()) GTEST_SKIP() << "no llvm-objdump";
  DeadLoopCode code = ListDeadLoop(headers_);
  ASSERT_NE(code.loop_end, 0u) << "no loop\n" << code.shown;
  // The index: the memory the loop reads, relative to the stack or frame pointer.
  static const std::regex kOperand(R"((-?(?:0x[0-9a-f]+|[0-9]+))?\(%(rsp|rbp)\))");
  std::smatch operand;
  for (const Instruction &i : code.listing) {
    if (i.address >= code.loop_begin && i.address <= code.loop_end && i.ReadsMemory() &&
        std::regex_search(i.operands, operand, kOperand)) {
      break;
    }
  }
  ASSERT_FALSE(operand.empty()) << "the loop reads no index on the stack\n" << code.shown;

  std::unique_ptr<sim::ImageDriver> driver = sim::ImageDriver::FromBytes(file_, {});
  std::string error;
  ASSERT_NE(driver->Prepare(&error), nullptr) << error;
  uintptr_t base = driver->ImageRange().first;
  uintptr_t to_image = base - static_cast<uintptr_t>(headers_.image_base);
  g_debugger = {code.loop_begin + to_image, code.loop_end + to_image, operand[2] == "rsp" ? REG_RSP : REG_RBP,
                operand[1].matched ? static_cast<intptr_t>(std::stoll(operand[1].str(), nullptr, 0)) : 0, 0};

  struct sigaction action {};
  struct sigaction previous {};
  action.sa_sigaction = MoveTheIndex;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGUSR2;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer), 0);
  // 7 ms: off the loader's 10 ms ticks, which must find the image running to
  // end the call when the loop cannot leave.
  struct itimerspec period {};
  period.it_interval.tv_nsec = 7'000'000;
  period.it_value.tv_nsec = 7'000'000;
  timer_settime(timer, 0, &period, nullptr);

  auto dead_loop = reinterpret_cast<VOID(EFIAPI *)(VOID)>(base + code.rva);
  sim::SimPlatform platform;
  sim::CallResult result = platform.Guarded([&] {
    dead_loop();
    return EFI_SUCCESS;
  });
  timer_delete(timer);
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_TRUE(result.returned) << result.stop << "\n" << code.shown;
  EXPECT_GE(g_debugger.writes, 1);
}

}  // namespace
}  // namespace vok::test
