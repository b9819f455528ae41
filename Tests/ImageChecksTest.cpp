// Checks of the PE32+ image itself: what an SMM dispatcher and an SMM core that
// protects images expect of an x86-64 EFI boot-service driver.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FirmwareImage.h"
#include "Host/DriverForms/PeLoader.h"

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

// CpuDeadLoop spins until a debugger moves its index: one loop with the only
// pause, which reads memory (the index) on every pass and has a conditional
// way out. A loop whose exit test the compiler dropped, or an index kept in a
// register, spins for good.
TEST_F(ImageChecksTest, CpuDeadLoopReadsItsIndexOnEveryPassAndCanLeave) {
  if (std::string(VOK_LLVM_OBJDUMP).empty()) GTEST_SKIP() << "no llvm-objdump";
  std::filesystem::path map_path(FirmwareImagePath());
  map_path.replace_extension(".map");
  auto map_text = ReadFile(map_path.string());
  ASSERT_TRUE(map_text.has_value()) << "no linker map beside the image";
  auto symbols = sim::ParseLinkerMap(std::string(map_text->begin(), map_text->end()));
  ASSERT_EQ(symbols.count("CpuDeadLoop"), 1u);
  uint32_t begin = symbols["CpuDeadLoop"];
  const sim::PeSection *text = headers_.SectionAt(begin);
  ASSERT_NE(text, nullptr);
  uint32_t end = text->virtual_address + text->MappedSize();
  for (const auto &[name, rva] : symbols) {
    if (rva > begin && rva < end) end = rva;
  }
  auto listing = Disassemble(FirmwareImagePath(), headers_.image_base + begin, headers_.image_base + end);
  ASSERT_TRUE(listing.has_value()) << "llvm-objdump failed on the image";
  std::string shown;
  for (const Instruction &i : *listing) shown += i.mnemonic + " " + i.operands + "\n";

  std::vector<const Instruction *> pauses;
  for (const Instruction &i : *listing) {
    if (i.mnemonic == "pause") pauses.push_back(&i);
  }
  ASSERT_EQ(pauses.size(), 1u) << shown;
  uint64_t pause = pauses[0]->address;
  // The loop: from the target of the jump back over the pause to that jump.
  const Instruction *back = nullptr;
  for (const Instruction &i : *listing) {
    if (i.IsJump() && i.address > pause && i.JumpTarget() <= pause) back = &i;
  }
  ASSERT_NE(back, nullptr) << "no jump back over the pause\n" << shown;
  uint64_t loop_begin = back->JumpTarget();
  uint64_t loop_end = back->address;
  bool reads = false;
  bool leaves = back->IsConditionalJump();
  for (const Instruction &i : *listing) {
    if (i.address < loop_begin || i.address > loop_end) continue;
    reads = reads || i.ReadsMemory();
    bool outward = i.JumpTarget() < loop_begin || i.JumpTarget() > loop_end;
    leaves = leaves || (i.IsConditionalJump() && outward);
  }
  EXPECT_TRUE(reads) << "the loop does not read its index\n" << shown;
  EXPECT_TRUE(leaves) << "the loop has no way out\n" << shown;
}

}  // namespace
}  // namespace vok::test
