// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// smm-run --batch: one run per input, spread over worker processes (the
// driver keeps module globals, so runs do not share a process at the same
// time), one JSON line per input written in input order as the results come.
// A worker takes the next input when it is free, so that a slow input holds
// up no worker but its own (with --image a worker holds kAhead + 1 inputs, so
// that its sandboxed child always has the next run: a slow one holds up at
// most those behind it on the same worker).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "SandboxedRun.h"
#include "SmmRun.h"

namespace vok::tool {
namespace {

// Folders nest no deeper than this; a deeper one is an error object. Lists
// of inputs nest no deeper either, and a list that names itself, directly or
// through others, is an error object instead of a walk without end.
constexpr int kMaxFolderDepth = 16;
constexpr size_t kMaxListDepth = 16;
// The first bytes of a file in a folder that tell a dump from other files.
constexpr size_t kHeadBytes = 4096;
// A list of inputs is a few lines per machine; far past that it is no list.
constexpr size_t kMaxListBytes = 64u << 20;
// How many image runs a worker hands its sandboxed child ahead.
constexpr size_t kAhead = 2;

struct BatchInput {
  std::string path;
  std::string error;  // set when the input cannot even be named (a list that cannot be read)
};

// An entry of a folder that is no input: a FIFO, a socket, a device, a file
// that is plainly no dump, a link to a folder or file already taken.
struct SkippedEntry {
  std::string path;
  std::string kind;  // "not a dump", "FIFO", "socket", "device", "already taken"
  std::string why;
};

struct FileId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileId &) const = default;
};

FileId IdOf(const struct stat &info) {
  return {info.st_dev, info.st_ino};
}

// What the named inputs expand to.
struct Expansion {
  std::vector<BatchInput> inputs;
  std::vector<SkippedEntry> skipped;
  // The lists being read, outermost first, with their names for messages.
  std::vector<std::pair<FileId, std::string>> lists;
  // The folders and files one walk of a named folder has taken: each is
  // taken once, however many links lead to it.
  std::set<FileId> folders;
  std::map<FileId, std::string> files;
};

// Reads to the end, or fails with EFBIG past `limit` bytes (a list named
// as @/dev/zero must not fill the memory).
bool ReadAll(int fd, std::string *text, size_t limit) {
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(chunk, static_cast<size_t>(got));
    if (text->size() > limit) {
      errno = EFBIG;
      return false;
    }
  }
}

bool IsSysfsFolder(const std::string &folder) {
  struct stat entry_point;
  return stat((folder + "/smbios_entry_point").c_str(), &entry_point) == 0;
}

// Whether the first bytes of a file can begin a dump: an entry-point anchor
// (or the start of one, in a cut file), or a structure table without its
// entry point (a header whose Length is at least 4 and a string set that
// ends). A README or a checksum list is text and holds no NUL at all.
bool CouldBeADump(const std::string &head) {
  // "_DMI_": a legacy dump, run so that its line says what it is.
  for (std::string_view anchor :
       {std::string_view("_SM3_"), std::string_view("_SM_"), std::string_view("_DMI_")}) {
    if (head.substr(0, anchor.size()) == anchor.substr(0, std::min(head.size(), anchor.size()))) return true;
  }
  if (head.size() < 4 || static_cast<uint8_t>(head[1]) < 4) return false;
  size_t strings = static_cast<uint8_t>(head[1]);
  return head.find(std::string_view("\0\0", 2), strings > 2 ? strings - 2 : 0) != std::string::npos;
}

std::string FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

void WalkFolder(const std::string &name, const struct stat &info, int depth, Expansion *expansion);

