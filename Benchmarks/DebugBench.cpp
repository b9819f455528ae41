// Debug messages: one whose level the CMOS selector leaves disabled, as
// DebugPrint sees it and as a caller that tests the level first issues it,
// against a floor of one test; and one that is packed and reported through
// the SMM status-code protocol (which here only counts).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "BenchSupport.h"
#include "Host/SmbiosBuilder.h"

extern "C" {
#include "Include/Library/DebugLib.h"
}

namespace vok::bench {
namespace {

constexpr uint8_t kSelectorError = 1;  // DEBUG_ERROR only
constexpr uint8_t kCmosSelectorIndex = 0xC0;

// A loaded driver whose CMOS selects DEBUG_ERROR, with the counting
// status-code protocol installed.
struct DebugPlatform {
  sim::SimPlatform platform;
  sim::HostLinkedDriver driver;

  DebugPlatform() {
    platform.Cmos().bytes[kCmosSelectorIndex] = kSelectorError;
    platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, NoOpDataExtract());
    platform.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, CountingStatusCode());
    sim::CallResult load = platform.Load(driver);
    if (!load.returned || load.status != EFI_SUCCESS) throw std::runtime_error("the sample did not load");
    // The first test selects the level (reads the CMOS); keep that out of the loop.
    benchmark::DoNotOptimize(GetDebugPrintErrorLevel());
  }
};

void DisabledInDebugPrint(benchmark::State &state) {
  DebugPlatform debug;
  for (auto _ : state) {
    DebugPrint(DEBUG_INFO, "%a: disabled message %d\n", "Bench", 1);
  }
}

void DisabledCallerTest(benchmark::State &state) {
  DebugPlatform debug;
  for (auto _ : state) {
    if ((GetDebugPrintErrorLevel() & DEBUG_INFO) != 0) {
      DebugPrint(DEBUG_INFO, "%a: disabled message %d\n", "Bench", 1);
    }
  }
}

// One test of a level the compiler cannot see, and the call it spares.
void DisabledFloor(benchmark::State &state) {
  volatile UINT32 level = DEBUG_ERROR;
  for (auto _ : state) {
    if ((level & DEBUG_INFO) != 0) {
      DebugPrint(DEBUG_INFO, "%a: disabled message %d\n", "Bench", 1);
    }
  }
}

// The collector's own message: a string and a status packed, 146-byte record.
void Reported(benchmark::State &state) {
  DebugPlatform debug;
  LeanServices lean(debug.platform);
  uint64_t before = StatusCodeReports();
  for (auto _ : state) {
    DebugPrint(DEBUG_ERROR, "%a: Get System Configuration table returns %r", "FillSnmpVariableData",
               EFI_NOT_FOUND);
  }
  uint64_t reports = StatusCodeReports() - before;
  if (reports != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("messages were not reported (the debug library drops them)");
  }
  if (lean.Used() != 0) state.SkipWithError("a reported message left pool allocated");
}

BENCHMARK(DisabledInDebugPrint)->Name("debug/disabled/in_debugprint");
BENCHMARK(DisabledCallerTest)->Name("debug/disabled/caller_test");
BENCHMARK(DisabledFloor)->Name("debug/disabled/floor");
BENCHMARK(Reported)->Name("debug/reported");

}  // namespace
}  // namespace vok::bench
