// Checks of the PE32+ image itself: what an SMM dispatcher and an SMM core that
// protects images expect of an x86-64 EFI boot-service driver.
#include <filesystem>

#include "FirmwareImage.h"
#include "Host/PeLoader.h"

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

}  // namespace
}  // namespace vok::test
