// vok_callgrind: the work whose instructions scripts/callgrind counts. Run
// under `valgrind --tool=callgrind --collect-atstart=no`, each region is
// collected alone and dumped under its own name:
//   empty                  nothing: the cost of a region itself
//   handler                one GetCpuSnmpVariableData call (AddString does nothing)
//   handler-floor          its floor: six stores and two AddString calls
//   startup-sample         one load of the driver on the bundled sample
//   walk-sample            FillSnmpVariableData alone on the bundled sample
//   walk-sample-byte-loop  the byte-loop floor over the same bytes
//   debug-disabled         one DebugPrint whose level is disabled
//   debug-reported         one DebugPrint that is packed and reported
// Each region runs once untimed before it is counted. Start-up and the walk
// use the lean SMM services of the benchmarks, so the counts hold the driver
// and as little of the simulation as possible.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "BenchSupport.h"
#include "Host/SmbiosBuilder.h"

extern "C" {
#include "Include/Library/DebugLib.h"
#include "Include/Protocol/VokCpuStateInfoSmm.h"
}

namespace {

using vok::bench::LeanServices;

// Runs the work once, then once more counted and dumped as `name`.
void Region(const char *name, const std::function<void()> &work) {
  work();
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  work();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(name);
}

bool Loaded(vok::sim::CallResult result) {
  return result.returned && result.status == EFI_SUCCESS;
}

}  // namespace

int main() {
  vok::sim::SimPlatform platform;
  platform.Cmos().bytes[0xC0] = 1;  // DEBUG_ERROR only
  platform.PlaceSmbios3(vok::sim::SampleTwoSocketServerTable());
  platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, vok::bench::NoOpDataExtract());
  platform.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, vok::bench::CountingStatusCode());
  vok::sim::HostLinkedDriver driver;
  // Loaded once on the simulated services, which publish the protocol.
  if (!Loaded(platform.Load(driver))) {
    std::fprintf(stderr, "the sample did not load\n");
    return 1;
  }
  LeanServices lean(platform);

  auto *protocol = static_cast<EFI_VOK_CPU_STATE_INFO_SMM_PROTOCOL *>(
      platform.FindSmmProtocol(gEfiVokCpuStateInfoSmmProtocolGuid));
  UINT8 record[256] = {};
  record[1] = 1;
  UINT16 size = 0;
  Region("empty", [] {});
  Region("handler", [&] { protocol->GetCpuSnmpVariableData(protocol, record, &size); });
  CPU_STATE_RECORD *records = vok::bench::LoadedRecords(driver);
  CHAR8 empty[] = "";
  Region("handler-floor",
         [&] { vok::bench::HandlerFloorBody(records, vok::bench::NoOpDataExtract(), record, &size, empty); });

  bool ok = true;
  Region("startup-sample", [&] {
    lean.Reset();
    ok = ok && Loaded(platform.Load(driver));
  });

  // The processor table of the last load stays where it is; the walk's name
  // copies go after it.
  records = vok::bench::LoadedRecords(driver);
  Region("walk-sample", [&] {
    std::memset(records, 0, sizeof(CPU_STATE_RECORD) * VOK_CPU_STATE_RECORD_COUNT);
    ok = ok && FillSnmpVariableData() == EFI_SUCCESS;
  });
  const uint8_t *table = platform.LastTable().first;
  size_t table_size = platform.LastTable().second;
  size_t end = 0;
  size_t structures = 0;
  Region("walk-sample-byte-loop",
         [&] { structures = vok::bench::ByteLoopWalk(table, table_size, true, &end); });
  ok = ok && end == table_size && structures > 0;

  GetDebugPrintErrorLevel();
  Region("debug-disabled", [] { DebugPrint(DEBUG_INFO, "%a: disabled message %d\n", "Bench", 1); });
  uint64_t before = vok::bench::StatusCodeReports();
  Region("debug-reported", [] {
    DebugPrint(DEBUG_ERROR, "%a: Get System Configuration table returns %r", "FillSnmpVariableData",
               EFI_NOT_FOUND);
  });
  std::printf("handler size %u, runs %s, debug reports %llu\n", size, ok ? "ok" : "FAILED",
              static_cast<unsigned long long>(vok::bench::StatusCodeReports() - before));
  return ok && size == 59 ? 0 : 1;
}
