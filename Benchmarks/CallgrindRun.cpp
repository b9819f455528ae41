// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// vok_callgrind: the work whose instructions scripts/callgrind counts. Run
// under `valgrind --tool=callgrind --collect-atstart=no`, each region is
// collected alone and dumped under its own name, for each form of the driver
// ("host"; "image" when the PE32+ image was built):
//   empty                    nothing: the cost of a region itself
//   handler/FORM             one GetCpuSnmpVariableData call (AddString does nothing)
//   handler/floor            its naive floor: six stores and two AddString calls
//   handler/conforming_floor the conforming floor: checks, selection, null-name
//                            substitution, two direct AddString calls
//   startup-sample/host      one load of the driver on the bundled sample
//   walk-sample/FORM         FillSnmpVariableData alone on the bundled sample
//   walk-sample/byte_loop    the byte-loop floor over the same bytes
//   debug-disabled/FORM      one DebugPrint whose level is disabled
//   debug-reported/FORM      one DebugPrint that is packed and reported
// Each region runs once untimed before it is counted. Start-up and the walk
// use the lean SMM services of the benchmarks, so the counts hold the driver
// and as little of the simulation as possible.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "Host/DriverForms/HostLinkedDriver.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Library/DebugLib.h>
#include <Protocol/VokCpuStateInfoSmm.h>
}

namespace {

using vok::bench::LeanServices;

// Runs the work once, then once more counted and dumped as `name`.
void Region(const std::string &name, const std::function<void()> &work) {
  work();
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  work();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(name.c_str());
}

bool Loaded(vok::sim::CallResult result) {
  return result.returned && result.status == EFI_SUCCESS;
}

// Counts the regions of one form of the driver, each named "<region>/<form>".
bool CountForm(const std::string &form) {
  vok::sim::SimPlatform platform;
  platform.Cmos().bytes[0xC0] = 1;  // DEBUG_ERROR only
  platform.PlaceSmbios3(vok::sim::SampleTwoSocketServerTable());
  platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, vok::bench::NoOpDataExtract());
  platform.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, vok::bench::CountingStatusCode());
  std::unique_ptr<vok::sim::DriverForm> driver = vok::bench::MakeForm(form);
  // Loaded once on the simulated services, which publish the protocol.
  if (!Loaded(platform.Load(*driver))) {
    std::fprintf(stderr, "the sample did not load (%s)\n", form.c_str());
    return false;
  }
  LeanServices lean(platform);
  auto name = [&](const char *region) { return std::string(region) + "/" + form; };

  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
      platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
  UINT8 record[256] = {};
  record[1] = 1;
  UINT16 size = 0;
  Region(name("handler"), [&] { protocol->GetCpuSnmpVariableData(protocol, record, &size); });
  bool ok = size == 59;

  // A start-up of the image would count the PE32+ loader as well.
  if (form == "host") {
    Region(name("startup-sample"), [&] {
      lean.Reset();
      ok = ok && Loaded(platform.Load(*driver));
    });
  }

  // The processor table of the last load stays where it is; the walk's name
  // copies go after it.
  CPU_STATE_RECORD *records = vok::bench::LoadedRecords(*driver);
  vok::bench::FillFunction fill = vok::bench::FillOf(*driver);
  Region(name("walk-sample"), [&] {
    std::memset(records, 0, sizeof(CPU_STATE_RECORD) * VOK_CPU_STATE_RECORD_COUNT);
    ok = ok && fill() == EFI_SUCCESS;
  });

  vok::bench::DebugPrintFunction print = vok::bench::DebugPrintOf(*driver);
  vok::bench::LevelFunction level = vok::bench::LevelOf(*driver);
  // The first level test reads the CMOS (port instructions, which the image
  // form emulates); it is not counted.
  platform.Guarded([&] { return static_cast<EFI_STATUS>(level()); });
  Region(name("debug-disabled"), [&] { print(DEBUG_INFO, "%a: disabled message %d\n", "Bench", 1); });
  uint64_t before = vok::bench::StatusCodeReports();
  Region(name("debug-reported"), [&] {
    print(DEBUG_ERROR, "%a: Get System Configuration table returns %r", "FillSnmpVariableData",
          EFI_NOT_FOUND);
  });
  ok = ok && vok::bench::StatusCodeReports() - before == 2;
  if (!ok) std::fprintf(stderr, "a counted run of the %s form failed\n", form.c_str());
  return ok;
}

// The floors, over the same record and table as the host form's regions.
bool CountFloors() {
  vok::sim::SimPlatform platform;
  platform.PlaceSmbios3(vok::sim::SampleTwoSocketServerTable());
  platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, vok::bench::NoOpDataExtract());
  vok::sim::HostLinkedDriver driver;
  if (!Loaded(platform.Load(driver))) return false;
  UINT8 record[256] = {};
  record[1] = 1;
  UINT16 size = 0;
  CPU_STATE_RECORD *records = vok::bench::LoadedRecords(driver);
  CHAR8 empty[] = "";
  Region("handler/floor",
         [&] { vok::bench::HandlerFloorBody(records, vok::bench::NoOpDataExtract(), record, &size, empty); });
  vok::bench::g_conforming_floor = {records, VOK_CPU_STATE_RECORD_COUNT, vok::bench::NoOpDataExtract(),
                                    empty};
  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
      platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
  size = 0;
  Region("handler/conforming_floor", [&] { vok::bench::ConformingFloorHandler(protocol, record, &size); });
  const uint8_t *table = platform.LastTable().first;
  size_t table_size = platform.LastTable().second;
  size_t end = 0;
  size_t structures = 0;
  Region("walk-sample/byte_loop",
         [&] { structures = vok::bench::ByteLoopWalk(table, table_size, true, &end); });
  return size == 59 && end == table_size && structures > 0;
}

}  // namespace

int main() {
  Region("empty", [] {});
  bool ok = CountFloors();
  for (const std::string &form : vok::bench::BenchForms()) {
    ok = CountForm(form) && ok;
  }
  return ok ? 0 : 1;
}
