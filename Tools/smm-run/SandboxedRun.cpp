// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "SandboxedRun.h"

#include <unistd.h>

#include "Host/Sandbox/Sandbox.h"
#include "ReportWire.h"

namespace vok::tool {
namespace {

// In the child: one request, one report.
std::string Serve(const std::string &bytes) {
  std::optional<RunRequest> request = DecodeRequest(bytes);
  if (!request) _exit(125);
  std::unique_ptr<sim::ImageDriver> image =
      sim::ImageDriver::FromBytes(std::move(request->image), std::move(request->symbols));
  return EncodeReport(RunPrepared(request->options, request->input, *image, request->notes));
}

sandbox::Runner &TheRunner() {
  static sandbox::Runner runner(&Serve, sandbox::LimitsFromEnvironment(), &sim::ImageDriver::ImageAt);
  return runner;
}

}  // namespace

void StartSandbox() {
  TheRunner().Start();
}

RunResult RunSandboxed(const Options &options, const sim::SmbiosInput &input, const sim::ImageDriver &image,
                       const std::vector<std::string> &image_notes) {
  RunRequest request{options, input, image.File(), image.Symbols(), image_notes};
  sandbox::Result ran = TheRunner().Call(
      EncodeRequest(request), [&](uint64_t offset) { return image.SymbolAt(static_cast<uint32_t>(offset)); });
  RunResult result;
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
