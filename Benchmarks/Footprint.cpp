// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// vok_footprint: what the driver costs in SMRAM and in the firmware volume.
//
//   vok_footprint [IMAGE.efi]
//
// Pool: for each table (the bundled sample, the real samples, the synthetic
// ones), the SMM pool the driver holds after a successful load on the
// simulated platform's own pool, each block accounted for (descriptor list,
// processor table, name copies; anything else is reported as unaccounted),
// and the peak during start-up. Two more start-ups on the sample show the
// peak when a debug message is delivered: without the data-extract protocol,
// and without any SMBIOS table (a failed load, which gives the descriptor
// list back).
//
// Image: the PE32+ file's size, SizeOfImage, alignments and sections, checked
// against the goals (file <= 8 KiB, SizeOfImage <= 20 KiB, code and data in
// separate page-aligned sections, no section both writable and executable).
// The image defaults to the one the build was configured with.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Host/DriverForms/HostLinkedDriver.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Guid/SmBios.h>
}

namespace {

using vok::bench::BenchTable;

// Each pair counts blocks and the bytes they hold. Measure puts a live block in exactly one of the
// descriptor, table, name and other classes, so the four block counts add up to live_blocks and
// the four byte counts to live_bytes. The last two fields cover the whole start-up, not just what
// is still held at its end.
struct PoolFigures {
  bool loaded = false;
  EFI_STATUS status = 0;
  size_t live_blocks = 0, live_bytes = 0;
  size_t descriptor_blocks = 0, descriptor_bytes = 0;
  size_t table_blocks = 0, table_bytes = 0;
  size_t name_blocks = 0, name_bytes = 0;
  size_t other_blocks = 0, other_bytes = 0;
  size_t named_records = 0;
  size_t peak = 0;
  size_t allocations = 0;
};

// The load happens in here, so the caller must have placed its tables and installed its protocols
// on the platform first. The driver is local to the call; the result holds plain numbers and no
// pointers into it.
PoolFigures Measure(vok::sim::SimPlatform &platform) {
  vok::sim::HostLinkedDriver driver;
  PoolFigures f;
  vok::sim::CallResult load = platform.Load(driver);
  f.loaded = load.returned;
  f.status = load.status;
  f.peak = platform.PeakPoolBytes();
  f.allocations = platform.AllocationCalls();
  // Symbol gives the address of the driver's variable, so one dereference yields the list pointer
  // it holds after the load.
  void *descriptors = *static_cast<void **>(driver.Symbol("mSmramDescriptors"));
  CPU_STATE_RECORD *records = vok::bench::LoadedRecords(driver);
  for (const vok::sim::PoolBlock &block : platform.LivePoolBlocks()) {
    f.live_blocks++;
    f.live_bytes += block.size;
    bool name = false;
    // With no processor table the loop body is skipped, and so is the counting loop further down.
    for (int i = 0; records != nullptr && i < VOK_CPU_STATE_RECORD_COUNT; i++) {
      if (records[i].FamilyName == block.address) name = true;
    }
    // The first match wins, which keeps a block from being counted twice.
    if (block.address == descriptors) {
      f.descriptor_blocks++, f.descriptor_bytes += block.size;
    } else if (block.address == records) {
      f.table_blocks++, f.table_bytes += block.size;
    } else if (name) {
      f.name_blocks++, f.name_bytes += block.size;
    } else {
      f.other_blocks++, f.other_bytes += block.size;
    }
  }
  // Counted from the records rather than from the blocks, so that PoolGoal has two independent
  // numbers to compare. Two records sharing one copy would give 2 named records but 1 name block,
  // and the goal would be missed.
  for (int i = 0; records != nullptr && i < VOK_CPU_STATE_RECORD_COUNT; i++) {
    if (records[i].FamilyName != nullptr) f.named_records++;
  }
  return f;
}

void PrintPool(const std::string &name, const PoolFigures &f) {
  std::printf(
      "%-48s %-9s %2zu blocks %5zu B | descriptors %zu/%zu B, table %zu/%zu B, names %zu/%zu B "
      "(%zu named records), unaccounted %zu/%zu B | peak %zu B, %zu allocations\n",
      name.c_str(), !f.loaded ? "no-return" : vok::sim::StatusName(f.status).c_str(), f.live_blocks,
      f.live_bytes, f.descriptor_blocks, f.descriptor_bytes, f.table_blocks, f.table_bytes, f.name_blocks,
      f.name_bytes, f.named_records, f.other_blocks, f.other_bytes, f.peak, f.allocations);
}

// The peak and the allocation count are reported but not judged. A start-up that leaves no
// processor table has table_blocks 0 and fails here.
bool PoolGoal(const PoolFigures &f) {
  // Nothing beyond the descriptor list, the 80-byte table and one copy for
  // each record whose family has a name.
  return f.other_blocks == 0 && f.table_blocks == 1 && f.table_bytes == 80 && f.descriptor_blocks == 1 &&
         f.name_blocks == f.named_records;
}

// Little-endian read that gives 0 when the four bytes do not all lie in the file, so header
// offsets taken from a truncated file need no check of their own. The top byte is widened to
// unsigned before the shift, since a value of 0x80 or more shifted by 24 does not fit a signed
// int.
uint32_t Read32(const std::vector<uint8_t> &b, size_t at) {
  return at + 4 <= b.size()
             ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24
             : 0;
}
uint16_t Read16(const std::vector<uint8_t> &b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// Bits of a PE section header's Characteristics field, which ReportImage reads at offset 36 of
// each header.
constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnUninitializedData = 0x00000080;
constexpr uint32_t kScnDiscardable = 0x02000000;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;
constexpr size_t kPage = 4096;

// Prints the image's figures; returns whether every goal is met.
bool ReportImage(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::printf("image: %s not found (build the firmware image first)\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The DOS header holds the PE signature's file offset at 0x3C.
  uint32_t pe = Read32(b, 0x3C);
  // 0x00004550 is "PE" and two NULs. The optional header's magic follows the 4-byte signature and
  // the 20-byte COFF header, hence 24: with the signature at 0x80 it is read at 0x98, and 0x20B
  // there means PE32+.
  if (b.size() < 0x40 || Read32(b, pe) != 0x00004550 || Read16(b, pe + 24) != 0x20B) {
    std::printf("image: %s is not a PE32+ file\n", path.c_str());
    return false;
  }
  size_t coff = pe + 4;
  uint16_t sections = Read16(b, coff + 2);
  uint16_t optional_size = Read16(b, coff + 16);
  size_t optional = coff + 20;
  uint32_t section_alignment = Read32(b, optional + 32);
  uint32_t file_alignment = Read32(b, optional + 36);
  uint32_t size_of_image = Read32(b, optional + 56);
  uint32_t size_of_headers = Read32(b, optional + 60);
  uint16_t subsystem = Read16(b, optional + 68);
  std::printf("image: %s\n", path.c_str());
  std::printf(
      "  file %zu B, SizeOfImage %u B, SizeOfHeaders %u B, SectionAlignment 0x%X, FileAlignment 0x%X, "
      "subsystem %u, %u sections\n",
      b.size(), size_of_image, size_of_headers, section_alignment, file_alignment, subsystem, sections);
  // The alignment goal covers both the header's SectionAlignment and each section's own RVA,
  // tested in the loop; a single miss clears it for good.
  bool aligned = section_alignment % kPage == 0;
  bool separate = true;
  bool has_code = false, has_data = false;
  // The section table starts right after the optional header, whose length is taken from the COFF
  // header because it is not fixed.
  size_t table = optional + optional_size;
  for (uint16_t i = 0; i < sections; i++) {
    size_t s = table + i * 40u;
    // A name that fills all 8 bytes has no NUL in the file; the ninth byte ends it for printf.
    char name[9] = {};
    for (int k = 0; k < 8 && s + k < b.size(); k++) name[k] = static_cast<char>(b[s + k]);
    uint32_t virtual_size = Read32(b, s + 8);
    uint32_t rva = Read32(b, s + 12);
    uint32_t raw_size = Read32(b, s + 16);
    uint32_t flags = Read32(b, s + 36);
    // Either flag makes a section code, and code takes precedence over data. Flags 0x60000020 give
    // readable, executable code; 0xE0000020 adds write access and so clears the separation goal.
    bool code = (flags & (kScnCode | kScnExecute)) != 0;
    bool data = (flags & (kScnInitializedData | kScnUninitializedData)) != 0 && !code;
    bool writable = (flags & kScnWrite) != 0;
    has_code = has_code || code;
    has_data = has_data || (data && writable);
    if (code && writable) separate = false;
    if (rva % kPage != 0) aligned = false;
    std::printf("  %-8s RVA 0x%05X VirtualSize %6u B RawSize %6u B  %c%c%c%s%s\n", name, rva, virtual_size,
                raw_size, (flags & kScnRead) ? 'r' : '-', writable ? 'w' : '-',
                (flags & kScnExecute) ? 'x' : '-',
                code   ? " code"
                : data ? " data"
                       : "",
                (flags & kScnDiscardable) ? " discardable" : "");
  }
  bool file_ok = b.size() <= 8 * 1024;
  bool image_ok = size_of_image <= 20 * 1024;
  // The difference is taken in signed arithmetic so that a file under the limit shows a negative
  // margin: 7680 B prints as -512 B.
  std::printf("  goal file <= 8192 B: %s (%zu B, %+ld B)\n", file_ok ? "met" : "MISSED", b.size(),
              static_cast<long>(b.size()) - 8192);
  std::printf("  goal SizeOfImage <= 20480 B: %s (%u B, %+ld B)\n", image_ok ? "met" : "MISSED",
              size_of_image, static_cast<long>(size_of_image) - 20480);
  // An image in which no section counts as code misses the separation goal too.
  std::printf("  goal page-aligned sections: %s; separate code and data (no writable code): %s\n",
              aligned ? "met" : "MISSED", separate && has_code ? "met" : "MISSED");
  return file_ok && image_ok && aligned && separate && has_code;
}

}  // namespace

// The exit status is 0 whether or not the goals are met; the outcome is in the printed text alone.
int main(int argc, char **argv) {
  std::string image = argc > 1 ? argv[1] : VOK_FIRMWARE_IMAGE;
  bool all_met = true;

  std::printf("SMM pool held after a successful load (simulated pool; bytes as requested):\n");
  std::vector<BenchTable> tables = vok::bench::BenchTables(std::string(VOK_SHARED_DIR) + "/smbios-samples");
  for (const BenchTable &table : tables) {
    // A fresh platform for each table keeps one load's blocks and peak out of the next one's
    // figures.
    vok::sim::SimPlatform platform;
    vok::bench::Place(platform, table);
    platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, vok::bench::NoOpDataExtract());
    PoolFigures f = Measure(platform);
    PrintPool(table.name, f);
    bool met = f.loaded && f.status == EFI_SUCCESS && PoolGoal(f);
    if (!met) std::printf("  goal MISSED for %s\n", table.name.c_str());
    // A miss does not end the loop, so the remaining tables are still measured and printed.
    all_met = all_met && met;
  }

  // These two start-ups are printed for their peaks and leave all_met alone; PoolGoal would reject
  // the second, which keeps no table.
  std::printf("\nStart-ups that deliver a debug message (CMOS selector 1, status-code protocol present):\n");
  {
    vok::sim::SimPlatform platform;
    platform.Cmos().bytes[0xC0] = 1;
    platform.PlaceSmbios3(vok::sim::SampleTwoSocketServerTable());
    platform.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, vok::bench::CountingStatusCode());
    PrintPool("sample, no data-extract protocol", Measure(platform));
  }
  {
    // No table is placed on this platform, which is what makes the load fail.
    vok::sim::SimPlatform platform;
    platform.Cmos().bytes[0xC0] = 1;
    platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, vok::bench::NoOpDataExtract());
    platform.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, vok::bench::CountingStatusCode());
    PrintPool("no SMBIOS table (failed load)", Measure(platform));
  }

  std::printf("\n");
  if (image.empty()) {
    std::printf("image: none configured (VOK_FIRMWARE_IMAGE is empty); pass a path\n");
    all_met = false;
  } else {
    // ReportImage stands on the left of && so that it runs and prints even when a pool goal was
    // already missed.
    all_met = ReportImage(image) && all_met;
  }
  std::printf("\nfootprint goals: %s\n", all_met ? "all met" : "not all met");
  return 0;
}
