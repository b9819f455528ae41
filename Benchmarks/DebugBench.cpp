// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Debug messages: one whose level the CMOS selector leaves disabled, as
// DebugPrint sees it and as a caller that tests the level first issues it,
// against a floor of one test; and one that is packed and reported through
// the SMM status-code protocol (which here only counts).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "Benchmarks.h"
#include "Host/SimPlatform/DriverForm.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

extern "C" {
#include <Library/DebugLib.h>
}

namespace vok::bench {
namespace {

constexpr uint8_t kSelectorError = 1;  // DEBUG_ERROR only
constexpr uint8_t kCmosSelectorIndex = 0xC0;

// A loaded driver whose CMOS selects DEBUG_ERROR, with the counting
// status-code protocol installed, and its debug functions.
struct DebugPlatform {
  sim::SimPlatform platform;
  std::unique_ptr<sim::DriverForm> driver;
  DebugPrintFunction print = nullptr;
  LevelFunction level = nullptr;

  explicit DebugPlatform(const std::string &form) : driver(MakeForm(form)) {
    platform.Cmos().bytes[kCmosSelectorIndex] = kSelectorError;
    platform.PlaceSmbios3(sim::SampleTwoSocketServerTable());
    platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, NoOpDataExtract());
    platform.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, CountingStatusCode());
    sim::CallResult load = platform.Load(*driver);
    if (!load.returned || load.status != EFI_SUCCESS) throw std::runtime_error("the sample did not load");
    print = DebugPrintOf(*driver);
    level = LevelOf(*driver);
    // The first test selects the level (reads the CMOS); keep that out of the loop.
    platform.Guarded([this] { return static_cast<EFI_STATUS>(level()); });
  }
};

void Disabled(benchmark::State &state, const std::string &form) {
  DebugPlatform debug(form);
  DebugPrintFunction print = debug.print;
  for (auto _ : state) {
    benchmark::DoNotOptimize(print);
    print(DEBUG_INFO, "%a: disabled message %d\n", "Bench", 1);
  }
}

void DisabledCallerTest(benchmark::State &state, const std::string &form) {
  DebugPlatform debug(form);
  DebugPrintFunction print = debug.print;
  LevelFunction level = debug.level;
  for (auto _ : state) {
    benchmark::DoNotOptimize(level);
    if ((level() & DEBUG_INFO) != 0) {
      print(DEBUG_INFO, "%a: disabled message %d\n", "Bench", 1);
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
void Reported(benchmark::State &state, const std::string &form) {
  DebugPlatform debug(form);
  DebugPrintFunction print = debug.print;
  LeanServices lean(debug.platform);
  uint64_t before = StatusCodeReports();
  for (auto _ : state) {
    benchmark::DoNotOptimize(print);
    print(DEBUG_ERROR, "%a: Get System Configuration table returns %r", "FillSnmpVariableData",
          EFI_NOT_FOUND);
  }
  uint64_t reports = StatusCodeReports() - before;
  if (reports != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("messages were not reported (the debug library drops them)");
  }
  if (lean.Used() != 0) state.SkipWithError("a reported message left pool allocated");
}

}  // namespace

void RegisterDebugBenchmarks(const std::vector<std::string> &forms) {
  for (const std::string &form : forms) {
    benchmark::RegisterBenchmark(("debug/" + form + "/disabled").c_str(), Disabled, form);
    benchmark::RegisterBenchmark(("debug/" + form + "/disabled_caller_test").c_str(), DisabledCallerTest,
                                 form);
    benchmark::RegisterBenchmark(("debug/" + form + "/reported").c_str(), Reported, form);
  }
  benchmark::RegisterBenchmark("debug/floor/disabled", DisabledFloor);
}

}  // namespace vok::bench
