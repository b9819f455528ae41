// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// vok_bench: the handler, the SMBIOS collector and debug messages, each next
// to its floor, for each form of the driver (the host-linked driver, and the
// PE32+ image when one was built).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Benchmarks.h"

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static const std::vector<vok::bench::BenchTable> tables =
      vok::bench::BenchTables(std::string(VOK_SHARED_DIR) + "/smbios-samples");
  std::vector<std::string> forms = vok::bench::BenchForms();
  vok::bench::RegisterHandlerBenchmarks(forms);
  vok::bench::RegisterCollectorBenchmarks(tables, forms);
  vok::bench::RegisterDebugBenchmarks(forms);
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
