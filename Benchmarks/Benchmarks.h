// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The benchmark groups, registered at run time: their names carry the form of
// the driver ("host", "image") and the table they run on.
#pragma once

#include <string>
#include <vector>

#include "BenchSupport.h"

namespace vok::bench {

void RegisterHandlerBenchmarks(const std::vector<std::string> &forms);
void RegisterCollectorBenchmarks(const std::vector<BenchTable> &tables,
                                 const std::vector<std::string> &forms);
void RegisterDebugBenchmarks(const std::vector<std::string> &forms);

}  // namespace vok::bench
