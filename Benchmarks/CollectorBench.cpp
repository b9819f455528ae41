// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The SMBIOS collector on each table: a full start-up of the host-linked
// driver, the walk alone in each form of the driver (FillSnmpVariableData
// called directly once a load has set up the service pointers), and the two
// floors over the same placed bytes: a plain byte loop that finds the same
// structure boundaries and one memchr pass. (A start-up of the image would
// time the PE32+ loader as well, so only the host-linked driver's is timed.)
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>

#include "Benchmarks.h"

namespace vok::bench {
namespace {

// Bytes per nanosecond over the walked bytes.
void CountBytes(benchmark::State &state, const BenchTable &table) {
  double bytes = static_cast<double>(table.walked_bytes) * static_cast<double>(state.iterations());
  state.counters["B/ns"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(table.walked_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A platform with the table placed and the do-nothing data-extract protocol.
struct PlacedTable {
  sim::SimPlatform platform;
  std::unique_ptr<sim::DriverForm> driver;

  explicit PlacedTable(const BenchTable &table, const std::string &form = "host") : driver(MakeForm(form)) {
    Place(platform, table);
    platform.InstallSmmProtocol(gEfiVokDataExtractSmmProtocolGuid, NoOpDataExtract());
  }
  void LoadOrThrow() {
    sim::CallResult load = platform.Load(*driver);
    if (!load.returned || load.status != EFI_SUCCESS) throw std::runtime_error("the table did not load");
  }
};

void Startup(benchmark::State &state, const BenchTable *table) {
  PlacedTable placed(*table);
  LeanServices lean(placed.platform);
  placed.LoadOrThrow();
  for (auto _ : state) {
    lean.Reset();
    sim::CallResult load = placed.platform.Load(*placed.driver);
    benchmark::DoNotOptimize(load.status);
  }
  CountBytes(state, *table);
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(lean.Allocations()), benchmark::Counter::kAvgIterations);
}

// The walk alone, in a form of the driver. The processor table is zeroed
// before each walk (80 bytes), and the name copies come from the lean pool,
// reset each time.
void Walk(benchmark::State &state, const BenchTable *table, const std::string &form) {
  PlacedTable placed(*table, form);
  placed.LoadOrThrow();
  CPU_STATE_RECORD *records = LoadedRecords(*placed.driver);
  FillFunction fill = FillOf(*placed.driver);
  LeanServices lean(placed.platform);
  for (auto _ : state) {
    lean.Reset();
    std::memset(records, 0, sizeof(CPU_STATE_RECORD) * VOK_CPU_STATE_RECORD_COUNT);
    benchmark::DoNotOptimize(fill());
    benchmark::ClobberMemory();
  }
  CountBytes(state, *table);
  state.counters["name_copies"] =
      benchmark::Counter(static_cast<double>(lean.Allocations()), benchmark::Counter::kAvgIterations);
}

void ByteLoopFloor(benchmark::State &state, const BenchTable *table) {
  PlacedTable placed(*table);
  const uint8_t *bytes = placed.platform.LastTable().first;
  size_t size = table->placed_length;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    size_t end = 0;
    size_t count = ByteLoopWalk(bytes, size, table->smbios3, &end);
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(end);
  }
  size_t end = 0;
  if (ByteLoopWalk(bytes, size, table->smbios3, &end) != table->structures || end != table->walked_bytes) {
    state.SkipWithError("the byte loop found other boundaries");
  }
  CountBytes(state, *table);
}

void MemchrFloor(benchmark::State &state, const BenchTable *table) {
  PlacedTable placed(*table);
  const uint8_t *bytes = placed.platform.LastTable().first;
  uint8_t needle = RarestByte(table->bytes, table->walked_bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(MemchrPass(bytes, table->walked_bytes, needle));
  }
  CountBytes(state, *table);
}

}  // namespace

void RegisterCollectorBenchmarks(const std::vector<BenchTable> &tables,
                                 const std::vector<std::string> &forms) {
  for (const BenchTable &table : tables) {
    benchmark::RegisterBenchmark(("startup/" + table.name).c_str(), Startup, &table);
    for (const std::string &form : forms) {
      benchmark::RegisterBenchmark(("walk/" + table.name + "/" + form).c_str(), Walk, &table, form);
    }
    benchmark::RegisterBenchmark(("walk/" + table.name + "/byte_loop").c_str(), ByteLoopFloor, &table);
    benchmark::RegisterBenchmark(("walk/" + table.name + "/memchr").c_str(), MemchrFloor, &table);
  }
}

}  // namespace vok::bench
