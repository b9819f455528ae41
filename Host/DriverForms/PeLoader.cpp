// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "PeLoader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <iterator>
#include <sstream>
#include <utility>

namespace vok::sim {
namespace {

// Turns the bytes of a PE32+ EFI boot-service driver into a runnable mapping in this process, and
// reads symbol addresses out of a linker map. MappedImage::Load first parses the headers, then
// checks that the image is an acceptable driver, then collects its relocations, all from the file
// bytes; memory is mapped only once these have passed. It then copies headers and sections,
// patches the relocated addresses and sets the page rights last, since the copying needs writable
// pages. The later steps index the file and the mapping without further tests, relying on the
// bounds the parser has established. The loading steps report a failure as an empty result with
// the reason in *error.
constexpr size_t kPage = 4096;
// Larger than any driver; keeps a corrupt SizeOfImage from asking for gigabytes.
constexpr uint32_t kMaxSizeOfImage = 64u << 20;
// Bit of the COFF characteristics that says the linker dropped the base relocations, so the image
// cannot be moved from its preferred base.
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kOptionalHeaderFixedSize = 112;  // PE32+, up to NumberOfRvaAndSizes
constexpr size_t kSectionHeaderSize = 40;
// Padding entry that fills up a relocation block; it patches nothing.
constexpr uint16_t kRelocationAbsolute = 0;
// Entry that asks for the load delta to be added to a 64-bit address.
constexpr uint16_t kRelocationDir64 = 10;

// The longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Copies the value out with memcpy because header fields may lie at unaligned offsets. There is no
// bounds check here: the caller must already know that offset + sizeof(T) lies within bytes. The
// value is taken in the host's byte order, which matches the little-endian file on x86-64.
template <typename T>
T Read(std::span<const uint8_t> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Rounds up to a multiple of to, which must not be zero: 0x1234 with 0x1000 gives 0x2000, and
// 0x2000 stays as it is.
size_t RoundUp(size_t value, size_t to) {
  return (value + to - 1) / to * to;
}

// The text starts with a space so that it can be appended straight to the number in a message; an
// unlisted value adds nothing.
std::string SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 10:
      return " (EFI application)";
    case 11:
      return " (EFI boot-service driver)";
    case 12:
      return " (EFI runtime driver)";
    default:
      return "";
  }
}

}  // namespace

// Finds the section whose half-open range holds the RVA, or null for the headers and for gaps
// between sections. The first comparison must come first, as it keeps the unsigned subtraction
// from wrapping. The pointer refers into sections and is valid only while that vector is
// unchanged.
const PeSection *PeHeaders::SectionAt(uint32_t rva) const {
  for (const PeSection &section : sections) {
    if (rva >= section.virtual_address && rva - section.virtual_address < section.MappedSize()) {
      return &section;
    }
  }
  return nullptr;
}

