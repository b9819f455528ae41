// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The runner's means of running a program: QEMU started with its standard
// output read line by line as it comes, and the small file helpers that the
// runner's parts share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vok::qemu {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start);

std::optional<std::vector<uint8_t>> ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
bool WriteText(const std::string &path, const std::string &text);
// The last bytes of a file ("" when it cannot be read).
std::string Tail(const std::string &path, size_t bytes);
std::string Hex64(uint64_t v);
// The parts with a space between each two.
std::string Join(const std::vector<std::string> &parts);

// A QEMU whose standard output is the probes' console, read through a pipe
// as it comes: each line is stamped with its arrival, and QEMU is stopped the
// moment a line says that there is nothing more to wait for.
struct ConsoleRun {
  bool started = false;
  bool stopped = false;    // a line ended the run
  bool timed_out = false;  // killed at the deadline
  int exit_status = -1;    // QEMU's own exit status, when it ended by itself
  std::string error;
};

// Asked while no line arrives: the seconds since the last line (or since the
// start), and whether the deadline has come; true ends the run there.
using QuietCheck = std::function<bool(double quiet_seconds, bool at_deadline)>;

// Starts argv with standard input from /dev/null, standard error to
// stderr_path and standard output read here: on_line sees each line, and the
// first line that line_ends_run accepts ends the run (the program is killed),
// as does the deadline. on_quiet, when given, is asked about every quarter
// of a second while the output is quiet, and once more at the deadline
// before the program is killed.
ConsoleRun RunWithConsole(const std::vector<std::string> &argv, const std::string &stderr_path,
                          Clock::time_point deadline,
                          const std::function<bool(const std::string &)> &line_ends_run,
                          const std::function<void(const std::string &)> &on_line,
                          const QuietCheck &on_quiet = nullptr);

}  // namespace vok::qemu
