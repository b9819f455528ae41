// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// A loader of PE32+ EFI driver images as a platform's SMM dispatcher loads
// them: it reads and checks the headers, maps the sections at their RVAs in
// fresh memory below 4 GiB, applies the base relocations for the actual base
// and protects each page as its section asks. Also reads the lld-link map that
// the build writes beside an image, for the addresses of its symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vok::sim {

inline constexpr uint16_t kPeMachineX64 = 0x8664;
inline constexpr uint16_t kPeMagicPe32Plus = 0x20B;
inline constexpr uint16_t kPeSubsystemEfiBootServiceDriver = 11;

// Section characteristics.
inline constexpr uint32_t kPeSectionCode = 0x00000020;
inline constexpr uint32_t kPeSectionExecute = 0x20000000;
inline constexpr uint32_t kPeSectionRead = 0x40000000;
inline constexpr uint32_t kPeSectionWrite = 0x80000000;

struct PeDataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeSection {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
  // The bytes the section takes in memory.
  uint32_t MappedSize() const { return virtual_size != 0 ? virtual_size : raw_size; }
};

// The fields of a PE32+ file that the loader and the image checks use.
struct PeHeaders {
  uint32_t pe_offset = 0;  // of the "PE\0\0" signature
  uint16_t machine = 0;
  uint16_t file_characteristics = 0;
  uint16_t magic = 0;
  uint32_t entry_rva = 0;
  uint64_t image_base = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint16_t subsystem = 0;
  PeDataDirectory imports;           // directory 1
  PeDataDirectory base_relocations;  // directory 5
  PeDataDirectory tls;               // directory 9
  std::vector<PeSection> sections;

  // The section that holds an RVA, or null.
  const PeSection *SectionAt(uint32_t rva) const;
  const PeSection *SectionNamed(const std::string &name) const;
};

// Reads the headers. Refuses, with the reason in *error, a file that is not a
// PE32+ image, is truncated, or has a section outside the image.
std::optional<PeHeaders> ParsePeHeaders(std::span<const uint8_t> file, std::string *error);

// Refuses an image that an SMM dispatcher does not run: another machine or
// subsystem, imports (nothing is linked at load), an entry point outside code,
// or relocations stripped.
bool CheckEfiDriverImage(const PeHeaders &headers, std::string *error);

// The RVAs that the base relocations patch, each with the 64-bit value the
// file holds there. Refuses relocation blocks outside the image and any type
// other than DIR64 (and the ABSOLUTE padding).
std::optional<std::vector<std::pair<uint32_t, uint64_t>>> ReadDir64Relocations(std::span<const uint8_t> file,
                                                                               const PeHeaders &headers,
                                                                               std::string *error);

// One image mapped for one load. Its memory is its own: each load starts from
// the file's bytes, so module globals start at zero.
class MappedImage {
 public:
  // Checks and maps the image; null with the reason in *error.
  static std::unique_ptr<MappedImage> Load(std::span<const uint8_t> file, std::string *error);
  ~MappedImage();
  MappedImage(const MappedImage &) = delete;
  MappedImage &operator=(const MappedImage &) = delete;

  uintptr_t Base() const { return base_; }
  size_t Size() const { return size_; }
  uintptr_t Entry() const { return base_ + headers_.entry_rva; }
  const PeHeaders &Headers() const { return headers_; }

 private:
  MappedImage() = default;
  PeHeaders headers_;
  uintptr_t base_ = 0;
  size_t size_ = 0;
};

// The symbols of an lld-link /MAP file, public and static, by name: RVA.
std::map<std::string, uint32_t> ParseLinkerMap(const std::string &text);

}  // namespace vok::sim
