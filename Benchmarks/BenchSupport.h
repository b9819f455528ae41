// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What the benchmarks, the instruction-count run and the footprint report
// share: lean SMM services for timed loops, protocols that do nothing, the
// tables the collector is measured on, and the floors it is compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"

extern "C" {
#include <Protocol/SmmStatusCode.h>
#include <Protocol/VokDataExtractSmm.h>
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"
}

namespace vok::bench {

// A data-extract protocol whose AddString returns EFI_SUCCESS and does
// nothing else, so that a measurement of the handler holds the handler alone.
EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *NoOpDataExtract();

// A status-code protocol whose ReportStatusCode only counts its calls.
EFI_SMM_STATUS_CODE_PROTOCOL *CountingStatusCode();
uint64_t StatusCodeReports();

// Replaces the simulated SMST's pool, protocol lookup and installation with
// services cheap enough for a timed loop: pool is a bump allocator inside one
// slab of the SMRAM arena (so FreePool still finds it in SMRAM), a free of the
// last block gives it back, Reset() forgets every block; lookups find the
// platform's SMM protocols without recording the call; an installation only
// hands out a handle. The simulated services, which commit pages and record
// every call, would otherwise exhaust the arena after a few thousand loads and
// time the simulation rather than the driver. The destructor puts the
// simulated services back.
class LeanServices {
 public:
  explicit LeanServices(sim::SimPlatform &platform, size_t slab_bytes = 1u << 20);
  ~LeanServices();
  LeanServices(const LeanServices &) = delete;
  LeanServices &operator=(const LeanServices &) = delete;

  void Reset() { used_ = 0; }
  size_t Used() const { return used_; }
  uint64_t Allocations() const { return allocations_; }

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI Free(VOID *buffer);
  static EFI_STATUS EFIAPI Locate(EFI_GUID *guid, VOID *registration, VOID **interface);
  static EFI_STATUS EFIAPI Install(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                   VOID *interface);

  sim::SimPlatform &platform_;
  EFI_SMM_SYSTEM_TABLE2 saved_{};
  uint8_t *slab_ = nullptr;
  size_t slab_bytes_ = 0;
  size_t used_ = 0;
  size_t last_block_ = 0;
  uint64_t allocations_ = 0;
  LeanServices *previous_ = nullptr;
};

// A structure table the collector is measured on.
struct BenchTable {
  std::string name;            // "sample", "synthetic-64KiB", a sample file's stem
  std::vector<uint8_t> bytes;  // as the platform places them
  bool smbios3 = true;         // under a 3.0 entry point (else 2.x)
  uint32_t placed_length = 0;  // TableMaximumSize or TableLength
  // What the driver walks: up to and with the first End-of-Table structure
  // of a 3.0 table, the whole TableLength of a 2.x table.
  size_t walked_bytes = 0;
  size_t structures = 0;  // structures in the walked bytes
};

// Places the table on the platform under its entry point.
void Place(sim::SimPlatform &platform, const BenchTable &table);

// A 3.0 table of exactly `bytes` bytes: two processors and their type-197
// structures, then memory devices, slots and ports with their strings, and
// the End-of-Table structure.
std::vector<uint8_t> SyntheticTable(size_t bytes);

// The bundled sample, every readable sample in `samples_dir` (none when the
// folder is absent), and the synthetic tables of 4 KiB, 64 KiB and 1 MiB.
std::vector<BenchTable> BenchTables(const std::string &samples_dir);

// The floors of the walk.
//
// A plain byte loop that finds the structure boundaries the driver finds:
// Length bytes of formatted area, then on to the double NUL that closes the
// string set, each read bounded by the end. It stops after an End-of-Table
// structure when `stop_at_end_of_table`, and before a structure that does not
// end inside `size`. Returns the number of structures; *end gets the offset
// after the last one.
size_t ByteLoopWalk(const uint8_t *table, size_t size, bool stop_at_end_of_table, size_t *end);

// One memchr pass over the bytes: the memory-bandwidth limit of anything that
// reads every byte. Counts the bytes equal to `needle` (pick a rare one).
size_t MemchrPass(const uint8_t *table, size_t size, uint8_t needle);

// The byte value that occurs least often in the bytes.
uint8_t RarestByte(const std::vector<uint8_t> &bytes, size_t size);

// The floor of the handler: the six values of a record stored at their
// offsets, the size set, and the two AddString calls through the protocol
// pointer. Inline, so that a benchmark loop or a counted region holds it
// without a call of its own.
inline void HandlerFloorBody(const CPU_STATE_RECORD *r, EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *extract,
                             UINT8 *record, UINT16 *size, CHAR8 *empty) {
  std::memcpy(record + 35, &r->Type197Byte8, 4);
  std::memcpy(record + 39, &r->CurrentSpeed, 4);
  std::memcpy(record + 43, &r->Stepping, 4);
  std::memcpy(record + 47, &r->FixedValue, 4);
  std::memcpy(record + 51, &r->ExternalClock, 4);
  std::memcpy(record + 55, &r->ProcessorNumber, 4);
  *size = 59;
  extract->AddString(extract, 5, 3, 18, size, r->FamilyName, record);
  extract->AddString(extract, 5, 3, 19, size, empty, record);
}

// The conforming floor of the handler: what every handler that meets the
// protocol's contract must do and nothing else. The four argument checks in
// their order, the record selection, the six stores and the size, the
// substitution of the empty string for a null name, and the two AddString
// calls made directly through the protocol pointer, read once. It has the
// handler's signature and is called the way the protocol's member is, through
// a pointer; its state plays the part of the driver's globals.
struct ConformingFloorState {
  const CPU_STATE_RECORD *records = nullptr;
  UINT8 count = 0;
  EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *extract = nullptr;
  CHAR8 *empty = nullptr;
};
extern ConformingFloorState g_conforming_floor;
EFI_STATUS EFIAPI ConformingFloorHandler(EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *This, UINT8 *Buffer,
                                         UINT16 *Size);

// The driver's processor table after a load.
CPU_STATE_RECORD *LoadedRecords(sim::DriverForm &driver);

// The forms of the driver the benchmarks run: "host", and "image" when the
// PE32+ image was built.
std::vector<std::string> BenchForms();
std::unique_ptr<sim::DriverForm> MakeForm(const std::string &name);

// The driver's own functions in a form: the linked ones for the host form,
// the image's (by the linker map) for the image, once it has been loaded.
using FillFunction = EFI_STATUS(EFIAPI *)(VOID);
using DebugPrintFunction = VOID(EFIAPI *)(UINTN, CONST CHAR8 *, ...);
using LevelFunction = UINT32(EFIAPI *)(VOID);
FillFunction FillOf(sim::DriverForm &driver);
DebugPrintFunction DebugPrintOf(sim::DriverForm &driver);
LevelFunction LevelOf(sim::DriverForm &driver);

}  // namespace vok::bench
