// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A run's report as bytes, for the way back from the sandboxed child that ran
// a driver image to the tool, which formats it as it formats any run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SmmRun.h"

namespace vok::tool {

// What the child needs for one run: the options, the checked input, and the
// image's file and symbols.
struct RunRequest {
  Options options;
  sim::SmbiosInput input;
  std::vector<uint8_t> image;
  std::map<std::string, uint32_t> symbols;
  std::vector<std::string> notes;
};
std::string EncodeRequest(const RunRequest &request);
std::optional<RunRequest> DecodeRequest(const std::string &bytes);

std::string EncodeReport(const RunReport &report);
// The report, or none when the bytes are no whole report: they come from the
// child, which the image ran in, so every count is checked against what is left.
std::optional<RunReport> DecodeReport(const std::string &bytes);

}  // namespace vok::tool
