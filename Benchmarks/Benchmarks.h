// The benchmark groups that are registered at run time (their names carry
// the tables they run on).
#pragma once

#include <vector>

#include "BenchSupport.h"

namespace vok::bench {

void RegisterCollectorBenchmarks(const std::vector<BenchTable> &tables);

}  // namespace vok::bench
