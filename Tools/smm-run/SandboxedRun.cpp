// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "SandboxedRun.h"

#include "Host/Sandbox/Sandbox.h"
#include "ReportWire.h"

namespace vok::tool {

RunResult RunSandboxed(const std::function<RunReport()> &run, const sim::ImageDriver &image) {
  RunResult result;
  sandbox::Result ran = sandbox::Run(
      [&] { return EncodeReport(run()); }, sandbox::LimitsFromEnvironment(), &sim::ImageDriver::ImageAt,
      [&](uint64_t offset) { return image.SymbolAt(static_cast<uint32_t>(offset)); });
  if (ran.finished) {
    result.report = DecodeReport(ran.payload);
    if (result.report) return result;
    ran.why = "the run's process sent a report that cannot be read";
  }
  result.image_stopped = !ran.not_started;
  result.error = image.Path() + ": " + ran.why;
  return result;
}

}  // namespace vok::tool
