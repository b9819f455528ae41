// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run: runs the driver on the simulated SMM platform; see SmmRun.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SmmRun.h"

namespace {

// Writes the whole text, or gives the errno of the write that failed.
int WriteOut(int fd, const std::string &text) {
  const char *at = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t put = write(fd, at, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    at += put;
    left -= static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A report that cannot be written is a failed run, not a silent success:
  // with standard output closed nothing is run at all.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    WriteOut(STDERR_FILENO, "smm-run: standard output is closed, so the report cannot be written\n");
    return 2;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  vok::tool::ParsedArguments parsed = vok::tool::ParseArguments(arguments);
  if (parsed.action == vok::tool::ParsedArguments::Action::kRun && parsed.options.batch) {
    return vok::tool::RunBatch(parsed.options, STDOUT_FILENO, STDERR_FILENO);
  }
  vok::tool::ToolOutput output = vok::tool::RunTool(arguments);
  WriteOut(STDERR_FILENO, output.err);
  if (int error = WriteOut(STDOUT_FILENO, output.out); error != 0) {
    WriteOut(STDERR_FILENO, std::string("smm-run: standard output: the report cannot be written: ") +
                                std::strerror(error) + "\n");
    return 2;
  }
  return output.exit_status;
}