// Exact match, first in table order when names repeat. Parsed names have at most 8 characters, so
// a longer name finds nothing.
const PeSection *PeHeaders::SectionNamed(const std::string &name) const {
  for (const PeSection &section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// Reads the headers in file order and checks each size before the reads that depend on it, so the
// order of the tests matters. error is written without a null test, and only on failure. A result
// that is returned guarantees that the headers and the file data of the sections lie in the file,
// and that the sections lie inside the image, behind the headers, without overlapping.
std::optional<PeHeaders> ParsePeHeaders(std::span<const uint8_t> file, std::string *error) {
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
    *error = "not a PE image: no MZ header";
    return std::nullopt;
  }
  PeHeaders h;
  h.pe_offset = Read<uint32_t>(file, 0x3C);
  // Needs room for the signature, the COFF header and the 2-byte magic. The offset is compared
  // with the file size first, since the subtraction would otherwise wrap.
  if (h.pe_offset > file.size() || file.size() - h.pe_offset < 4 + kCoffHeaderSize + 2) {
    *error = "truncated: the PE header at " + Hex(h.pe_offset) + " lies beyond the file's " +
             std::to_string(file.size()) + " bytes";
    return std::nullopt;
  }
  if (std::memcmp(file.data() + h.pe_offset, "PE\0\0", 4) != 0) {
    *error = "not a PE image: no PE signature at " + Hex(h.pe_offset);
    return std::nullopt;
  }
  size_t coff = h.pe_offset + 4;
  h.machine = Read<uint16_t>(file, coff);
  uint16_t section_count = Read<uint16_t>(file, coff + 2);
  uint16_t optional_size = Read<uint16_t>(file, coff + 16);
  h.file_characteristics = Read<uint16_t>(file, coff + 18);
  size_t optional = coff + kCoffHeaderSize;
  h.magic = Read<uint16_t>(file, optional);
  if (h.magic != kPeMagicPe32Plus) {
    *error = "not a PE32+ image: optional-header magic " + Hex(h.magic) + ", not 0x20B";
    return std::nullopt;
  }
  if (optional_size < kOptionalHeaderFixedSize) {
    *error = "not a PE32+ image: optional header of " + std::to_string(optional_size) + " bytes";
    return std::nullopt;
  }
  // The section table follows the optional header at its declared size, not at the fixed one. As
  // optional_size is at least 112, the check below also covers the fixed optional-header fields
  // read after it.
  size_t section_table = optional + optional_size;
  if (section_table + size_t{section_count} * kSectionHeaderSize > file.size()) {
    *error = "truncated: the headers end beyond the file's " + std::to_string(file.size()) + " bytes";
    return std::nullopt;
  }
  h.entry_rva = Read<uint32_t>(file, optional + 16);
  h.image_base = Read<uint64_t>(file, optional + 24);
  h.section_alignment = Read<uint32_t>(file, optional + 32);
  h.file_alignment = Read<uint32_t>(file, optional + 36);
  h.size_of_image = Read<uint32_t>(file, optional + 56);
  h.size_of_headers = Read<uint32_t>(file, optional + 60);
  h.subsystem = Read<uint16_t>(file, optional + 68);
  uint32_t directory_count = Read<uint32_t>(file, optional + 108);
  // Each directory entry takes 8 bytes after the fixed part: an optional header of 240 bytes
  // leaves 128, room for 16 entries.
  if (directory_count > (optional_size - kOptionalHeaderFixedSize) / 8) {
    *error =
        "not a PE32+ image: " + std::to_string(directory_count) + " data directories do not fit its header";
    return std::nullopt;
  }
  // A directory beyond the declared count is absent from the header, so it is returned without
  // reading the file.
  auto directory = [&](uint32_t index) {
    PeDataDirectory d;
    if (index < directory_count) {
      d.rva = Read<uint32_t>(file, optional + kOptionalHeaderFixedSize + 8 * index);
      d.size = Read<uint32_t>(file, optional + kOptionalHeaderFixedSize + 8 * index + 4);
    }
    return d;
  };
  h.imports = directory(1);
  h.base_relocations = directory(5);
  h.tls = directory(9);

  if (h.size_of_image == 0 || h.size_of_image > kMaxSizeOfImage) {
    *error = "SizeOfImage " + std::to_string(h.size_of_image) + " is not a size a driver has";
    return std::nullopt;
  }
  if (h.size_of_headers > h.size_of_image || h.size_of_headers < section_table) {
    *error =
        "SizeOfHeaders " + std::to_string(h.size_of_headers) + " does not cover the headers inside the image";
    return std::nullopt;
  }
  // Load copies size_of_headers bytes from the start of the file, so they must all be there.
  if (h.size_of_headers > file.size()) {
    *error = "truncated: the headers take " + std::to_string(h.size_of_headers) + " bytes, the file has " +
             std::to_string(file.size());
    return std::nullopt;
  }

  for (uint16_t i = 0; i < section_count; i++) {
    size_t at = section_table + size_t{i} * kSectionHeaderSize;
    PeSection s;
    const char *name = reinterpret_cast<const char *>(file.data() + at);
    // The name field is 8 bytes and has no terminator when it is full, so the length is bounded
    // here.
    s.name.assign(name, strnlen(name, 8));
    s.virtual_size = Read<uint32_t>(file, at + 8);
    s.virtual_address = Read<uint32_t>(file, at + 12);
    s.raw_size = Read<uint32_t>(file, at + 16);
    s.raw_offset = Read<uint32_t>(file, at + 20);
    s.characteristics = Read<uint32_t>(file, at + 36);
    // Summed in 64 bits: an address of 0xFFFFF000 with a size of 0x2000 would wrap to 0x1000 in 32
    // bits and pass the check.
    uint64_t end = uint64_t{s.virtual_address} + s.MappedSize();
    if (s.virtual_address < h.size_of_headers || end > h.size_of_image) {
      *error = "section " + s.name + " outside the image: RVA " + Hex(s.virtual_address) + " to " + Hex(end) +
               ", image of " + Hex(h.size_of_image) + " bytes with headers of " + Hex(h.size_of_headers);
      return std::nullopt;
    }
    // Only the part of the raw data that fits the mapped size is loaded, as raw data may be padded
    // beyond it. A section with nothing to load may have any raw offset.
    uint32_t loaded_raw = std::min(s.raw_size, s.MappedSize());
    if (loaded_raw != 0 && uint64_t{s.raw_offset} + loaded_raw > file.size()) {
      *error = "truncated: section " + s.name + " ends at file offset " +
               Hex(uint64_t{s.raw_offset} + loaded_raw) + ", the file has " + std::to_string(file.size()) +
               " bytes";
      return std::nullopt;
    }
    // Comparing with the sections accepted so far covers each pair once. The 32-bit sum cannot
    // wrap, because an accepted section ends within size_of_image.
    for (const PeSection &other : h.sections) {
      if (s.virtual_address < other.virtual_address + other.MappedSize() && other.virtual_address < end) {
        *error = "sections " + other.name + " and " + s.name + " overlap";
        return std::nullopt;
      }
    }
    h.sections.push_back(s);
  }
  return h;
}

// Refuses an image that cannot run as a driver here, with the first reason found. It expects
// headers that ParsePeHeaders accepted.
bool CheckEfiDriverImage(const PeHeaders &h, std::string *error) {
  if (h.machine != kPeMachineX64) {
    *error = "machine " + Hex(h.machine) + " is not x86-64 (0x8664)";
    return false;
  }
  if (h.subsystem != kPeSubsystemEfiBootServiceDriver) {
    *error = "subsystem " + std::to_string(h.subsystem) + SubsystemName(h.subsystem) +
             " is not an EFI boot-service driver (11)";
    return false;
  }
  if (h.imports.rva != 0 || h.imports.size != 0) {
    *error = "the image has imports (directory at RVA " + Hex(h.imports.rva) + ", " +
             std::to_string(h.imports.size) +
             " bytes): an EFI driver is linked whole, nothing is resolved at load";
    return false;
  }
  if (h.file_characteristics & kRelocsStripped) {
    *error = "relocations stripped: the image runs only at " + Hex(h.image_base);
    return false;
  }
  // An entry RVA of 0 is refused here too: it lies in the headers, which no section covers.
  const PeSection *entry = h.SectionAt(h.entry_rva);
  if (entry == nullptr || !(entry->characteristics & kPeSectionExecute)) {
    *error = "entry point RVA " + Hex(h.entry_rva) + " is not in an executable section";
    return false;
  }
  return true;
}

// Lists the RVA of each 64-bit address to patch with the value the file holds there, before the
// delta. Because the values come from the file and not from the mapping, an RVA that is listed
// twice gets the same result twice instead of the delta added twice. An empty directory gives an
// empty list, which is not an error.
std::optional<std::vector<std::pair<uint32_t, uint64_t>>> ReadDir64Relocations(std::span<const uint8_t> file,
                                                                               const PeHeaders &h,
                                                                               std::string *error) {
  std::vector<std::pair<uint32_t, uint64_t>> targets;
  const PeDataDirectory &dir = h.base_relocations;
  if (dir.size == 0) {
    return targets;
  }
  // The relocation directory is read from the file through its section.
  const PeSection *section = h.SectionAt(dir.rva);
  if (section == nullptr ||
      uint64_t{dir.rva} + dir.size >
          uint64_t{section->virtual_address} + std::min(section->raw_size, section->MappedSize())) {
    *error = "base relocations at RVA " + Hex(dir.rva) + " (" + std::to_string(dir.size) +
             " bytes) lie outside the file's sections";
    return std::nullopt;
  }
  // The whole directory lies in the section's file data (checked above and by the section bounds).
  size_t at = section->raw_offset + (dir.rva - section->virtual_address);
  size_t end = at + dir.size;
  // Gives the 8 bytes that the mapping will hold at an RVA before patching, or nothing when they
  // are not all in one section. In a section at 0x1000 of 0x100 bytes, 0x10F8 is the last RVA
  // accepted.
  auto value_at = [&](uint32_t rva) -> std::optional<uint64_t> {
    const PeSection *s = h.SectionAt(rva);
    if (s == nullptr || rva + uint64_t{8} > uint64_t{s->virtual_address} + s->MappedSize())
      return std::nullopt;
    uint32_t offset = rva - s->virtual_address;
    // Bytes beyond the file data of a section are zero in memory.
    uint8_t bytes[8] = {};
    for (uint32_t i = 0; i < 8; i++) {
      if (offset + i < std::min(s->raw_size, s->MappedSize())) bytes[i] = file[s->raw_offset + offset + i];
    }
    uint64_t value;
    std::memcpy(&value, bytes, 8);
    return value;
  };
  while (at < end) {
    if (end - at < 8) {
      *error = "base relocations: a block header is cut at its end";
      return std::nullopt;
    }
    uint32_t page = Read<uint32_t>(file, at);
    uint32_t block_size = Read<uint32_t>(file, at + 4);
    // The minimum of 8 covers the block's own header and also makes the loop advance; a size of 0
    // would never end it. Entries are 2 bytes, hence the even size.
    if (block_size < 8 || block_size > end - at || block_size % 2 != 0) {
      *error = "base relocations: block for RVA " + Hex(page) + " has size " + std::to_string(block_size);
      return std::nullopt;
    }
    for (size_t e = at + 8; e + 2 <= at + block_size; e += 2) {
      // The top 4 bits are the type, the low 12 the offset in the page: entry 0xA123 in the block
      // for 0x1000 is type 10 at RVA 0x1123.
      uint16_t entry = Read<uint16_t>(file, e);
      uint16_t type = entry >> 12;
      uint32_t rva = page + (entry & 0xFFF);
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationDir64) {
        *error = "base relocation of type " + std::to_string(type) + " at RVA " + Hex(rva) +
                 ": only DIR64 is valid";
        return std::nullopt;
      }
      std::optional<uint64_t> value = value_at(rva);
      if (!value) {
        *error = "base relocation at RVA " + Hex(rva) + " patches bytes outside the image's sections";
        return std::nullopt;
      }
      targets.emplace_back(rva, *value);
    }
    at += block_size;
  }
  return targets;
}