// An entry that a walk of a folder meets.
void TakeFolderEntry(const std::string &path, int depth, Expansion *expansion) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    expansion->inputs.push_back({path, ""});  // a link that leads nowhere: its run says so
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    WalkFolder(path, info, depth, expansion);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    // Opening a FIFO would wait for a writer; a socket or a device is no dump either.
    std::string kind = FileKind(info.st_mode);
    expansion->skipped.push_back({path, kind, "a " + kind + ", not a file"});
    return;
  }
  if (auto [at, fresh] = expansion->files.emplace(IdOf(info), path); !fresh) {
    expansion->skipped.push_back({path, "already taken", "the same file as " + at->second});
    return;
  }
  // O_NONBLOCK: should the file have become a FIFO since the stat, the
  // open does not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string head;
  if (fd >= 0) {
    struct stat opened;
    head.resize(kHeadBytes);
    ssize_t got =
        fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) ? read(fd, head.data(), head.size()) : -1;
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    close(fd);
    if (got < 0) head.clear();
  }
  // An empty file, or one that cannot be read, is a capture that went
  // wrong: its run says so, and it counts as unreadable.
  if (fd < 0 || head.empty() || CouldBeADump(head)) {
    expansion->inputs.push_back({path, ""});
    return;
  }
  expansion->skipped.push_back(
      {path, "not a dump",
       "not an SMBIOS dump (no entry-point anchor, and no structure table, at its start)"});
}

void WalkFolder(const std::string &name, const struct stat &info, int depth, Expansion *expansion) {
  std::string folder = name;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!expansion->folders.insert(IdOf(info)).second) {
    expansion->skipped.push_back({name, "already taken", "a folder that this walk has taken already"});
    return;
  }
  if (IsSysfsFolder(folder)) {
    expansion->inputs.push_back({name, ""});  // laid out like /sys/firmware/dmi/tables
    return;
  }
  if (depth >= kMaxFolderDepth) {
    expansion->inputs.push_back(
        {name, name + ": folders nest deeper than " + std::to_string(kMaxFolderDepth)});
    return;
  }
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) {
    expansion->inputs.push_back({name, name + ": cannot read the folder: " + std::strerror(errno)});
    return;
  }
  std::vector<std::string> entries;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') entries.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end());
  for (const std::string &entry : entries) TakeFolderEntry(folder + "/" + entry, depth + 1, expansion);
}

// "1 file", "2 files".
std::string Count(size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// An input as the command line or a list names it: a file (a pipe too) is
// run whatever it holds; a folder is walked; @LIST is read.
void ExpandNamed(const std::string &name, Expansion *expansion) {
  if (name.starts_with("@")) {
    std::string list = name.substr(1), text;
    auto refuse = [&](const std::string &why) { expansion->inputs.push_back({name, list + ": " + why}); };
    int fd = list == "-" ? 0 : open(list.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
      refuse(std::string("cannot read the list of inputs: ") + std::strerror(errno));
      if (fd > 0) close(fd);
      return;
    }
    FileId id = IdOf(info);
    std::string why;
    if (list != "-") {
      for (size_t i = 0; i < expansion->lists.size() && why.empty(); i++) {
        if (expansion->lists[i].first != id) continue;
        std::string loop;
        for (size_t j = i; j < expansion->lists.size(); j++) loop += expansion->lists[j].second + " -> ";
        why = (i + 1 == expansion->lists.size() ? "the list of inputs names itself ("
                                                : "the lists of inputs name each other in a loop (") +
              loop + list + ")";
      }
    }
    if (why.empty() && expansion->lists.size() >= kMaxListDepth)
      why = "lists of inputs nest deeper than " + std::to_string(kMaxListDepth);
    if (why.empty() && S_ISDIR(info.st_mode))
      why = std::string("cannot read the list of inputs: ") + std::strerror(EISDIR);
    if (why.empty() && !ReadAll(fd, &text, kMaxListBytes))
      why = errno == EFBIG ? Format("the list of inputs is larger than %zu bytes", kMaxListBytes)
                           : std::string("cannot read the list of inputs: ") + std::strerror(errno);
    if (fd > 0) close(fd);
    if (!why.empty()) {
      refuse(why);
      return;
    }
    expansion->lists.push_back({id, list});
    size_t named = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      named++;
      ExpandNamed(line.substr(first), expansion);
    }
    expansion->lists.pop_back();
    if (named == 0) {
      // A list that names nothing is a mistake: a pipeline must not pass on it.
      refuse("the list of inputs names no input");
    }
    return;
  }
  struct stat info;
  if (stat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    expansion->inputs.push_back({name, ""});  // a file, or a path whose run says what is wrong
    return;
  }
  // Each named folder is walked on its own: links are followed once per walk.
  expansion->folders.clear();
  expansion->files.clear();
  size_t inputs = expansion->inputs.size(), skipped = expansion->skipped.size();
  WalkFolder(name, info, 0, expansion);
  if (expansion->inputs.size() == inputs) {
    size_t passed = expansion->skipped.size() - skipped;
    expansion->inputs.push_back({name, name + ": the folder holds no SMBIOS dump" +
                                           (passed == 0 ? std::string()
                                                        : " (" + Count(passed, "entry", "entries") +
                                                              " skipped, named in the summary)")});
  }
}

