// smm-run --batch: one run per input, spread over worker processes (the
// driver keeps module globals, so runs do not share a process at the same
// time), one JSON line per input written in input order as the results come.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SmmRun.h"

namespace vok::tool {
namespace {

// Folders nest no deeper than this; a deeper one is an error object.
constexpr int kMaxFolderDepth = 16;

struct BatchInput {
  std::string path;
  std::string error;  // set when the input cannot even be named (a list that cannot be read)
};

// A JSON string (the same escaping as the reports').
std::string JsonText(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ReadAll(int fd, std::string *text) {
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(chunk, static_cast<size_t>(got));
  }
}

void Expand(const std::string &name, int depth, std::vector<BatchInput> *inputs) {
  if (name.starts_with("@")) {
    std::string list = name.substr(1), text;
    int fd = list == "-" ? 0 : open(list.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ReadAll(fd, &text);
    int saved = errno;
    if (fd > 0) close(fd);
    if (!ok) {
      inputs->push_back({name, list + ": cannot read the list of inputs: " + std::strerror(saved)});
      return;
    }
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
      Expand(line.substr(first), depth, inputs);
    }
    return;
  }
  struct stat info;
  if (stat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    inputs->push_back({name, ""});  // a file, or a path whose run says what is wrong
    return;
  }
  std::string folder = name;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat entry_point;
  if (stat((folder + "/smbios_entry_point").c_str(), &entry_point) == 0) {
    inputs->push_back({name, ""});  // laid out like /sys/firmware/dmi/tables
    return;
  }
  if (depth >= kMaxFolderDepth) {
    inputs->push_back({name, name + ": folders nest deeper than " + std::to_string(kMaxFolderDepth)});
    return;
  }
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) {
    inputs->push_back({name, name + ": cannot read the folder: " + std::strerror(errno)});
    return;
  }
  std::vector<std::string> entries;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') entries.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end());
  for (const std::string &entry : entries) Expand(folder + "/" + entry, depth + 1, inputs);
}

// The outcome of one input as a worker hands it to the parent.
struct Outcome {
  char kind = 'U';                    // 'L' loaded, 'E' load status an error, 'U' unreadable
  std::string load;                   // the load status name
  std::vector<std::string> warnings;  // codes
  std::string line;                   // the JSON line, with its newline
};

Outcome RunOne(const Options &batch_options, const BatchInput &input) {
  Outcome outcome;
  std::string head = "{\"schema_version\": " + std::to_string(kJsonSchemaVersion) +
                     ", \"input\": " + JsonText(input.path) + ", ";
  std::string error = input.error;
  if (error.empty()) {
    Options options = batch_options;
    options.batch = false;
    options.batch_inputs.clear();
    options.smbios_path = input.path;
    RunResult run = RunDriver(options);
    if (run.report) {
      outcome.kind = run.report->Loaded() ? 'L' : 'E';
      outcome.load = CallStatusName(run.report->load);
      for (const Warning &w : run.report->warnings) outcome.warnings.push_back(w.code);
      std::string line = FormatJsonLine(*run.report);
      // {"schema_version": 1,...: the input goes right after the version.
      size_t comma = line.find(',');
      outcome.line = head + line.substr(comma + 1);
      return outcome;
    }
    error = run.error;
  }
  outcome.line = head + "\"error\": " + JsonText(error) + "}\n";
  return outcome;
}

// Frames on a worker's pipe: the size, then kind, load status, warning codes
// and the line, separated by NULs.
std::string Frame(const Outcome &outcome) {
  std::string body(1, outcome.kind);
  body += outcome.load + '\0';
  for (size_t i = 0; i < outcome.warnings.size(); i++) body += (i ? "," : "") + outcome.warnings[i];
  body += '\0';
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

std::optional<Outcome> ReadFrame(int fd) {
  uint32_t size = 0;
  if (!ReadExactly(fd, &size, sizeof size)) return std::nullopt;
  std::string body(size, '\0');
  if (size == 0 || !ReadExactly(fd, body.data(), size)) return std::nullopt;
  Outcome outcome;
  outcome.kind = body[0];
  size_t load_end = body.find('\0', 1);
  size_t codes_end = body.find('\0', load_end + 1);
  if (load_end == std::string::npos || codes_end == std::string::npos) return std::nullopt;
  outcome.load = body.substr(1, load_end - 1);
  std::string codes = body.substr(load_end + 1, codes_end - load_end - 1);
  for (size_t start = 0; start < codes.size();) {
    size_t end = codes.find(',', start);
    if (end == std::string::npos) end = codes.size();
    outcome.warnings.push_back(codes.substr(start, end - start));
    start = end + 1;
  }
  outcome.line = body.substr(codes_end + 1);
  return outcome;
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

class Progress {
 public:
  Progress(int fd, size_t total) : fd_(fd), total_(total), on_terminal_(isatty(fd) == 1) {}
  void Update(size_t done) {
    if (!on_terminal_) return;
    double now = Now();
    if (done != total_ && now - last_ < 0.1) return;
    last_ = now;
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
  double last_ = 0;
};

}  // namespace

int RunBatch(const Options &options, int out, int err) {
  std::vector<BatchInput> inputs;
  for (const std::string &name : options.batch_inputs) Expand(name, 0, &inputs);

  size_t workers = std::min<size_t>(options.jobs != 0 ? options.jobs : Processors(), inputs.size());
  workers = std::max<size_t>(workers, 1);
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    bool alive = true;
  };
  std::vector<Worker> pool(workers);
  // One worker runs in this process; more fork, and worker w takes the
  // inputs w, w + workers, w + 2 * workers, ...
  if (workers > 1) {
    for (size_t w = 0; w < workers; w++) {
      int fds[2];
      if (pipe(fds) != 0) {
        WriteAll(err, std::string("smm-run: --batch: cannot make a pipe: ") + std::strerror(errno) + "\n");
        return 2;
      }
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        for (size_t v = 0; v < w; v++) close(pool[v].fd);
        signal(SIGPIPE, SIG_DFL);
        for (size_t i = w; i < inputs.size(); i += workers) {
          if (!WriteAll(fds[1], Frame(RunOne(options, inputs[i])))) _exit(1);
        }
        _exit(0);
      }
      close(fds[1]);
      if (pid < 0) {
        close(fds[0]);
        WriteAll(err, std::string("smm-run: --batch: cannot start a worker: ") + std::strerror(errno) + "\n");
        for (size_t v = 0; v < w; v++) kill(pool[v].pid, SIGTERM);
        return 2;
      }
      pool[w] = {pid, fds[0], true};
    }
  }

  size_t loaded = 0, load_errors = 0, unreadable = 0;
  std::map<std::string, size_t> by_status;
  std::map<std::string, std::pair<size_t, size_t>> by_warning;  // times, inputs
  Progress progress(err, inputs.size());
  bool output_ok = true;
  for (size_t i = 0; i < inputs.size(); i++) {
    std::optional<Outcome> outcome;
    Worker &worker = pool[i % workers];
    if (workers == 1) {
      outcome = RunOne(options, inputs[i]);
    } else if (worker.alive) {
      outcome = ReadFrame(worker.fd);
      if (!outcome) worker.alive = false;
    }
    if (!outcome) {
      // The worker ended before it gave this input's result.
      Outcome lost;
      lost.line = "{\"schema_version\": " + std::to_string(kJsonSchemaVersion) +
                  ", \"input\": " + JsonText(inputs[i].path) +
                  ", \"error\": \"the worker process that ran this input ended without a result\"}\n";
      outcome = lost;
    }
    if (output_ok) output_ok = WriteAll(out, outcome->line);
    if (outcome->kind == 'L') loaded++;
    if (outcome->kind == 'E') load_errors++;
    if (outcome->kind == 'U') unreadable++;
    if (outcome->kind != 'U') by_status[outcome->load]++;
    std::vector<std::string> seen;
    for (const std::string &code : outcome->warnings) {
      auto &[times, in_inputs] = by_warning[code];
      times++;
      if (std::find(seen.begin(), seen.end(), code) == seen.end()) {
        in_inputs++;
        seen.push_back(code);
      }
    }
    progress.Update(i + 1);
  }
  for (Worker &worker : pool) {
    if (worker.fd >= 0) close(worker.fd);
    if (worker.pid > 0) waitpid(worker.pid, nullptr, 0);
  }
  progress.Clear();

  char line[512];
  std::string summary;
  std::snprintf(line, sizeof line,
                "smm-run: batch: %zu inputs: %zu loaded, %zu with a load error, %zu unreadable\n",
                inputs.size(), loaded, load_errors, unreadable);
  summary += line;
  for (const auto &[status, count] : by_status) {
    std::snprintf(line, sizeof line, "smm-run: batch: load status %s: %zu\n", status.c_str(), count);
    summary += line;
  }
  for (const auto &[code, counts] : by_warning) {
    std::snprintf(line, sizeof line, "smm-run: batch: warning %s: %zu times in %zu inputs\n", code.c_str(),
                  counts.first, counts.second);
    summary += line;
  }
  if (!output_ok) summary += "smm-run: batch: standard output could not be written to the end\n";
  WriteAll(err, summary);
  if (unreadable > 0 || !output_ok) return 2;
  return load_errors > 0 ? 1 : 0;
}

}  // namespace vok::tool