// Returns the image ready to run, or null with the reason in *error. The file bytes are needed
// only during the call, since what the image uses is copied into the mapping. The mapping belongs
// to the returned object and goes away with it.
std::unique_ptr<MappedImage> MappedImage::Load(std::span<const uint8_t> file, std::string *error) {
  std::optional<PeHeaders> headers = ParsePeHeaders(file, error);
  if (!headers || !CheckEfiDriverImage(*headers, error)) {
    return nullptr;
  }
  auto relocations = ReadDir64Relocations(file, *headers, error);
  if (!relocations) {
    return nullptr;
  }

  std::unique_ptr<MappedImage> image(new MappedImage());
  image->headers_ = std::move(*headers);
  const PeHeaders &h = image->headers_;
  image->size_ = RoundUp(h.size_of_image, kPage);
  // Below 4 GiB, as SMRAM is; a fresh mapping, so every load starts from zero.
  void *memory =
      mmap(nullptr, image->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (memory == MAP_FAILED) {
    *error = "cannot map " + std::to_string(image->size_) + " bytes below 4 GiB";
    return nullptr;
  }
  // Stored right after the mapping succeeds, with size_ already set, so that a failure further
  // down unmaps the memory through the destructor.
  image->base_ = reinterpret_cast<uintptr_t>(memory);
  auto *base = static_cast<uint8_t *>(memory);

  std::memcpy(base, file.data(), h.size_of_headers);
  // What a section has beyond its file data stays zero from the anonymous mapping, which is how
  // uninitialised data gets its value.
  for (const PeSection &s : h.sections) {
    std::memcpy(base + s.virtual_address, file.data() + s.raw_offset, std::min(s.raw_size, s.MappedSize()));
  }
  // Unsigned arithmetic makes a move downwards work as well. From base 0x180000000 to 0x40000000
  // the delta wraps, and adding it to 0x180001234 wraps back to 0x40001234.
  uint64_t delta = image->base_ - h.image_base;
  for (const auto &[rva, value] : *relocations) {
    // Adds to the value collected from the file and overwrites what is in memory. memcpy is used
    // because the RVA need not be a multiple of 8.
    uint64_t patched = value + delta;
    std::memcpy(base + rva, &patched, sizeof(patched));
  }

  // Each page as the section on it asks (pages no section covers stay
  // read-only); sections that share a page get the union of their rights.
  std::vector<int> protection(image->size_ / kPage, PROT_READ);
  // The section alignment is not required to be a page, so sections can meet on one: code at
  // 0x1000 to 0x1100 and writable data from 0x1100 leave page 1 readable, writable and executable.
  for (const PeSection &s : h.sections) {
    int rights = PROT_READ;
    if (s.characteristics & kPeSectionWrite) rights |= PROT_WRITE;
    if (s.characteristics & kPeSectionExecute) rights |= PROT_EXEC;
    size_t first = s.virtual_address / kPage;
    // The page of the last byte, not of the end. The subtraction cannot wrap, since a section
    // starts behind the headers and so never at 0.
    size_t last = (uint64_t{s.virtual_address} + s.MappedSize() - 1) / kPage;
    for (size_t page = first; page <= last && page < protection.size(); page++) {
      protection[page] |= rights;
    }
  }
  // One mprotect call for each run of pages with equal rights: R, RX, RX, RX, R, RW takes four
  // calls. From here on, only pages with a writable section can be written.
  for (size_t page = 0; page < protection.size();) {
    size_t run = page;
    while (run < protection.size() && protection[run] == protection[page]) run++;
    if (mprotect(base + page * kPage, (run - page) * kPage, protection[page]) != 0) {
      *error = "cannot protect the image's pages";
      return nullptr;
    }
    page = run;
  }
  return image;
}

MappedImage::~MappedImage() {
  if (base_ != 0) {
    munmap(reinterpret_cast<void *>(base_), size_);
  }
}

// Maps symbol names to RVAs from the text of a linker map. Lines of any other shape are skipped,
// so a text without symbol lines gives an empty map.
std::map<std::string, uint32_t> ParseLinkerMap(const std::string &text) {
  // Tests exactly count characters from from; a word too short for them fails.
  auto is_hex = [](const std::string &word, size_t from, size_t count) {
    if (word.size() < from + count) return false;
    return std::all_of(word.begin() + from, word.begin() + from + count,
                       [](char c) { return std::isxdigit(c); });
  };
  std::map<std::string, uint32_t> symbols;
  std::istringstream lines(text);
  std::string line;
  // Stays 0 until the base line is met, so that line has to precede the symbols for their
  // addresses to become RVAs.
  uint64_t preferred_base = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                   std::istream_iterator<std::string>()};
    // " Preferred load address is 0000000000000000"
    if (words.size() == 5 && words[0] == "Preferred" && words[3] == "is" &&
        is_hex(words[4], 0, words[4].size())) {
      preferred_base = std::stoull(words[4], nullptr, 16);
      continue;
    }
    // " 0001:00000220       _ModuleEntryPoint          0000000000001220     ImageEntry.cpp.obj"
    if (words.size() >= 3 && words[0].size() == 13 && words[0][4] == ':' && is_hex(words[0], 0, 4) &&
        is_hex(words[0], 5, 8) && words[2].size() == 16 && is_hex(words[2], 0, 16)) {
      uint64_t address = std::stoull(words[2], nullptr, 16);
      // A symbol below the base has no RVA, and the unsigned subtraction would wrap. With base
      // 0x180000000, the address 0x180001220 becomes 0x1220.
      if (address >= preferred_base) {
        // emplace keeps the first address when a name occurs again.
        symbols.emplace(words[1], static_cast<uint32_t>(address - preferred_base));
      }
    }
  }
  return symbols;
}

}  // namespace vok::sim
