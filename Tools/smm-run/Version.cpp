// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The tool's --version text: the project's version (CMakeLists.txt) and the
// commit the build's sources were at. Only this file includes the generated
// header, so that a new commit compiles nothing else again.
#include <string>

#include "SmmRun.h"
#include "VokSourceCommit.h"

#ifndef VOK_TOOL_VERSION
#define VOK_TOOL_VERSION "0"
#endif

namespace vok::tool {

std::string VersionText() {
  return std::string("smm-run ") + VOK_TOOL_VERSION + " (commit " + VOK_SOURCE_COMMIT + ")\n";
}

}  // namespace vok::tool
