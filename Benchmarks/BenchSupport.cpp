// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "BenchSupport.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Host/DriverForms/DriverForms.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"

extern "C" {
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
}

namespace vok::bench {
namespace {

// Leaves the size it is given untouched, so a handler run against this protocol ends with the size
// at 59, which the counted runs check.
EFI_STATUS EFIAPI NoOpAddString(EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *, UINTN, UINTN, UINTN, UINT16 *, CHAR8 *,
                                UINT8 *) {
  return EFI_SUCCESS;
}

// The first two members stay null, so this object only suits code that uses AddString alone.
EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL g_no_op_data_extract = {nullptr, nullptr, NoOpAddString};

// Never reset: a caller reads it before and after its work and uses the difference.
uint64_t g_status_code_reports = 0;

EFI_STATUS EFIAPI CountReport(const EFI_SMM_STATUS_CODE_PROTOCOL *, EFI_STATUS_CODE_TYPE,
                              EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID *, EFI_STATUS_CODE_DATA *) {
  g_status_code_reports++;
  return EFI_SUCCESS;
}

EFI_SMM_STATUS_CODE_PROTOCOL g_counting_status_code = {CountReport};

// The SMST callbacks have no context argument, so they find their object here. It is null unless a
// LeanServices is alive.
LeanServices *g_lean = nullptr;

// Must be a power of two, because Allocate rounds with a bit mask.
constexpr size_t kPoolAlignment = 16;

}  // namespace

EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *NoOpDataExtract() {
  return &g_no_op_data_extract;
}
EFI_SMM_STATUS_CODE_PROTOCOL *CountingStatusCode() {
  return &g_counting_status_code;
}
uint64_t StatusCodeReports() {
  return g_status_code_reports;
}

// --- The conforming floor ----------------------------------------------------------

ConformingFloorState g_conforming_floor;

// Kept out of line so that a measurement includes a real call, as it does for the driver's
// handler.
__attribute__((noinline)) EFI_STATUS EFIAPI ConformingFloorHandler(EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *This,
                                                                   UINT8 *Buffer, UINT16 *Size) {
  (void)This;
  // Must come before the read of Buffer[1] below.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 n = Buffer[1];
  // Processor numbers start at 1: with a count of 2, 1 and 2 select records 0 and 1, while 0 and 3
  // are refused. Refusing 0 also keeps n - 1 from going below zero. The default count of 0 refuses
  // every number, so the null pointers of an unfilled state are never reached.
  if (n == 0 || n > g_conforming_floor.count) return EFI_INVALID_PARAMETER;
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  const CPU_STATE_RECORD *r = &g_conforming_floor.records[n - 1];
  // The six values lie back to back from offset 35, and the last ends at 55 + 4 = 59, the size set
  // below. The offsets are odd, so memcpy is used rather than a store through a UINT32 pointer.
  // The size must be set before the AddString calls, which receive it.
  std::memcpy(Buffer + 35, &r->Type197Byte8, 4);
  std::memcpy(Buffer + 39, &r->CurrentSpeed, 4);
  std::memcpy(Buffer + 43, &r->Stepping, 4);
  std::memcpy(Buffer + 47, &r->FixedValue, 4);
  std::memcpy(Buffer + 51, &r->ExternalClock, 4);
  std::memcpy(Buffer + 55, &r->ProcessorNumber, 4);
  *Size = 59;
  CHAR8 *empty = g_conforming_floor.empty;
  CHAR8 *name = r->FamilyName != nullptr ? r->FamilyName : empty;
  EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *extract = g_conforming_floor.extract;
  extract->AddString(extract, 5, 3, 18, Size, name, Buffer);
  extract->AddString(extract, 5, 3, 19, Size, empty, Buffer);
  return EFI_SUCCESS;
}

// --- Lean services ---------------------------------------------------------------

LeanServices::LeanServices(sim::SimPlatform &platform, size_t slab_bytes) : platform_(platform) {
  // The slab has to come from the simulated allocator, so this call precedes the swap of
  // SmmAllocatePool.
  void *slab = nullptr;
  if (EFI_ERROR(platform.SmmAllocatePool(EfiRuntimeServicesData, slab_bytes, &slab))) {
    throw std::runtime_error("no SMRAM slab for the lean services");
  }
  slab_ = static_cast<uint8_t *>(slab);
  slab_bytes_ = slab_bytes;
  EFI_SMM_SYSTEM_TABLE2 *smst = platform.Smst();
  saved_ = *smst;
  smst->SmmAllocatePool = Allocate;
  smst->SmmFreePool = Free;
  smst->SmmLocateProtocol = Locate;
  smst->SmmInstallProtocolInterface = Install;
  // Remembering the previous object lets instances nest, provided they are destroyed in the
  // reverse order of construction.
  previous_ = g_lean;
  g_lean = this;
}

// Restores only the four members that were replaced, so other changes made to the SMST meanwhile
// survive. The platform must outlive this object.
LeanServices::~LeanServices() {
  EFI_SMM_SYSTEM_TABLE2 *smst = platform_.Smst();
  smst->SmmAllocatePool = saved_.SmmAllocatePool;
  smst->SmmFreePool = saved_.SmmFreePool;
  smst->SmmLocateProtocol = saved_.SmmLocateProtocol;
  smst->SmmInstallProtocolInterface = saved_.SmmInstallProtocolInterface;
  g_lean = previous_;
}

EFI_STATUS EFIAPI LeanServices::Allocate(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  LeanServices *self = g_lean;
  // Rounds up to a multiple of 16: 20 becomes 35 with the low four bits cleared, which is 32.
  // Offsets in the slab thus stay multiples of 16.
  size_t rounded = (size + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
  // used_ never exceeds slab_bytes_, so the subtraction cannot wrap.
  if (buffer == nullptr || rounded > self->slab_bytes_ - self->used_) {
    return EFI_OUT_OF_RESOURCES;
  }
  self->last_block_ = self->used_;
  *buffer = self->slab_ + self->used_;
  self->used_ += rounded;
  self->allocations_++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LeanServices::Free(VOID *buffer) {
  LeanServices *self = g_lean;
  // Only one block is remembered. With A at offset 0 (32 bytes) and B at 32, freeing B takes used_
  // back to 32, but freeing A afterwards changes nothing, and its space returns only at Reset().
  // Every free reports success either way.
  if (buffer == self->slab_ + self->last_block_) {
    self->used_ = self->last_block_;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LeanServices::Locate(EFI_GUID *guid, VOID *, VOID **interface) {
  void *found = g_lean->platform_.FindSmmProtocol(*guid);
  *interface = found;
  return found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The interface is dropped, so Locate will not find it. A caller that needs the driver's protocol
// must load the driver once before it creates the LeanServices. An existing handle is kept, and
// every new one gets the same fixed value.
EFI_STATUS EFIAPI LeanServices::Install(EFI_HANDLE *handle, EFI_GUID *, EFI_INTERFACE_TYPE, VOID *) {
  if (*handle == nullptr) {
    *handle = reinterpret_cast<EFI_HANDLE>(0x5A5A);
  }
  return EFI_SUCCESS;
}

// --- Tables ----------------------------------------------------------------------

void Place(sim::SimPlatform &platform, const BenchTable &table) {
  if (table.smbios3) {
    platform.PlaceSmbios3(table.bytes, table.placed_length);
  } else {
    // A 2.x entry point holds the length in 16 bits, so placed_length must not exceed 65535 here.
    platform.PlaceSmbios2(table.bytes, static_cast<uint16_t>(table.placed_length));
  }
}

std::vector<uint8_t> SyntheticTable(size_t bytes) {
  sim::SmbiosTableBuilder table;
  sim::Type4 cpu;
  cpu.handle = 0x0400;
  cpu.signature = 0x00050654;
  cpu.strings = {"CPU1", "Vok Silicon", "Vok Xeon-class 6132 @ 2.60GHz"};
  table.Processor(cpu);
  cpu.handle = 0x0401;
  cpu.strings[0] = "CPU2";
  table.Processor(cpu);
  // The second argument repeats a processor's handle, which ties each type-197 structure to its
  // processor.
  table.Type197(0xC500, 0x0400, 0x11, 0x01);
  table.Type197(0xC501, 0x0401, 0x12, 0x02);

  // The tail: an OEM-strings structure sized to fill the table exactly
  // (header, count byte, one string, its NUL and the closing NUL), then the
  // End-of-Table structure.
  constexpr size_t kEndOfTable = 6;
  // Four header bytes, the count byte, and the two NULs after the string.
  constexpr size_t kTailOverhead = 4 + 1 + 2;
  constexpr size_t kLargestFiller = 160;
  uint16_t handle = 0x1000;
  // The loop goes on only while more than 160 + 7 + 64 + 6 = 237 bytes are free. A structure of at
  // most 160 bytes then leaves more than 77, enough for the tail and the End-of-Table structure. A
  // longer kind of structure needs a larger kLargestFiller.
  for (unsigned n = 0; table.Size() + kLargestFiller + kTailOverhead + 64 + kEndOfTable < bytes; n++) {
    std::string id = std::to_string(n);
    switch (n % 3) {
      case 0:  // memory device
        // The values 1 to 6 in the data are string numbers, counted from 1 in the list that
        // follows, so both must change together.
        table.Structure(17, handle++, {0x00, 0x10, 0xFE, 0xFF, 0x48, 0x00, 0x40, 0x00, 0x00, 0x40, 0x09, 0x00,
                                       1,    2,    0x1A, 0x80, 0x20, 0x6A, 0x0A, 3,    4,    5,    6},
                        {"DIMM_" + id, "NODE " + std::to_string(n % 8), "Vok Memory", "SN" + id + "4D2C",
                         "Asset-" + id, "VKM64G4DR-3200-" + id});
        break;
      case 1:  // system slot
        table.Structure(
            9, handle++,
            {1, 0xB6, 0x0D, 0x03, 0x04, static_cast<uint8_t>(n), 0x00, 0x04, 0x01, 0x00, 0x00, 0x17, 0x00},
            {"PCIe Slot " + id});
        break;
      default:  // port connector
        table.Structure(8, handle++, {1, 0x00, 2, 0x12, 0x10}, {"J" + id, "USB " + id});
        break;
    }
  }
  // This wraps when the table is already too long, but the test below throws before the value is
  // used. That test also leaves room for at least one character in the tail string.
  size_t remaining = bytes - table.Size() - kEndOfTable;
  if (bytes < table.Size() + kEndOfTable + kTailOverhead + 1) {
    throw std::runtime_error("synthetic table too small");
  }
  // With 100 bytes remaining the string has 93 characters: 4 + 1 + 93 + 2 = 100.
  table.Structure(11, handle++, {1}, {std::string(remaining - kTailOverhead, 'x')});
  table.EndOfTable();
  if (table.Size() != bytes) {
    throw std::runtime_error("synthetic table has the wrong size");
  }
  return table.Bytes();
}

namespace {

BenchTable Describe(std::string name, std::vector<uint8_t> bytes, bool smbios3, uint32_t placed_length) {
  BenchTable table;
  table.name = std::move(name);
  table.bytes = std::move(bytes);
  table.smbios3 = smbios3;
  table.placed_length = placed_length;
  // The bytes as placed: a 3.0 region holds exactly TableMaximumSize bytes.
  std::vector<uint8_t> placed(table.bytes);
  // Pads with zeros or cuts to the placed length. This works on a copy, so table.bytes keeps its
  // own size.
  placed.resize(placed_length, 0);
  table.structures = ByteLoopWalk(placed.data(), placed.size(), smbios3, &table.walked_bytes);
  return table;
}

}  // namespace

// The registered collector benchmarks keep pointers to the elements, so the caller must leave the
// returned vector alive and unchanged until they have run.
std::vector<BenchTable> BenchTables(const std::string &samples_dir) {
  std::vector<BenchTable> tables;
  std::vector<uint8_t> sample = sim::SampleTwoSocketServerTable();
  // Taken before the call below, since the order in which arguments are evaluated is unspecified
  // and the move could empty the vector first.
  uint32_t sample_size = static_cast<uint32_t>(sample.size());
  tables.push_back(Describe("sample", std::move(sample), true, sample_size));

  std::error_code error;
  // The error_code overload returns false for an absent folder instead of throwing.
  if (std::filesystem::is_directory(samples_dir, error)) {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(samples_dir, error)) {
      if (entry.path().extension() == ".bin") files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting keeps the order of the benchmarks stable between
    // runs.
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
      sim::SmbiosReadResult read = sim::ReadSmbiosPath(file.string());
      if (!read) {
        std::fprintf(stderr, "skipping %s\n", read.error.c_str());
        continue;
      }
      const sim::SmbiosInput &input = *read.input;
      tables.push_back(Describe(file.stem().string(), input.table,
                                input.kind == sim::EntryPointKind::kSmbios3, input.table_length));
    }
  }

  for (size_t kib : {4, 64, 1024}) {
    std::vector<uint8_t> bytes = SyntheticTable(kib * 1024);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    std::string name = kib < 1024 ? "synthetic-" + std::to_string(kib) + "KiB" : "synthetic-1MiB";
    tables.push_back(Describe(name, std::move(bytes), true, size));
  }
  return tables;
}

// --- Floors ----------------------------------------------------------------------

size_t ByteLoopWalk(const uint8_t *table, size_t size, bool stop_at_end_of_table, size_t *end) {
  size_t offset = 0;
  size_t count = 0;
  while (offset < size) {
    // The first test guarantees a whole header, so the Length byte is read only when it lies
    // inside the table.
    if (size - offset < 4 || table[offset + 1] > size - offset) break;
    size_t cursor = offset + table[offset + 1];
    // The string set ends at the first NUL that follows a NUL: the closing
    // NUL of the last string, or the second of two when there is none.
    for (;;) {
      while (cursor < size && table[cursor] != 0) cursor++;
      // There is no room for a second NUL, so the structure is unfinished: it is not counted, and
      // *end points at its start.
      if (cursor + 1 >= size) {
        *end = offset;
        return count;
      }
      // For a structure at 0 with Length 4 and the string "AB", the cursor moves from 4 to the NUL
      // at 6, finds the second at 7, and the next structure starts at 8.
      if (table[cursor + 1] == 0) break;
      cursor++;
    }
    count++;
    // Read before offset moves on to the next structure.
    uint8_t type = table[offset];
    offset = cursor + 2;
    if (stop_at_end_of_table && type == 127) break;
  }
  *end = offset;
  return count;
}

size_t MemchrPass(const uint8_t *table, size_t size, uint8_t needle) {
  size_t count = 0;
  const uint8_t *cursor = table;
  const uint8_t *limit = table + size;
  while (cursor < limit) {
    // Each hit ends one memchr call and starts another, so a frequent needle would measure call
    // overhead instead of bandwidth.
    const void *hit = std::memchr(cursor, needle, static_cast<size_t>(limit - cursor));
    if (hit == nullptr) break;
    count++;
    cursor = static_cast<const uint8_t *>(hit) + 1;
  }
  return count;
}

uint8_t RarestByte(const std::vector<uint8_t> &bytes, size_t size) {
  std::array<size_t, 256> counts{};
  for (size_t i = 0; i < size && i < bytes.size(); i++) counts[bytes[i]]++;
  // A value that does not occur at all has count 0 and wins; among equals the lowest value is
  // returned.
  return static_cast<uint8_t>(std::min_element(counts.begin(), counts.end()) - counts.begin());
}

CPU_STATE_RECORD *LoadedRecords(sim::DriverForm &driver) {
  // The symbol is the address of the driver's pointer variable, so one dereference gives the
  // table. The variable is filled by a load; fetch it again after another one.
  return *static_cast<CPU_STATE_RECORD **>(driver.Symbol("mCpuStateRecords"));
}

std::vector<std::string> BenchForms() {
  return sim::AvailableDriverForms();
}

std::unique_ptr<sim::DriverForm> MakeForm(const std::string &name) {
  std::string error;
  std::unique_ptr<sim::DriverForm> driver = sim::MakeDriverForm(name, &error);
  // The factory explains a null result through error, which becomes the exception's text, so
  // callers never receive null.
  if (driver == nullptr) throw std::runtime_error(error);
  return driver;
}

namespace {

template <typename F>
F FunctionOf(sim::DriverForm &driver, const char *name, F linked) {
  if (driver.Name() == "host") return linked;
  void *address = driver.Symbol(name);
  if (address == nullptr) throw std::runtime_error(std::string("the image has no symbol ") + name);
  F function;
  static_assert(sizeof(function) == sizeof(address));
  // Copies the bits because static_cast cannot turn an object pointer into a function pointer.
  // Nothing checks the image's function against F: only the name is matched, so the aliases must
  // follow the driver's signatures.
  std::memcpy(&function, &address, sizeof(function));
  return function;
}

}  // namespace

// For the host form the compiler does check the linked function against the alias, here and in the
// two functions below.
FillFunction FillOf(sim::DriverForm &driver) {
  return FunctionOf<FillFunction>(driver, "FillSnmpVariableData", FillSnmpVariableData);
}
DebugPrintFunction DebugPrintOf(sim::DriverForm &driver) {
  return FunctionOf<DebugPrintFunction>(driver, "DebugPrint", DebugPrint);
}
LevelFunction LevelOf(sim::DriverForm &driver) {
  return FunctionOf<LevelFunction>(driver, "GetDebugPrintErrorLevel", GetDebugPrintErrorLevel);
}

}  // namespace vok::bench
