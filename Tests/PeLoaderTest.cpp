// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated platform's PE32+ loader: what it refuses, how it maps and
// relocates the image, and how it runs the image's own instructions (port
// I/O, faults, the dead loop).
#include <algorithm>
#include <sys/mman.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <functional>
#include <sstream>

#include "FirmwareImage.h"
#include "Host/DriverForms/DriverForms.h"
#include "Host/DriverForms/ImageDriver.h"
#include "Host/DriverForms/PeLoader.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

namespace vok::test {
namespace {

std::string ToHex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

class PeLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOK_REQUIRE_FIRMWARE_IMAGE(file_);
    std::string error;
    auto headers = sim::ParsePeHeaders(file_, &error);
    ASSERT_TRUE(headers.has_value()) << error;
    headers_ = *headers;
  }

  // Offsets in the file of the headers' fields.
  size_t Coff() const { return headers_.pe_offset + 4; }
  size_t Optional() const { return Coff() + 20; }
  size_t SectionHeader(size_t index) const {
    uint16_t optional_size;
    std::memcpy(&optional_size, file_.data() + Coff() + 16, 2);
    return Optional() + optional_size + 40 * index;
  }
  template <typename T>
  static void Put(std::vector<uint8_t> &bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
  }

  // The protection of an address, as "r-x" from the process's own map.
  static std::string Protection(uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, rights;
      fields >> range >> rights;
      uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      if (address >= start && address < end) return rights.substr(0, 3);
    }
    return "unmapped";
  }

  std::vector<uint8_t> file_;
  sim::PeHeaders headers_;
};

