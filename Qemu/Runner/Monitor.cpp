// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Monitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vok::qemu {
namespace {

// A JSON string's value as QMP writes it: only the escapes QEMU uses.
std::string Unescape(const std::string &text, size_t from, size_t *end) {
  // Decoding starts at from, the index just past the opening quote, and stops at the first
  // unescaped quote. If end is given, it receives that quote's index, or text.size() when the
  // string is unterminated.
  std::string out;
  size_t i = from;
  for (; i < text.size() && text[i] != '"'; i++) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    // Stepping onto the escape letter here keeps an escaped quote from being taken by the loop
    // condition as the end of the string.
    char c = text[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (i + 4 < text.size()) {
          out += static_cast<char>(std::strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16));
          i += 4;
        }
        break;
      default:
        out += c;
    }
  }
  if (end != nullptr) *end = i;
  return out;
}

// The hexadecimal number after "NAME=" in a line, if there is one.
bool Field(const std::string &line, const char *name, uint64_t *value) {
  std::string key = std::string(name) + "=";
  size_t at = line.find(key);
  // "RIP=" must not match inside another name, nor "SMM=" inside "HSMM=".
  while (at != std::string::npos && at > 0 && line[at - 1] != ' ') at = line.find(key, at + 1);
  if (at == std::string::npos) return false;
  char *end = nullptr;
  *value = std::strtoull(line.c_str() + at + key.size(), &end, 16);
  // strtoull leaves end at its start when no digit follows the '=', so the result is false and the
  // caller must not use the value.
  return end != line.c_str() + at + key.size();
}

}  // namespace

// Each "CPU#" line opens a new entry, and the register lines after it fill the latest one.
std::vector<CpuState> ParseCpuStates(const std::string &text) {
  std::vector<CpuState> cpus;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("CPU#", 0) == 0) {
      CpuState cpu;
      cpu.index = std::atoi(line.c_str() + 4);
      cpus.push_back(cpu);
      continue;
    }
    // Text before the first "CPU#" line belongs to no processor, and back() needs a non-empty
    // vector.
    if (cpus.empty()) continue;
    uint64_t v = 0;
    // 64-bit mode gives RIP, 32-bit mode EIP.
    if (Field(line, "RIP", &v) || Field(line, "EIP", &v)) cpus.back().rip = v;
    if (Field(line, "SMM", &v)) cpus.back().smm = v != 0;
    if (Field(line, "HLT", &v)) cpus.back().halted = v != 0;
  }
  return cpus;
}

QmpMonitor::~QmpMonitor() {
  if (fd_ >= 0) close(fd_);
}

bool QmpMonitor::Connect(const std::string &socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too: memcpy below copies no terminator, so one zero byte of the
  // cleared address must remain.
  if (socket_path.size() >= sizeof address.sun_path) {
    error_ = "the monitor's socket path is too long";
    return false;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    error_ = std::string("cannot connect to QEMU's monitor: ") + std::strerror(errno);
    return false;
  }
  // The greeting, then the negotiation that QMP wants before any command.
  if (Answer().find("\"QMP\"") == std::string::npos) {
    // Answer may already have set a more exact reason, such as a timeout or a closed connection.
    if (error_.empty()) error_ = "QEMU's monitor gave no greeting";
    return false;
  }
  if (!Send("{\"execute\": \"qmp_capabilities\"}")) return false;
  return Answer().find("\"return\"") != std::string::npos;
}

bool QmpMonitor::Send(const std::string &json) {
  std::string line = json + "\n";
  for (size_t sent = 0; sent < line.size();) {
    // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that could end the process.
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("cannot write to QEMU's monitor: ") + std::strerror(errno);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Returns the next line that is not an event, or "" with error_ set. The one-second deadline
// covers the whole call, so events and interrupted waits do not extend it. Bytes after the newline
// stay in pending_ for the next call.
std::string QmpMonitor::Answer() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // QEMU sends events at its own times, so one can stand between a command and its reply.
      if (line.find("\"event\"") != std::string::npos) continue;
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      error_ = "QEMU's monitor did not answer within a second";
      return "";
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout returns to the top of the loop, where the deadline check reports it.
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "QEMU's monitor closed the connection";
      return "";
    }
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

std::string QmpMonitor::Human(const std::string &command_line) {
  std::string escaped;
  for (char c : command_line) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  if (!Send("{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": \"" + escaped +
            "\"}}"))
    return "";
  std::string answer = Answer();
  size_t at = answer.find("\"return\"");
  if (at == std::string::npos) return "";
  // The key with its quotes is 8 characters, so the search starts after it. In {"return": "CPU#0"}
  // at is 1, the value's quote is at 11, and decoding starts at 12.
  size_t quote = answer.find('"', at + 8);
  if (quote == std::string::npos) return "";
  return Unescape(answer, quote + 1, nullptr);
}

// Each call opens its own connection, which the monitor's destructor closes on return.
std::vector<CpuState> SampleCpus(const std::string &socket_path, std::string *error) {
  QmpMonitor monitor;
  if (!monitor.Connect(socket_path)) {
    if (error != nullptr) *error = monitor.Error();
    return {};
  }
  std::vector<CpuState> cpus = ParseCpuStates(monitor.Human("info registers -a"));
  if (cpus.empty() && error != nullptr) {
    *error = monitor.Error().empty() ? "QEMU's monitor named no processor" : monitor.Error();
  }
  return cpus;
}

}  // namespace vok::qemu
