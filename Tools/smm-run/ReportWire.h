// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A run's report as bytes, for the way back from the sandboxed child that ran
// a driver image to the tool, which formats it as it formats any run.
#pragma once

#include <optional>
#include <string>

#include "SmmRun.h"

namespace vok::tool {

std::string EncodeReport(const RunReport &report);
// The report, or none when the bytes are no whole report: they come from the
// child, which the image ran in, so every count is checked against what is left.
std::optional<RunReport> DecodeReport(const std::string &bytes);

}  // namespace vok::tool