// The outcome of one input as a worker hands it to the parent.
struct Outcome {
  // 'L' loaded, 'F' loaded but the driver failed afterwards (a call that did
  // not return, a fault in SMM, a write outside its part of the record),
  // 'E' load status an error, 'S' the image's run stopped in its sandbox,
  // 'U' unreadable, 'W' a readable input that the firmware run did not take
  // or did not finish (a limit of the firmware path, a failed boot), 'Q'
  // QEMU cannot start a machine at all.
  char kind = 'U';
  std::string load;                   // the load status name
  std::vector<std::string> warnings;  // codes
  std::string line;                   // the JSON line, with its newline
  std::string error;                  // for the error kinds: the one-line reason
};

// The first words of the firmware run's refusal when QEMU cannot start a
// machine with SMM: the same for every input, so the batch says it once.
constexpr std::string_view kQemuCannotStart = "--firmware: QEMU cannot start a machine with SMM";

// An input's line when it gave no report; `kind` is its "error_kind":
// "unreadable", "firmware" or "worker".
std::string ErrorLine(const std::string &path, const char *kind, const std::string &error) {
  return "{\"schema_version\": " + std::to_string(kJsonSchemaVersion) + ", \"input\": " + JsonString(path) +
         JsonBytesField("input", path) + ", \"error\": " + JsonString(error) + ", \"error_kind\": \"" + kind +
         "\"}\n";
}

// The outcome of an input's run (or of an input that cannot even be named);
// `options` are the input's own run's.
Outcome OutcomeOf(const Options &options, const BatchInput &input, const RunResult &run) {
  Outcome outcome;
  std::string head = "{\"schema_version\": " + std::to_string(kJsonSchemaVersion) +
                     ", \"input\": " + JsonString(input.path) + JsonBytesField("input", input.path) + ", ";
  std::string error = input.error;
  if (error.empty()) {
    if (run.report) {
      const RunReport &report = *run.report;
      outcome.kind = !report.Loaded() ? 'E' : report.CallsReturned() && !report.driver_failed ? 'L' : 'F';
      outcome.load = CallStatusName(run.report->load);
      for (const Warning &w : run.report->warnings) outcome.warnings.push_back(w.code);
      std::string line = FormatJsonLine(*run.report);
      // {"schema_version": N,...: the input goes right after the version.
      size_t comma = line.find(',');
      outcome.line = head + line.substr(comma + 1);
      return outcome;
    }
    error = run.error;
    if (run.image_stopped) {
      outcome.kind = 'S';
    } else if (options.firmware && LoadSmbiosInput(options)) {
      // A table that the simulated platform reads but the firmware run does
      // not take (more processors than QEMU gets sockets, a structure it
      // cannot pass on) is a limit of the firmware path, not bad input.
      outcome.kind = std::string_view(error).starts_with(kQemuCannotStart) ? 'Q' : 'W';
    }
  }
  outcome.error = error;
  const char *kind = outcome.kind == 'U' ? "unreadable" : outcome.kind == 'S' ? "sandbox" : "firmware";
  outcome.line = ErrorLine(input.path, kind, error);
  return outcome;
}

// The options of an input's own run.
Options InputOptions(const Options &batch_options, const BatchInput &input) {
  Options options = batch_options;
  options.batch = false;
  options.batch_inputs.clear();
  options.smbios_path = input.path;
  return options;
}

