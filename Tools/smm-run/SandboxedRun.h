// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The run of a driver image from a file, in a locked-down child process
// (Host/Sandbox): the tool has read the table and the image and checked them
// before; the child runs the simulated platform and the image and sends the
// report back, or the tool names what stopped it.
#pragma once

#include <functional>

#include "Host/DriverForms/ImageDriver.h"
#include "SmmRun.h"

namespace vok::tool {

RunResult RunSandboxed(const std::function<RunReport()> &run, const sim::ImageDriver &image);

}  // namespace vok::tool
