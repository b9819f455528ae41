// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What the tests of smm-run share: temporary folders, dumps made from the
// bundled sample or from a few structures, JSON read back with nlohmann-json,
// and a run of the executable under a time limit for the cases that used to
// crash or hang it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "SmmRun.h"

namespace vok::tool::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// On text that is not one JSON document the test is marked failed and an empty object is returned,
// so callers can go on subscripting the result.
inline Json ParseJson(const std::string &text) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(document.is_discarded()) << "not one JSON document:\n" << text;
  return document.is_discarded() ? Json::object() : document;
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TempFolder {
 public:
  TempFolder() {
    static int serial = 0;
    // The process id separates parallel runs, the serial the folders of one run. What an earlier
    // process of the same id left behind is removed first.
    path_ = fs::path(::testing::TempDir()) /
            ("smm-run-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Paths handed out by Write and Path lead nowhere after this, so the object must outlive the
  // runs that read them.
  ~TempFolder() { fs::remove_all(path_); }
  std::string Write(const std::string &name, const Bytes &bytes) const {
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    // Replaces a file of the same name. The stream is flushed and closed when the function
    // returns, before the caller can open the path.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  std::string WriteText(const std::string &name, const std::string &text) const {
    return Write(name, Bytes(text.begin(), text.end()));
  }
  std::string Path(const std::string &name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline Bytes Concat(Bytes entry_point, const Bytes &table) {
  // Pads the entry point with zeros up to 0x20, the table address that the callers below put into
  // it.
  entry_point.resize(0x20, 0);
  entry_point.insert(entry_point.end(), table.begin(), table.end());
  return entry_point;
}

// The bundled sample as `dmidecode --dump-bin` writes it.
inline Bytes Sample3Dump() {
  Bytes table = sim::SampleTwoSocketServerTable();
  return Concat(sim::Smbios3EntryPoint(0x20, static_cast<uint32_t>(table.size())), table);
}
inline Bytes Sample2Dump() {
  Bytes table = sim::SampleTwoSocketServerTable();
  return Concat(sim::Smbios2EntryPoint(0x20, static_cast<uint16_t>(table.size()), 20), table);
}

// A 3.0 dump of the given structures and an End-of-Table.
inline Bytes Dump3(const std::function<void(sim::SmbiosTableBuilder &)> &structures) {
  sim::SmbiosTableBuilder builder;
  structures(builder);
  builder.EndOfTable();
  // The size is read after the End-of-Table is added, so the length in the entry point covers it.
  return Concat(sim::Smbios3EntryPoint(0x20, static_cast<uint32_t>(builder.Size())), builder.Bytes());
}

inline sim::Type4 Cpu(uint16_t handle, uint8_t status = 0x41, uint8_t family = 0xB3) {
  sim::Type4 cpu;
  cpu.handle = handle;
  cpu.status = status;
  cpu.family = family;
  // The first string is the socket name and takes the handle's low byte in decimal: 0x401 gives
  // CPU1. Handles 0x100 apart share a name.
  cpu.strings = {"CPU" + std::to_string(handle & 0xFF), "Vok", "Xeon"};
  return cpu;
}

// One run of the executable, killed when it outlives its time.
struct BinaryRun {
  int exit_status = -1;  // -1: it did not exit
  int signal = 0;        // the signal that ended it, 0: none
  // Tells the kill at the deadline from a SIGKILL of other origin, since signal is the same for
  // both.
  bool timed_out = false;
  std::string out, err;
};

// `stdin_path` empty: the run's standard input is closed.
inline BinaryRun RunBinary(const std::vector<std::string> &arguments, double seconds,
                           const std::string &stdin_path = "/dev/null") {
  BinaryRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (stdin_path.empty()) {
      close(0);  // standard input closed
    } else {
      int in = open(stdin_path.c_str(), O_RDONLY);
      dup2(in, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char *> argv = {const_cast<char *>(SMM_RUN_BINARY)};
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(SMM_RUN_BINARY, argv.data());
    // Reached only if execv fails. _exit leaves out the exit handlers and the buffered output
    // copied from the test process.
    _exit(127);
  }
  // As long as the parent held a write end, read would not report the end of the output.
  close(out[1]);
  close(err[1]);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  auto elapsed = [&] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
  };
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *texts[2] = {&run.out, &run.err};
  int open_fds = 2;
  // Both pipes are served as data comes; draining one to its end first could block a child that
  // has filled the other.
  while (open_fds > 0) {
    double left = seconds - elapsed();
    if (left <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // The extra millisecond rounds up: 0.0004 s left gives a wait of 1 rather than 0, which would
    // spin. A timeout or an interrupted call goes back to the deadline check.
    if (poll(fds, 2, static_cast<int>(left * 1000) + 1) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // poll passes over entries with a negative descriptor. A hang-up is read as well, since
      // buffered bytes may remain before read returns 0.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char chunk[65536];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (pollfd &fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // Needed after a kill too, or the child would stay as a zombie.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace vok::tool::test
