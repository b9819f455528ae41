// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Low memory: the configuration table and the SMBIOS tables and entry points
// placed below 4 GiB, each next to a page that faults.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "PlatformInternal.h"
#include "SimPlatform.h"

extern "C" {
#include <Guid/SmBios.h>
#include <IndustryStandard/SmBios.h>
}

namespace vok::sim {
namespace internal {
namespace {

// SMRAM and SMBIOS below 4 GiB, where a 32-bit table address can reach them.
constexpr uintptr_t kLowHint = 0x40000000;

}  // namespace

// Rounds up with integer division, so `to` may be any value but zero: with a page of 4096, 1
// becomes 4096, 4096 stays as it is and 0 stays 0.
size_t RoundUp(size_t value, size_t to) {
  return (value + to - 1) / to * to;
}

void *MapLow(size_t bytes, int prot) {
  // kLowHint is only a wish, as there is no MAP_FIXED. MAP_32BIT is the flag that keeps the
  // mapping low when the hinted range is already taken, as it is from the second call on.
  void *address =
      mmap(reinterpret_cast<void *>(kLowHint), bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (address == MAP_FAILED) {
    throw std::runtime_error("cannot map memory below 4 GiB");
  }
  return address;
}

}  // namespace internal

using internal::kPage;
using internal::MapLow;
using internal::RoundUp;

// Returns the base of the whole mapping, while the address for the caller's bytes comes back
// through data_start; the two can differ. The mapping goes into low_mappings_ so that
// ProtectSmbiosTables can find it later.
void *SimPlatform::LowPages(size_t bytes_before_guard, uint8_t **data_start) {
  // 100 bytes need one data page and one guard page, 8192 bytes in all. Zero bytes need no data
  // page, so the guard is the entire mapping.
  size_t data_pages = RoundUp(bytes_before_guard, kPage);
  size_t total = data_pages + kPage;
  // This layout catches reads before the first byte. The rest of the last data page stays
  // readable, so a read slightly past the end goes unnoticed here.
  if (guard_before_tables) {
    // The faulting page comes first and the bytes start right after it.
    auto *base = static_cast<uint8_t *>(MapLow(total, PROT_READ | PROT_WRITE));
    mprotect(base, kPage, PROT_NONE);
    low_mappings_.emplace_back(base, total);
    *data_start = base + kPage;
    return base;
  }
  auto *base = static_cast<uint8_t *>(MapLow(total, PROT_READ | PROT_WRITE));
  // The bytes end exactly where the guard begins: 100 bytes start at base + 3996, and byte 100 is
  // the first of the faulting page. The start is therefore not aligned in general.
  mprotect(base + data_pages, kPage, PROT_NONE);
  low_mappings_.emplace_back(base, total);
  *data_start = base + data_pages - bytes_before_guard;
  return base;
}

// max_size sets both the size the entry point claims and the memory reserved for it. A larger
// value than the table leaves zero bytes after it, since anonymous pages start zeroed; a smaller
// one cuts the table short.
void SimPlatform::PlaceSmbios3(const std::vector<uint8_t> &table, std::optional<uint32_t> max_size) {
  uint32_t size = max_size.value_or(static_cast<uint32_t>(table.size()));
  uint8_t *start;
  LowPages(size, &start);
  // An empty table has no data pointer to copy from.
  if (!table.empty()) std::memcpy(start, table.data(), std::min<size_t>(size, table.size()));
  last_table_ = {start, size};

  uint8_t *entry;
  // The entry point gets a guard page of its own, so reading beyond the structure faults just as
  // reading beyond the table does.
  LowPages(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT), &entry);
  SMBIOS_TABLE_3_0_ENTRY_POINT ep{};
  std::memcpy(ep.AnchorString, "_SM3_", 5);
  ep.EntryPointLength = sizeof(ep);
  ep.MajorVersion = 3;
  ep.MinorVersion = 2;
  ep.EntryPointRevision = 1;
  ep.TableMaximumSize = size;
  ep.TableAddress = reinterpret_cast<uintptr_t>(start);
  // The checksum field is still zero from ep{}, so the sum covers the other bytes. Storing its
  // negation makes all bytes add up to 0 modulo 256: a sum of 0x3A stores 0xC6. Fields must be set
  // before this point.
  uint8_t sum = 0;
  auto *raw = reinterpret_cast<uint8_t *>(&ep);
  for (size_t i = 0; i < sizeof(ep); i++) sum = static_cast<uint8_t>(sum + raw[i]);
  ep.EntryPointStructureChecksum = static_cast<uint8_t>(-sum);
  std::memcpy(entry, &ep, sizeof(ep));
  AddConfigurationEntry(gEfiSmbios3TableGuid, entry);
}

void SimPlatform::PlaceSmbios2(const std::vector<uint8_t> &table, std::optional<uint16_t> table_length) {
  uint16_t length = table_length.value_or(static_cast<uint16_t>(table.size()));
  uint8_t *start;
  LowPages(length, &start);
  if (!table.empty()) std::memcpy(start, table.data(), std::min<size_t>(length, table.size()));
  last_table_ = {start, length};

  uint8_t *entry;
  LowPages(sizeof(SMBIOS_TABLE_ENTRY_POINT), &entry);
  SMBIOS_TABLE_ENTRY_POINT ep{};
  std::memcpy(ep.AnchorString, "_SM_", 4);
  ep.EntryPointLength = 0x1F;
  ep.MajorVersion = 2;
  ep.MinorVersion = 8;
  std::memcpy(ep.IntermediateAnchorString, "_DMI_", 5);
  ep.TableLength = length;
  // The narrowing loses nothing because MapLow places the table below 4 GiB.
  ep.TableAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start));
  ep.SmbiosBcdRevision = 0x28;
  auto *raw = reinterpret_cast<uint8_t *>(&ep);
  uint8_t sum = 0;
  // The intermediate checksum covers the bytes from the _DMI_ anchor at 0x10 onwards. It must be
  // stored before the second sum, which runs over the whole structure and includes it.
  for (size_t i = 0x10; i < sizeof(ep); i++) sum = static_cast<uint8_t>(sum + raw[i]);
  ep.IntermediateChecksum = static_cast<uint8_t>(-sum);
  sum = 0;
  for (size_t i = 0; i < sizeof(ep); i++) sum = static_cast<uint8_t>(sum + raw[i]);
  ep.EntryPointStructureChecksum = static_cast<uint8_t>(-sum);
  std::memcpy(entry, &ep, sizeof(ep));
  AddConfigurationEntry(gEfiSmbiosTableGuid, entry);
}

// Takes away access to whole mappings, tables and entry points alike, without unmapping them. The
// configuration entries still point there, so a later access through them faults.
void SimPlatform::ProtectSmbiosTables() {
  for (auto &[address, size] : low_mappings_) {
    mprotect(address, size, PROT_NONE);
  }
}

void SimPlatform::AddConfigurationEntry(const EFI_GUID &guid, void *table) {
  configuration_.push_back({guid, table});
  // push_back may move the vector's storage, so the pointer in the system table has to be
  // refreshed after each change.
  RebuildConfigurationTable();
}

void SimPlatform::RemoveConfigurationEntries(const EFI_GUID &guid) {
  std::erase_if(configuration_, [&](const EFI_CONFIGURATION_TABLE &e) { return e.VendorGuid == guid; });
  RebuildConfigurationTable();
}

// The system table borrows the vector's storage and owns nothing. With no entries, it gets a count
// of zero and a null pointer.
void SimPlatform::RebuildConfigurationTable() {
  system_table_.NumberOfTableEntries = configuration_.size();
  system_table_.ConfigurationTable = configuration_.empty() ? nullptr : configuration_.data();
}

}  // namespace vok::sim