// Starts an input's run: its outcome, or none while the run is with the
// sandboxed child (TakeSandboxed gives it, in the order the runs began).
std::optional<Outcome> BeginOne(const Options &batch_options, const BatchInput &input) {
  Options options = InputOptions(batch_options, input);
  if (!input.error.empty()) return OutcomeOf(options, input, {});
  RunResult run = RunSelected(options);
  if (run.pending) return std::nullopt;
  return OutcomeOf(options, input, run);
}

// The outcome of a run that BeginOne left with the sandboxed child.
Outcome TakeOne(const Options &batch_options, const BatchInput &input) {
  return OutcomeOf(InputOptions(batch_options, input), input, TakeSandboxed());
}

Outcome RunOne(const Options &batch_options, const BatchInput &input) {
  std::optional<Outcome> outcome = BeginOne(batch_options, input);
  return outcome ? *outcome : TakeOne(batch_options, input);
}

// Frames on a worker's pipe: the size, then the input's index, kind, load
// status, warning codes, error and the line, separated by NULs.
std::string Frame(uint64_t index, const Outcome &outcome) {
  std::string body(reinterpret_cast<const char *>(&index), sizeof index);
  body += outcome.kind;
  body += outcome.load + '\0';
  for (size_t i = 0; i < outcome.warnings.size(); i++) body += (i ? "," : "") + outcome.warnings[i];
  body += '\0';
  body += outcome.error + '\0';
  body += outcome.line;
  uint32_t size = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char *>(&size), sizeof size) + body;
}

bool ReadExactly(int fd, void *buffer, size_t size) {
  auto *at = static_cast<char *>(buffer);
  while (size > 0) {
    ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::string &text) {
  const char *at = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t put = write(fd, at, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    left -= static_cast<size_t>(put);
  }
  return true;
}

std::optional<Outcome> ReadFrame(int fd, uint64_t *index) {
  uint32_t size = 0;
  if (!ReadExactly(fd, &size, sizeof size)) return std::nullopt;
  std::string body(size, '\0');
  if (size <= sizeof *index || !ReadExactly(fd, body.data(), size)) return std::nullopt;
  std::memcpy(index, body.data(), sizeof *index);
  body.erase(0, sizeof *index);
  Outcome outcome;
  outcome.kind = body[0];
  size_t load_end = body.find('\0', 1);
  size_t codes_end = body.find('\0', load_end + 1);
  size_t error_end = codes_end == std::string::npos ? codes_end : body.find('\0', codes_end + 1);
  if (load_end == std::string::npos || error_end == std::string::npos) return std::nullopt;
  outcome.load = body.substr(1, load_end - 1);
  std::string codes = body.substr(load_end + 1, codes_end - load_end - 1);
  for (size_t start = 0; start < codes.size();) {
    size_t end = codes.find(',', start);
    if (end == std::string::npos) end = codes.size();
    outcome.warnings.push_back(codes.substr(start, end - start));
    start = end + 1;
  }
  outcome.error = body.substr(codes_end + 1, error_end - codes_end - 1);
  outcome.line = body.substr(error_end + 1);
  return outcome;
}

// With --firmware each input boots a QEMU of its own: about one processor
// (TCG, one emulated processor present) and, with its 256 MiB guest and its
// translation cache, about this much memory each.
constexpr uint64_t kFirmwareRunBytes = 512ull << 20;

// How many firmware runs the available memory holds at once (at least one).
unsigned FirmwareRunsInMemory() {
  FILE *meminfo = std::fopen("/proc/meminfo", "r");
  if (meminfo == nullptr) return 1;
  unsigned long long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, meminfo) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  }
  std::fclose(meminfo);
  return static_cast<unsigned>(std::max<unsigned long long>(1, kib * 1024 / kFirmwareRunBytes));
}

// SIGTERM or SIGINT sent to a firmware batch: each worker gets it too (it
// stops its QEMU and removes its run's folder), the batch waits for them and
// then ends by the signal.
pid_t g_workers[1024];
std::atomic<size_t> g_worker_count{0};