TEST_F(PeLoaderTest, RefusesWhatAnSmmDispatcherDoesNotLoad) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> mutate;
    std::string message;
  };
  const sim::PeSection &first = headers_.sections.front();
  const sim::PeSection &last = headers_.sections.back();
  const size_t last_header = SectionHeader(headers_.sections.size() - 1);
  const uint32_t data_rva = headers_.SectionNamed(".data")->virtual_address;
  const uint32_t reloc_offset =
      headers_.SectionAt(headers_.base_relocations.rva)->raw_offset +
      (headers_.base_relocations.rva - headers_.SectionAt(headers_.base_relocations.rva)->virtual_address);
  const Case cases[] = {
      {"no MZ header", [](auto &f) { f[0] = 'X'; }, "not a PE image: no MZ header"},
      {"no PE signature", [&](auto &f) { f[headers_.pe_offset] = 'X'; }, "not a PE image: no PE signature"},
      {"PE32 magic", [&](auto &f) { Put<uint16_t>(f, Optional(), 0x10B); },
       "not a PE32+ image: optional-header magic 0x10B"},
      {"another machine", [&](auto &f) { Put<uint16_t>(f, Coff(), 0x14C); }, "machine 0x14C is not x86-64"},
      {"an EFI application", [&](auto &f) { Put<uint16_t>(f, Optional() + 68, 10); },
       "subsystem 10 (EFI application) is not an EFI boot-service driver"},
      {"a runtime driver", [&](auto &f) { Put<uint16_t>(f, Optional() + 68, 12); },
       "subsystem 12 (EFI runtime driver)"},
      {"imports",
       [&](auto &f) {
         Put<uint32_t>(f, Optional() + 112 + 8, first.virtual_address);
         Put<uint32_t>(f, Optional() + 112 + 12, 40);
       },
       "the image has imports"},
      {"relocations stripped",
       [&](auto &f) { Put<uint16_t>(f, Coff() + 18, headers_.file_characteristics | 1); },
       "relocations stripped"},
      {"cut inside the headers", [](auto &f) { f.resize(0x100); }, "truncated"},
      // Inside the bytes the loader reads: a small section's raw size is padded to the file alignment.
      {"cut inside the last section",
       [&](auto &f) { f.resize(last.raw_offset + std::min(last.raw_size, last.MappedSize()) / 2); },
       "truncated: section " + last.name},
      {"a section beyond SizeOfImage",
       [&](auto &f) { Put<uint32_t>(f, last_header + 12, headers_.size_of_image); },
       "section " + last.name + " outside the image"},
      {"a section over the headers", [&](auto &f) { Put<uint32_t>(f, SectionHeader(0) + 12, 0); },
       "section " + first.name + " outside the image"},
      {"entry point in data", [&](auto &f) { Put<uint32_t>(f, Optional() + 16, data_rva); },
       "is not in an executable section"},
      {"a HIGHLOW relocation",
       [&](auto &f) {
         uint16_t entry;
         std::memcpy(&entry, f.data() + reloc_offset + 8, 2);
         Put<uint16_t>(f, reloc_offset + 8, static_cast<uint16_t>((entry & 0x0FFF) | 0x3000));
       },
       "base relocation of type 3"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> mutated = file_;
    c.mutate(mutated);
    std::string error;
    EXPECT_EQ(sim::MappedImage::Load(mutated, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(PeLoaderTest, MapsBelow4GiBRelocatedAndProtectedPerSection) {
  std::string error;
  auto image = sim::MappedImage::Load(file_, &error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_EQ(image->Base() % 4096, 0u);
  EXPECT_LE(image->Base() + image->Size(), uint64_t{1} << 32);
  EXPECT_GE(image->Size(), headers_.size_of_image);

  auto relocations = sim::ReadDir64Relocations(file_, headers_, &error);
  ASSERT_TRUE(relocations.has_value()) << error;
  for (const auto &[rva, value] : *relocations) {
    uint64_t patched;
    std::memcpy(&patched, reinterpret_cast<const void *>(image->Base() + rva), 8);
    EXPECT_EQ(patched, value - headers_.image_base + image->Base()) << "at RVA " << rva;
  }

  EXPECT_EQ(Protection(image->Base()), "r--") << "headers";
  EXPECT_EQ(Protection(image->Base() + headers_.SectionNamed(".text")->virtual_address), "r-x");
  EXPECT_EQ(Protection(image->Base() + headers_.SectionNamed(".rdata")->virtual_address), "r--");
  EXPECT_EQ(Protection(image->Base() + headers_.SectionNamed(".data")->virtual_address), "rw-");

  uintptr_t base = image->Base();
  image.reset();
  EXPECT_EQ(Protection(base), "unmapped");
}

class ImageFormTest : public PeLoaderTest {
 protected:
  void SetUp() override {
    PeLoaderTest::SetUp();
    if (IsSkipped()) return;
    std::string error;
    driver_ = sim::ImageDriver::Open(FirmwareImagePath(), &error);
    ASSERT_NE(driver_, nullptr) << error;
    ASSERT_TRUE(driver_->HasSymbols()) << "no linker map beside the image";
  }

  sim::SimPlatform platform_;
  std::unique_ptr<sim::ImageDriver> driver_;
};

TEST_F(ImageFormTest, IsAvailableByNameWhenTheImageWasBuilt) {
  auto forms = sim::AvailableDriverForms();
  EXPECT_NE(std::find(forms.begin(), forms.end(), "image"), forms.end());
  std::string error;
  auto form = sim::MakeDriverForm("image", &error);
  ASSERT_NE(form, nullptr) << error;
  EXPECT_EQ(form->Name(), "image");
}

TEST_F(ImageFormTest, EveryLoadStartsFromAFreshImage) {
  std::string error;
  ASSERT_NE(driver_->Prepare(&error), nullptr) << error;
  auto [base, size] = driver_->ImageRange();
  auto *count = static_cast<uint8_t *>(driver_->Symbol("mCpuStateRecordCount"));
  ASSERT_NE(count, nullptr);
  EXPECT_GE(reinterpret_cast<uintptr_t>(count), base);
  EXPECT_LT(reinterpret_cast<uintptr_t>(count), base + size);
  *count = 7;
  ASSERT_NE(driver_->Prepare(&error), nullptr) << error;
  EXPECT_EQ(*static_cast<uint8_t *>(driver_->Symbol("mCpuStateRecordCount")), 0);
}

// A fault of the image ends the call with the image offset and the function.
TEST_F(ImageFormTest, AFaultInTheImageIsReportedWithItsOffset) {
  std::string error;
  EFI_IMAGE_ENTRY_POINT entry = driver_->Prepare(&error);
  ASSERT_NE(entry, nullptr) << error;
  auto *bad_table = reinterpret_cast<EFI_SYSTEM_TABLE *>(0x10);
  sim::CallResult result = platform_.Guarded([&] { return entry(platform_.ImageHandle(), bad_table); });
  EXPECT_FALSE(result.returned);
  EXPECT_EQ(result.stop.rfind("fault in image at +0x", 0), 0u) << result.stop;
  EXPECT_NE(result.stop.find("(_ModuleEntryPoint+0x"), std::string::npos) << result.stop;
  EXPECT_NE(result.stop.find("SIGSEGV at address 0x"), std::string::npos) << result.stop;

  // The platform goes on: the same image loads normally afterwards.
  platform_.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  result = platform_.Load(*driver_);
  EXPECT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_SUCCESS);
}

TEST_F(ImageFormTest, TheImagesDeadLoopEndsTheCall) {
  std::string error;
  ASSERT_NE(driver_->Prepare(&error), nullptr) << error;
  auto dead_loop = reinterpret_cast<EFI_STATUS(EFIAPI *)()>(driver_->Symbol("CpuDeadLoop"));
  ASSERT_NE(dead_loop, nullptr);
  for (int i = 0; i < 3; i++) {
    sim::CallResult result = platform_.Guarded([&] { return dead_loop(); });
    EXPECT_FALSE(result.returned);
    EXPECT_EQ(result.stop, "CpuDeadLoop");
  }
}

// The image's in/out instructions reach the simulated CMOS device.
TEST_F(ImageFormTest, PortInstructionsReachTheSimulatedCmos) {
  std::string error;
  ASSERT_NE(driver_->Prepare(&error), nullptr) << error;
  auto read = reinterpret_cast<UINT8(EFIAPI *)(UINTN)>(driver_->Symbol("IoRead8"));
  auto write = reinterpret_cast<UINT8(EFIAPI *)(UINTN, UINT8)>(driver_->Symbol("IoWrite8"));
  if (read == nullptr || write == nullptr) GTEST_SKIP() << "the image has no IoRead8/IoWrite8 of its own";
  platform_.Cmos().bytes[0xC0] = 0x5A;
  UINT8 value = 0;
  sim::CallResult result = platform_.Guarded([&] {
    write(0x72, 0xC0);
    value = read(0x73);
    write(0x80, 0x12);
    return EFI_SUCCESS;
  });
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(value, 0x5A);
  const std::vector<sim::PortAccess> expected = {{true, 0x72, 0xC0}, {false, 0x73, 0x5A}};
  EXPECT_EQ(platform_.Cmos().trace, expected);
  ASSERT_EQ(platform_.OtherPorts().size(), 1u);
  EXPECT_EQ(platform_.OtherPorts()[0], (sim::PortAccess{true, 0x80, 0x12}));
}

// The image with other code at the start of its entry point.
std::unique_ptr<sim::ImageDriver> WithEntryCode(const std::vector<uint8_t> &file,
                                                const sim::PeHeaders &headers,
                                                const std::vector<uint8_t> &code,
                                                std::map<std::string, uint32_t> symbols) {
  std::vector<uint8_t> patched = file;
  const sim::PeSection *text = headers.SectionAt(headers.entry_rva);
  std::copy(code.begin(), code.end(),
            patched.begin() + text->raw_offset + (headers.entry_rva - text->virtual_address));
  return sim::ImageDriver::FromBytes(std::move(patched), std::move(symbols));
}

// Port instructions with an immediate port are emulated as well; wider ones are
// faults of the image.
TEST_F(ImageFormTest, OnlyByteWidePortInstructionsAreEmulated) {
  std::map<std::string, uint32_t> symbols = {{"_ModuleEntryPoint", headers_.entry_rva}};
  const std::vector<uint8_t> immediate = {
      0xB0, 0x5A,              // mov al, 0x5A
      0xE6, 0x80,              // out 0x80, al
      0xE4, 0x73,              // in al, 0x73
      0x48, 0x0F, 0xB6, 0xC0,  // movzx rax, al
      0xC3,                    // ret
  };
  platform_.Cmos().index = 0xC0;
  platform_.Cmos().bytes[0xC0] = 0x33;
  auto driver = WithEntryCode(file_, headers_, immediate, symbols);
  sim::CallResult result = platform_.Load(*driver);
  ASSERT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, 0x33u);
  ASSERT_EQ(platform_.OtherPorts().size(), 1u);
  EXPECT_EQ(platform_.OtherPorts()[0], (sim::PortAccess{true, 0x80, 0x5A}));
  const std::vector<sim::PortAccess> cmos = {{false, 0x73, 0x33}};
  EXPECT_EQ(platform_.Cmos().trace, cmos);

  const std::vector<uint8_t> word = {0x66, 0xED, 0xC3};  // in ax, dx
  driver = WithEntryCode(file_, headers_, word, symbols);
  result = platform_.Load(*driver);
  EXPECT_FALSE(result.returned);
  EXPECT_EQ(result.stop, "fault in image at +" + ToHex(headers_.entry_rva) +
                             " (_ModuleEntryPoint+0x0): SIGSEGV (general protection)");
}

// Any fault while a guarded call into the image runs is the image's, wherever
// the instruction pointer is: the call ends with the faulting address and the
// innermost return address into the image (its offset and function), and the
// process goes on.
TEST_F(ImageFormTest, AFaultOutsideTheImageDuringItsCallIsTheImages) {
  uint32_t entry = headers_.entry_rva;
  std::map<std::string, uint32_t> symbols = {{"_ModuleEntryPoint", entry}};
  auto at = [&](uint32_t offset) {
    return ToHex(entry + offset) + " (_ModuleEntryPoint+" + ToHex(offset) + ")";
  };
  // LocateProtocol of the boot services, with the GUID pointer 0x10.
  std::vector<uint8_t> bad_guid = {
      0x48, 0x8B, 0x42, static_cast<uint8_t>(offsetof(EFI_SYSTEM_TABLE, BootServices)),  // mov rax, [rdx+..]
      0xB9, 0x10, 0x00, 0x00,
      0x00,                    // mov ecx, 0x10
      0x31, 0xD2,              // xor edx, edx
      0x45, 0x31, 0xC0,        // xor r8d, r8d
      0x48, 0x83, 0xEC, 0x28,  // sub rsp, 40
      0xFF, 0x90,              // call [rax+..]
  };
  uint32_t locate = offsetof(EFI_BOOT_SERVICES, LocateProtocol);
  for (int shift = 0; shift < 32; shift += 8) bad_guid.push_back(static_cast<uint8_t>(locate >> shift));
  uint32_t after_call = static_cast<uint32_t>(bad_guid.size());
  bad_guid.insert(bad_guid.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});  // add rsp, 40; ret
  struct Case {
    const char *name;
    std::vector<uint8_t> code;
    std::string prefix, suffix;  // of the stop
  } cases[] = {
      {"a call to address 0",
       {0x31, 0xC0, 0xFF, 0xD0, 0xC3},  // xor eax, eax; call rax; ret
       "fault outside the image at 0x0, in a call from the image returning to +" + at(4) +
           ": SIGSEGV at address 0x0",
       ""},
      {"a jump to address 0, nothing on the stack leading back",
       {0x31, 0xC0, 0xFF, 0xE0},  // xor eax, eax; jmp rax
       "fault outside the image at 0x0: SIGSEGV at address 0x0",
       ""},
      {"a platform service faulting on the pointer the image handed it", bad_guid,
       "fault outside the image at 0x",
       ", in a call from the image returning to +" + at(after_call) + ": SIGSEGV at address 0x10"},
      {"a broken stack pointer",
       {0x48, 0x31, 0xE4, 0xC3},  // xor rsp, rsp; ret
       "fault in image at +" + at(3) + ": SIGSEGV at address 0x0",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimPlatform platform;
    auto driver = WithEntryCode(file_, headers_, c.code, symbols);
    sim::CallResult result = platform.Load(*driver);
    EXPECT_FALSE(result.returned);
    EXPECT_TRUE(result.stop.starts_with(c.prefix)) << result.stop;
    EXPECT_TRUE(result.stop.ends_with(c.suffix)) << result.stop;
  }
  sim::SimPlatform platform;
  platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  sim::CallResult result = platform.Load(*driver_);
  EXPECT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_SUCCESS);
}

// A guarded call of the test program's own code, with no image mapped on its
// thread, is not the image's: its fault goes on to the handler that was there.
TEST_F(ImageFormTest, AFaultInAGuardedCallWithoutAnImageIsNotCaught) {
  std::string error;
  ASSERT_NE(driver_->Prepare(&error), nullptr) << error;  // the handlers are installed
  driver_.reset();
  EXPECT_DEATH(
      {
        platform_.Guarded([] {
          volatile int *nowhere = reinterpret_cast<volatile int *>(16);
          *nowhere = 1;
          return EFI_SUCCESS;
        });
      },
      "");
}

// A shorter processor-time budget for one test.
class CpuBudget {
 public:
  explicit CpuBudget(std::chrono::milliseconds budget) : saved_(sim::ImageDriver::CpuBudget()) {
    sim::ImageDriver::SetCpuBudget(budget);
  }
  ~CpuBudget() { sim::ImageDriver::SetCpuBudget(saved_); }

 private:
  std::chrono::nanoseconds saved_;
};

// A call into an image that never returns ends once it has taken its
// processor time budget, with or without the linker map: a loop of its own at
// the entry point, and the dead loop of a start-up that cannot go on (the
// first pool allocation, the SMRAM range list, fails), whose name only the map
// gives. The process goes on: the image loads normally afterwards.
TEST_F(ImageFormTest, ACallThatNeverReturnsEndsAfterItsProcessorTimeBudget) {
  CpuBudget budget(std::chrono::milliseconds(200));
  const std::string kBudget = "no return within the processor-time budget of 200 ms: in image at +";
  std::string error;
  const std::vector<uint8_t> spin = {0xEB, 0xFE};  // jmp to itself
  std::string entry = ToHex(headers_.entry_rva);
  struct Case {
    const char *name;
    std::function<std::unique_ptr<sim::ImageDriver>()> make;
    uint64_t fail_allocation;
    std::string stop;  // a prefix of it when it ends in "..."
  } cases[] = {
      {"a loop at the entry, the map naming the entry",
       [&] {
         return WithEntryCode(file_, headers_, spin, {{"_ModuleEntryPoint", headers_.entry_rva}});
       },
       0, kBudget + entry + " (_ModuleEntryPoint+0x0)"},
      {"a loop at the entry, no map", [&] { return WithEntryCode(file_, headers_, spin, {}); }, 0,
       kBudget + entry},
      {"the dead loop, no map", [&] { return sim::ImageDriver::FromBytes(file_, {}); }, 1, kBudget + "..."},
      {"the dead loop, the map", [&] { return sim::ImageDriver::Open(FirmwareImagePath(), &error); }, 1,
       "CpuDeadLoop"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimPlatform platform;
    platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    if (c.fail_allocation != 0) platform.FailAllocation(c.fail_allocation);
    std::unique_ptr<sim::ImageDriver> driver = c.make();
    ASSERT_NE(driver, nullptr) << error;
    sim::CallResult result = platform.Load(*driver);
    EXPECT_FALSE(result.returned);
    if (c.stop.ends_with("...")) {
      // Somewhere in CpuDeadLoop, which the image itself cannot name.
      std::string prefix = c.stop.substr(0, c.stop.size() - 3);
      ASSERT_EQ(result.stop.rfind(prefix, 0), 0u) << result.stop;
      uint32_t at = static_cast<uint32_t>(std::strtoul(result.stop.c_str() + prefix.size(), nullptr, 16));
      EXPECT_EQ(driver_->SymbolAt(at).rfind("CpuDeadLoop+", 0), 0u) << result.stop;
      EXPECT_EQ(result.stop.find('('), std::string::npos) << result.stop;
    } else {
      EXPECT_EQ(result.stop, c.stop);
    }
  }
  sim::SimPlatform platform;
  platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
  sim::CallResult result = platform.Load(*driver_);
  EXPECT_TRUE(result.returned) << result.stop;
  EXPECT_EQ(result.status, EFI_SUCCESS);
}

TEST_F(ImageFormTest, ALoadOfARefusedImageSaysWhy) {
  std::vector<uint8_t> other_machine = file_;
  Put<uint16_t>(other_machine, Coff(), 0xAA64);
  auto driver = sim::ImageDriver::FromBytes(other_machine, {});
  sim::CallResult result = platform_.Load(*driver);
  EXPECT_FALSE(result.returned);
  EXPECT_EQ(result.stop, "cannot load image: machine 0xAA64 is not x86-64 (0x8664)");
  EXPECT_EQ(driver->ImageRange().second, 0u);
}

// With an image mapped, a fault of the test program itself still goes to the
// handler that was there before (the sanitizer's, or the default one).
TEST_F(ImageFormTest, FaultsOutsideTheImageAreNotCaught) {
  std::string error;
  ASSERT_NE(driver_->Prepare(&error), nullptr) << error;
  EXPECT_DEATH(
      {
        volatile int *nowhere = reinterpret_cast<volatile int *>(16);
        *nowhere = 1;
      },
      "");
}

}  // namespace
}  // namespace vok::test
