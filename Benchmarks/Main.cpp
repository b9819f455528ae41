// vok_bench: the handler, the SMBIOS collector and debug messages, each next
// to its floor. The handler and debug groups register themselves; the
// collector's are registered here for each table.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Benchmarks.h"

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static const std::vector<vok::bench::BenchTable> tables =
      vok::bench::BenchTables(std::string(VOK_SHARED_DIR) + "/smbios-samples");
  vok::bench::RegisterCollectorBenchmarks(tables);
  for (const auto &table : tables) {
    benchmark::AddCustomContext("table " + table.name,
                                std::to_string(table.walked_bytes) + " bytes walked, " +
                                    std::to_string(table.structures) + " structures, " +
                                    (table.smbios3 ? "3.0" : "2.x") + " entry point");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