void ForwardToWorkers(int signal) {
  size_t count = g_worker_count.load();
  for (size_t i = 0; i < count; i++) kill(g_workers[i], signal);
  for (size_t i = 0; i < count; i++) waitpid(g_workers[i], nullptr, 0);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  raise(signal);
}

unsigned Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The progress bar on standard error, when that is a terminal. When the JSON
// lines go to a terminal too, the bar is taken away before each line and
// drawn again below it, so that no line holds any of it.
class Progress {
 public:
  Progress(int fd, int out, size_t total)
      : fd_(fd), total_(total), on_terminal_(isatty(fd) == 1), out_on_terminal_(isatty(out) == 1) {}
  void BeforeLine() {
    if (on_terminal_ && out_on_terminal_ && shown_) {
      WriteAll(fd_, "\r\033[K");
      shown_ = false;
    }
  }
  void Update(size_t done) {
    if (!on_terminal_) return;
    double now = Now();
    if (shown_ && done != total_ && now - last_ < 0.1) return;
    last_ = now;
    shown_ = true;
    constexpr size_t kWidth = 40;
    size_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
    std::string bar = "\rsmm-run: [" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + "] " +
                      std::to_string(done) + "/" + std::to_string(total_);
    WriteAll(fd_, bar);
  }
  void Clear() {
    if (on_terminal_) WriteAll(fd_, "\r\033[K");
  }

 private:
  int fd_;
  size_t total_;
  bool on_terminal_;
  bool out_on_terminal_;
  bool shown_ = false;
  double last_ = 0;
};

// The batch's counts, as its summary gives them.
struct Counts {
  size_t loaded = 0, load_errors = 0, unreadable = 0, failed = 0, stopped = 0, not_on_firmware = 0;
  std::map<std::string, size_t> by_status;
  std::map<std::string, std::pair<size_t, size_t>> by_warning;  // times, inputs

  void Add(const Outcome &outcome) {
    bool ran = outcome.kind == 'L' || outcome.kind == 'F' || outcome.kind == 'E';
    if (outcome.kind == 'L' || outcome.kind == 'F') loaded++;
    if (outcome.kind == 'F') failed++;
    if (outcome.kind == 'E') load_errors++;
    if (outcome.kind == 'U') unreadable++;
    if (outcome.kind == 'S') stopped++;
    if (outcome.kind == 'W') not_on_firmware++;
    if (ran) by_status[outcome.load]++;
    std::vector<std::string> seen;
    for (const std::string &code : outcome.warnings) {
      auto &[times, in_inputs] = by_warning[code];
      times++;
      if (std::find(seen.begin(), seen.end(), code) == seen.end()) {
        in_inputs++;
        seen.push_back(code);
      }
    }
  }

  int ExitStatus(bool output_ok) const {
    if (unreadable > 0 || !output_ok) return 2;
    if (load_errors > 0 || failed > 0 || stopped > 0) return 1;
    return not_on_firmware > 0 ? 3 : 0;
  }
};

