// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The run of a driver image from a file, in a locked-down child process
// (Host/Sandbox): the tool reads the table and the image and checks them,
// then hands them to the child, which runs the simulated platform and the
// image and sends the report back, or the tool names what stopped it. One
// child serves the runs of a process one after another (a batch worker's
// inputs), and a fresh one follows a child that was stopped.
#pragma once

#include <string>
#include <vector>

#include "Host/DriverForms/ImageDriver.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "SmmRun.h"

namespace vok::tool {

// Starts the child, if none runs, so that it locks itself down while the
// tool reads the inputs.
void StartSandbox();

RunResult RunSandboxed(const Options &options, const sim::SmbiosInput &input, const sim::ImageDriver &image,
                       const std::vector<std::string> &image_notes);

// From here on RunSandboxed hands the run to the child and returns at once
// with `pending` set; TakeSandboxed() waits for the oldest such run's result.
// A batch worker reads and checks the next input meanwhile.
void HandSandboxedRunsAhead(bool ahead);
RunResult TakeSandboxed();

// The run itself once the input and the driver are ready (SmmRun.cpp): in
// the tool's process for the host-linked driver, in the child for an image.
RunReport RunPrepared(const Options &options, const sim::SmbiosInput &input, sim::DriverForm &form,
                      const std::vector<std::string> &image_notes);

}  // namespace vok::tool
