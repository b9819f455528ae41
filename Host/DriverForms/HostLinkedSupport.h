// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What both host-linked drivers (traditional and standalone) share: the hook
// that sends a driver's dead loop and port I/O to the current simulated
// platform, and the reset of a driver's module-globals section before a load.
#pragma once

extern "C" {
#include "Platform/HostProcessorHook.h"
}

namespace vok::sim {

// The dead loop ends the guarded call instead of spinning; the ports reach the
// simulated CMOS device.
const VOK_HOST_PROCESSOR_HOOK &PlatformProcessorHook();

// Every byte from begin to end back to zero, as a newly loaded image has its
// module globals. The sections are gathered so that no instrumentation pads
// them, so a plain fill restores a fresh load's state; a null begin (the
// section absent) does nothing.
void ZeroModuleGlobals(char *begin, char *end);

}  // namespace vok::sim