// The summary: every line "smm-run: batch: WHAT: COUNT ...", in words a
// person reads and in fixed places that a pipeline can cut out.
std::string Summary(const Counts &counts, size_t inputs, const std::vector<SkippedEntry> &skipped,
                    bool output_ok) {
  std::string summary =
      Format("smm-run: batch: %s: %zu loaded, %zu with a load error, %zu unreadable\n",
             Count(inputs, "input", "inputs").c_str(), counts.loaded, counts.load_errors, counts.unreadable);
  for (const auto &[status, count] : counts.by_status) {
    summary += Format("smm-run: batch: load status %s: %zu\n", status.c_str(), count);
  }
  if (counts.failed > 0) {
    summary += Format(
        "smm-run: batch: driver failed after loading: %s (a call that did not return, a "
        "fault in SMM or a write outside the record's values)\n",
        Count(counts.failed, "input", "inputs").c_str());
  }
  if (counts.stopped > 0) {
    summary += Format(
        "smm-run: batch: image stopped in its sandbox: %s (a disallowed system call, a processor-time or "
        "memory limit, or a signal; each input's line says which)\n",
        Count(counts.stopped, "input", "inputs").c_str());
  }
  if (counts.not_on_firmware > 0) {
    summary += Format(
        "smm-run: batch: not run on firmware: %s (readable tables that the firmware run does not take, "
        "such as more processors than QEMU gets sockets, or whose run failed; error_kind \"firmware\")\n",
        Count(counts.not_on_firmware, "input", "inputs").c_str());
  }
  for (const auto &[code, times] : counts.by_warning) {
    summary +=
        Format("smm-run: batch: warning %s: %s in %s\n", code.c_str(),
               Count(times.first, "time", "times").c_str(), Count(times.second, "input", "inputs").c_str());
  }
  if (!skipped.empty()) {
    std::map<std::string, size_t> by_kind;
    for (const SkippedEntry &entry : skipped) by_kind[entry.kind]++;
    std::string kinds;
    for (const auto &[kind, count] : by_kind) {
      std::string words = kind == "not a dump"
                              ? (count == 1 ? "file that is no dump" : "files that are no dump")
                          : kind == "already taken" ? "taken already"
                                                    : kind + (count == 1 ? "" : "s");
      kinds += Format("%s%zu %s", kinds.empty() ? "" : ", ", count, words.c_str());
    }
    summary += Format("smm-run: batch: skipped: %s in folders (%s)\n",
                      Count(skipped.size(), "entry", "entries").c_str(), kinds.c_str());
    for (const SkippedEntry &entry : skipped)
      summary +=
          "smm-run: batch: skipped " + EscapeForLine(entry.path) + ": " + EscapeForLine(entry.why) + "\n";
  }
  if (!output_ok) summary += "smm-run: batch: standard output could not be written to the end\n";
  return summary;
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;       // the results
  int request = -1;  // the inputs' indexes, one at a time
  bool alive = true;
  std::deque<uint64_t> running;  // the inputs it has, oldest first
};

// The worker processes of a batch and the signals forwarded to them.
struct WorkerPool {
  std::vector<Worker> workers;
  static constexpr int kForwarded[] = {SIGTERM, SIGINT};
  struct sigaction saved[2] = {};
  bool forwarding[2] = {false, false};
};

// A forked worker: reads the index of its next input from its request
// socket when it is free and writes each outcome as a frame. The image's
// runs are handed to the sandboxed child up to kAhead ahead, so that the
// worker reads and checks the next input while the child runs the last.
[[noreturn]] void WorkerMain(const Options &options, const std::vector<BatchInput> &inputs, int requests,
                             int results) {
  signal(SIGPIPE, SIG_DFL);
  HandSandboxedRunsAhead(true);
  std::deque<std::pair<uint64_t, std::optional<Outcome>>> begun;
  for (bool more = true;;) {
    while (more && begun.size() < kAhead) {
      struct pollfd next {
        requests, POLLIN, 0
      };
      if (!begun.empty() && poll(&next, 1, 0) != 1) break;
      uint64_t i = 0;
      if (!ReadExactly(requests, &i, sizeof i) || i >= inputs.size()) {
        more = false;
        break;
      }
      begun.emplace_back(i, BeginOne(options, inputs[i]));
    }
    if (begun.empty()) break;
    auto [i, outcome] = std::move(begun.front());
    begun.pop_front();
    if (!outcome) outcome = TakeOne(options, inputs[i]);
    if (!WriteAll(results, Frame(i, *outcome))) _exit(1);
  }
  _exit(0);
}

