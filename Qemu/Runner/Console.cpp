// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Interrupt.h"

// Runs a child program and hands its standard output to the caller line by line, beside small
// helpers for files and text. RunWithConsole starts the child with a pipe as its output, then one
// loop waits, reads, cuts the bytes into lines and calls the callbacks. The loop ends on a pending
// interrupt, the deadline, a callback's verdict or the end of the output. The child is then
// reaped, after a kill if it was stopped or timed out, and ConsoleRun tells which way it ended.
extern char **environ;

namespace vok::qemu {

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool WriteText(const std::string &path, const std::string &text) {
  return WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string Tail(const std::string &path, size_t bytes) {
  auto data = ReadFile(path);
  if (!data) return "";
  std::string text(data->begin(), data->end());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Zero-padded to 16 lower-case digits, so 0x2A gives "000000000000002a"; with the terminating null
// that fits the 20 bytes.
std::string Hex64(uint64_t v) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

std::string Join(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

ConsoleRun RunWithConsole(const std::vector<std::string> &argv, const std::string &stderr_path,
                          Clock::time_point deadline,
                          const std::function<bool(const std::string &)> &line_ends_run,
                          const std::function<void(const std::string &)> &on_line,
                          const QuietCheck &on_quiet) {
  ConsoleRun run;
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that adddup2 makes
  // on descriptor 1 lacks the flag and stays open there.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report the end of the output after the
  // child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    run.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return run;
  }
  run.started = true;
  std::string pending;
  char buffer[65536];
  Clock::time_point last_line = Clock::now();
  while (true) {
    // SIGINT or SIGTERM came: the run is stopped like one that has ended.
    if (PendingInterrupt() != 0) {
      run.stopped = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // The quiet check has the last word at the deadline: true makes this a stopped run instead
      // of a timed-out one.
      if (on_quiet && on_quiet(Since(last_line), true)) run.stopped = true;
      run.timed_out = !run.stopped;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Short waits bring the loop back to the interrupt test and the quiet check: with 5000 ms left
    // it sleeps 250 ms when on_quiet is given, else 1000 ms.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, on_quiet ? 250 : 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && on_quiet && on_quiet(Since(last_line), false)) {
      run.stopped = true;
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // QEMU closed its output: it has ended
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0, end;
    // One read may hold several lines or part of one: "ab\ncd" delivers "ab" and keeps "cd" in
    // pending for the next read.
    while ((end = pending.find('\n', start)) != std::string::npos) {
      last_line = Clock::now();
      std::string line = pending.substr(start, end - start);
      start = end + 1;
      on_line(line);
      // Once a line has ended the run, the complete lines already read still reach on_line, but
      // line_ends_run isn't asked again.
      if (!run.stopped && line_ends_run(line)) run.stopped = true;
    }
    pending.erase(0, start);
    if (run.stopped) break;
  }
  // A last line without a newline is still delivered, though it can't end the run.
  if (!pending.empty()) on_line(pending);
  int status = 0;
  if (run.stopped || run.timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      run.exit_status = WEXITSTATUS(status);
    } else {
      run.error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    }
  }
  close(fds[0]);
  return run;
}

}  // namespace vok::qemu
