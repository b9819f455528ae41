// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The probes' lines on the debug console, read into a run's result.
#pragma once

#include <string>

#include "FirmwareRun.h"

namespace vok::qemu {

// Fills result from the probes' lines ("VOK <kind> key=value ..."); lines of
// other programs are passed over, and a log cut short reads as far as it
// goes. result.ran says whether the last probe reported the end.
void ParseLog(const std::string &log, FirmwareResult &result);

}  // namespace vok::qemu