// One worker runs in this process; more fork, and each takes the next input
// when it is free. False (with the line on `err` written) when a worker
// cannot be started.
bool StartWorkers(const Options &options, const std::vector<BatchInput> &inputs, WorkerPool &pool, int err) {
  size_t workers = pool.workers.size();
  if (workers > 1) {
    for (size_t w = 0; w < workers; w++) {
      int fds[2], requests[2];
      if (pipe(fds) != 0) {
        WriteAll(err, std::string("smm-run: --batch: cannot make a pipe: ") + std::strerror(errno) + "\n");
        return false;
      }
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests) != 0) {
        WriteAll(err,
                 std::string("smm-run: --batch: cannot make a socket pair: ") + std::strerror(errno) + "\n");
        return false;
      }
      // Room for many lines, so that a worker runs on while the parent
      // waits for an earlier input's line from another worker.
      fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        close(requests[0]);
        for (size_t v = 0; v < w; v++) {
          close(pool.workers[v].fd);
          close(pool.workers[v].request);
        }
        WorkerMain(options, inputs, requests[1], fds[1]);
      }
      close(fds[1]);
      close(requests[1]);
      if (pid < 0) {
        close(fds[0]);
        close(requests[0]);
        WriteAll(err, std::string("smm-run: --batch: cannot start a worker: ") + std::strerror(errno) + "\n");
        for (size_t v = 0; v < w; v++) kill(pool.workers[v].pid, SIGTERM);
        return false;
      }
      pool.workers[w] = {pid, fds[0], requests[0], true, {}};
      if (w < std::size(g_workers)) {
        g_workers[w] = pid;
        g_worker_count.store(w + 1);
      }
    }
    if (options.firmware) {
      for (size_t i = 0; i < 2; i++) {
        sigaction(WorkerPool::kForwarded[i], nullptr, &pool.saved[i]);
        // An ignored SIGINT (a background job's) stays ignored.
        pool.forwarding[i] = !(pool.saved[i].sa_flags & SA_SIGINFO) && pool.saved[i].sa_handler == SIG_DFL;
        if (!pool.forwarding[i]) continue;
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = ForwardToWorkers;
        sigaction(WorkerPool::kForwarded[i], &action, nullptr);
      }
    }
  }
  return true;
}

// Waits for every worker and puts the signals back.
void StopWorkers(WorkerPool &pool) {
  for (Worker &worker : pool.workers) {
    if (worker.request >= 0) close(worker.request);  // the end of its inputs
    if (worker.fd >= 0) close(worker.fd);
    if (worker.pid > 0) waitpid(worker.pid, nullptr, 0);
  }
  for (size_t i = 0; i < 2; i++) {
    if (pool.forwarding[i]) sigaction(WorkerPool::kForwarded[i], &pool.saved[i], nullptr);
  }
  g_worker_count.store(0);
}

// Hands the forked workers their inputs from one queue, a free worker the
// next, and gives the outcomes back in input order.
class Dispatcher {
 public:
  Dispatcher(const std::vector<BatchInput> &inputs, WorkerPool &pool, size_t in_flight)
      : inputs_(inputs), pool_(pool), in_flight_(in_flight) {
    for (size_t k = 0; k < in_flight_; k++) {
      for (Worker &worker : pool_.workers) HandNext(worker);
    }
  }

  // Input i's outcome, once some worker has given it.
  Outcome Take(uint64_t i) {
    while (!waiting_.contains(i)) Collect();
    Outcome outcome = std::move(waiting_[i]);
    waiting_.erase(i);
    return outcome;
  }

 private:
  // The worker ended before it gave this input's result.
  void Lost(uint64_t index) {
    Outcome outcome;
    outcome.line = ErrorLine(inputs_[index].path, "worker",
                             "the worker process that ran this input ended without a result");
    waiting_[index] = outcome;
  }

  // Hands a free worker the next input; one that is gone takes none.
  void HandNext(Worker &worker) {
    if (!worker.alive || worker.running.size() >= in_flight_ || next_input_ >= inputs_.size()) return;
    uint64_t index = next_input_;
    if (send(worker.request, &index, sizeof index, MSG_NOSIGNAL) != sizeof index) {
      worker.alive = false;  // the input goes to another worker
      return;
    }
    next_input_++;
    worker.running.push_back(index);
  }

