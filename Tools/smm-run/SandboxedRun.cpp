// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "SandboxedRun.h"

#include <unistd.h>

#include <deque>
#include <memory>

#include "Host/Sandbox/Sandbox.h"
#include "ReportWire.h"

namespace vok::tool {
namespace {

// In the child: one request, one report.
std::string Serve(const std::string &bytes) {
  std::optional<RunRequest> request = DecodeRequest(bytes);
  // _exit ends the child at once, without running exit handlers or static destructors.
  if (!request) _exit(125);
  std::unique_ptr<sim::ImageDriver> image =
      sim::ImageDriver::FromBytes(std::move(request->image), std::move(request->symbols));
  return EncodeReport(RunPrepared(request->options, request->input, *image, request->notes));
}

sandbox::Runner &TheRunner() {
  // Built on first use and then shared by Start, Call, Send and Receive, so they all work with the
  // same runner.
  static sandbox::Runner runner(&Serve, sandbox::LimitsFromEnvironment(), &sim::ImageDriver::ImageAt);
  return runner;
}

// What naming a stop needs of a run handed over ahead: the path and the
// symbols of its image.
struct Handed {
  std::string path;
  std::unique_ptr<sim::ImageDriver> symbols;
};
bool g_ahead = false;
std::deque<Handed> g_handed;

RunResult ResultOf(sandbox::Result ran, const std::string &path) {
  RunResult result;
  if (ran.finished) {
    result.report = DecodeReport(ran.payload);
    if (result.report) return result;
    // A finished run whose payload does not decode falls through to the error path below, with
    // this as its reason.
    ran.why = "the run's process sent a report that cannot be read";
  }
  // RunTool turns this into exit status 1; a run that was not started leaves it false.
  result.image_stopped = !ran.not_started;
  result.error = path + ": " + ran.why;
  return result;
}

}  // namespace

void StartSandbox() {
  TheRunner().Start();
}

RunResult RunSandboxed(const Options &options, const sim::SmbiosInput &input, const sim::ImageDriver &image,
                       const std::vector<std::string> &image_notes) {
  RunRequest request{options, input, image.File(), image.Symbols(), image_notes};
  if (g_ahead) {
    TheRunner().Send(EncodeRequest(request));
    // Queued in the order sent, because TakeSandboxed pairs each result with the front entry. The
    // entry keeps its own path and symbols, so it does not depend on the caller's image still
    // existing; the file bytes are left empty since only SymbolAt is used.
    g_handed.push_back({image.Path(), sim::ImageDriver::FromBytes({}, image.Symbols())});
    RunResult result;
    result.pending = true;
    return result;
  }
  sandbox::Result ran = TheRunner().Call(
      EncodeRequest(request), [&](uint64_t offset) { return image.SymbolAt(static_cast<uint32_t>(offset)); });
  return ResultOf(std::move(ran), image.Path());
}

void HandSandboxedRunsAhead(bool ahead) {
  // Only later calls of RunSandboxed change mode; runs already queued stay in g_handed until
  // TakeSandboxed takes them.
  g_ahead = ahead;
}

RunResult TakeSandboxed() {
  if (g_handed.empty()) {
    RunResult result;
    result.error = "no run was handed to the sandbox";
    return result;
  }
  // Moved out before the pop destroys the entry, as the symbols and path are needed until the
  // result is built.
  Handed handed = std::move(g_handed.front());
  g_handed.pop_front();
  sandbox::Result ran = TheRunner().Receive(
      [&](uint64_t offset) { return handed.symbols->SymbolAt(static_cast<uint32_t>(offset)); });
  return ResultOf(std::move(ran), handed.path);
}

}  // namespace vok::tool