  // Waits for the next outcome from any worker and gives the freed worker
  // its next input.
  void Collect() {
    std::vector<pollfd> busy;
    std::vector<Worker *> whose;
    for (Worker &worker : pool_.workers) {
      if (worker.alive && !worker.running.empty()) {
        busy.push_back({worker.fd, POLLIN, 0});
        whose.push_back(&worker);
      }
    }
    if (busy.empty()) {
      // No worker is left: the inputs no one took have no result.
      while (next_input_ < inputs_.size()) Lost(next_input_++);
      return;
    }
    if (poll(busy.data(), busy.size(), -1) < 0) return;
    for (size_t k = 0; k < busy.size(); k++) {
      if (busy[k].revents == 0) continue;
      Worker &worker = *whose[k];
      uint64_t index = 0;
      std::optional<Outcome> outcome = ReadFrame(worker.fd, &index);
      if (!outcome || index != worker.running.front()) {
        worker.alive = false;
        for (uint64_t held : worker.running) Lost(held);
        worker.running.clear();
      } else {
        waiting_[index] = std::move(*outcome);
        worker.running.pop_front();
      }
      HandNext(worker);
    }
  }

  const std::vector<BatchInput> &inputs_;
  WorkerPool &pool_;
  size_t in_flight_;
  // The outcomes that came before those of earlier inputs, until their turn.
  std::map<uint64_t, Outcome> waiting_;
  uint64_t next_input_ = 0;
};

}  // namespace

int RunBatch(const Options &options, int out, int err) {
  Expansion expansion;
  for (const std::string &name : options.batch_inputs) ExpandNamed(name, &expansion);
  const std::vector<BatchInput> &inputs = expansion.inputs;

  if (options.firmware && !HasFirmwareRunner()) {
    WriteAll(
        err,
        "smm-run: --firmware: this build has no firmware runner (it needs the firmware preset's images)\n");
    return 2;
  }
  size_t by_default = Processors();
  if (options.firmware) by_default = std::min<size_t>(by_default, FirmwareRunsInMemory());
  size_t workers = std::min<size_t>(options.jobs != 0 ? options.jobs : by_default, inputs.size());
  workers = std::max<size_t>(workers, 1);
  WorkerPool pool;
  pool.workers.resize(workers);
  if (!StartWorkers(options, inputs, pool, err)) return 2;
  // An image batch's worker holds a few inputs, so that it always has the
  // next at hand; otherwise one, so that a slow input holds up no other.
  const size_t in_flight = options.image_path && !options.firmware ? kAhead + 1 : 1;
  std::optional<Dispatcher> dispatcher;
  if (workers > 1) dispatcher.emplace(inputs, pool, in_flight);

  Counts counts;
  Progress progress(err, out, inputs.size());
  bool output_ok = true;
  // With --firmware the lines wait until an input has got past QEMU's start:
  // when the first input that reaches it finds that QEMU cannot start a
  // machine, the batch says so once and ends, and no input has booted.
  bool qemu_unproven = options.firmware;
  std::string held, qemu_failure;
  for (size_t i = 0; i < inputs.size(); i++) {
    Outcome outcome = dispatcher ? dispatcher->Take(i) : RunOne(options, inputs[i]);
    if (outcome.kind == 'Q' && qemu_unproven) {
      qemu_failure = outcome.error;
      for (Worker &other : pool.workers) {
        if (other.pid > 0) kill(other.pid, SIGTERM);
      }
      break;
    }
    if (outcome.kind == 'Q') outcome.kind = 'W';
    bool ran = outcome.kind == 'L' || outcome.kind == 'F' || outcome.kind == 'E';
    if (qemu_unproven && ran) {
      qemu_unproven = false;
      progress.BeforeLine();
      if (output_ok) output_ok = WriteAll(out, held);
      held.clear();
    }
    if (qemu_unproven) {
      held += outcome.line;
    } else {
      progress.BeforeLine();
      if (output_ok) output_ok = WriteAll(out, outcome.line);
    }
    counts.Add(outcome);
    progress.Update(i + 1);
  }
  dispatcher.reset();
  StopWorkers(pool);
  progress.Clear();
  if (!qemu_failure.empty()) {
    WriteAll(err, "smm-run: " + EscapeForLine(qemu_failure) + "; the batch stops before its first boot\n");
    return 2;
  }
  if (output_ok && !held.empty()) output_ok = WriteAll(out, held);
  WriteAll(err, Summary(counts, inputs.size(), expansion.skipped, output_ok));
  return counts.ExitStatus(output_ok);
}

}  // namespace vok::tool
