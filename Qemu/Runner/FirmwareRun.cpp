#include "FirmwareRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>

#include "FvTool/FirmwareVolume.h"
#include "Host/SimPlatform/DataExtract.h"
#include "Host/SimPlatform/DebugMessageFormat.h"
#include "Host/SimPlatform/StatusCode.h"
#include <Pi/PiStatusCode.h>
#include "Probes/ProbeProtocol.h"

extern char **environ;

namespace vok::qemu {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

uint64_t Fnv1a(uint64_t hash, const std::vector<uint8_t> &bytes) {
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ULL;
  return hash;
}

std::string Hex64(uint64_t v) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

ConsoleRun RunWithConsole(const std::vector<std::string> &argv, const std::string &stderr_path,
                          Clock::time_point deadline,
                          const std::function<bool(const std::string &)> &line_ends_run,
                          const std::function<void(const std::string &)> &on_line) {
  ConsoleRun run;
  int fds[2];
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
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    run.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return run;
  }
  run.started = true;
  std::string pending;
  char buffer[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // QEMU closed its output: it has ended
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      std::string line = pending.substr(start, end - start);
      start = end + 1;
      on_line(line);
      if (!run.stopped && line_ends_run(line)) run.stopped = true;
    }
    pending.erase(0, start);
    if (run.stopped) break;
  }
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

std::string Tail(const std::string &path, size_t bytes) {
  auto data = ReadFile(path);
  if (!data) return "";
  std::string text(data->begin(), data->end());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// The probes' lines may end cut short (a run that was stopped): every field
// reads without throwing, and what is not hexadecimal ends a byte string.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::vector<uint8_t> FromHex(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

uint64_t Number(const std::map<std::string, std::string> &fields, const std::string &key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  return std::strtoull(it->second.c_str(), nullptr, 0);
}

uint64_t Little(const std::vector<uint8_t> &bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); i++)
    v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

}  // namespace

void DecodeDebugMessage(DebugMessage &m) {
  static const uint8_t kDebugGuid[16] = {0x46, 0x92, 0x4E, 0x9A, 0x53, 0xD5, 0xD5, 0x11,
                                         0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9};
  if (m.data.size() < 20 || Little(m.data, 0, 2) != 20 || std::memcmp(&m.data[4], kDebugGuid, 16) != 0)
    return;
  std::vector<uint8_t> record(m.data.begin() + 20, m.data.end());
  if (record.size() < VOK_DEBUG_RECORD_FORMAT_OFFSET) return;
  m.is_debug = true;
  m.level = static_cast<uint32_t>(Little(record, 0, 4));
  for (size_t i = 0; i < 12; i++) m.slots[i] = Little(record, VOK_DEBUG_RECORD_SLOTS_OFFSET + 8 * i, 8);
  for (size_t i = VOK_DEBUG_RECORD_FORMAT_OFFSET; i < record.size() && record[i] != 0; i++) {
    m.format += static_cast<char>(record[i]);
  }
}

std::vector<int> StringSlots(const std::string &f) {
  std::vector<int> slots;
  int slot = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    size_t j = i + 1;
    while (j < f.size() && std::strchr(" +-.0123456789lL*", f[j]) != nullptr) {
      if (f[j] == '*') slot++;
      j++;
    }
    if (j >= f.size()) break;
    i = j;
    if (std::strchr("pXxdusSagtcr", f[j]) == nullptr) continue;
    if (f[j] == 'a') slots.push_back(slot);
    slot++;
  }
  return slots;
}

namespace {

void ParseLog(const std::string &log, FirmwareResult &result) {
  std::istringstream lines(log);
  std::string line;
  std::vector<AddStringCall> pending;
  bool done = false;
  bool locked_seen = false;
  bool first_smi_seen = false;
  while (std::getline(lines, line)) {
    if (line.rfind("VOK ", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    std::string kind, word;
    words >> kind;
    std::map<std::string, std::string> f;
    while (words >> word) {
      size_t eq = word.find('=');
      if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (kind == "smbios") {
      result.smbios.push_back(
          {static_cast<int>(Number(f, "version")), FromHex(f["entry"]), FromHex(f["table"])});
    } else if (kind == "hidden") {
      result.hidden.push_back(line.substr(11));
    } else if (kind == "image") {
      result.driver_dispatched = true;
    } else if (kind == "load") {
      result.load_status = Number(f, "status");
    } else if (kind == "status") {
      DebugMessage m;
      m.type = static_cast<uint32_t>(Number(f, "type"));
      m.value = static_cast<uint32_t>(Number(f, "value"));
      m.instance = static_cast<uint32_t>(Number(f, "instance"));
      m.caller = FromHex(f["caller"]);
      m.data = FromHex(f["data"]);
      DecodeDebugMessage(m);
      result.messages.push_back(m);
    } else if (kind == "string" && !result.messages.empty()) {
      int slot = static_cast<int>(Number(f, "slot"));
      auto text = FromHex(f.count("text") ? f["text"] : "-");
      result.messages.back().strings[slot] = std::string(text.begin(), text.end());
    } else if (kind == "protocol") {
      result.protocol_found = Number(f, "found") != 0;
    } else if (kind == "add") {
      AddStringCall a;
      a.this_is_instance = Number(f, "this") != 0;
      a.arg2 = Number(f, "arg2");
      a.arg3 = Number(f, "arg3");
      a.code = Number(f, "code");
      a.size_pointer = Number(f, "sizeptr");
      if (f.count("size")) a.size_on_entry = static_cast<uint16_t>(Number(f, "size"));
      if (f.count("string")) {
        auto text = FromHex(f["string"]);
        a.string = std::string(text.begin(), text.end());
      }
      a.buffer = Number(f, "buffer");
      a.status = Number(f, "status");
      pending.push_back(a);
    } else if (kind == "call") {
      ProtocolCall c;
      c.name = f["name"];
      c.number = static_cast<uint8_t>(Number(f, "number"));
      c.status = Number(f, "status");
      c.size = static_cast<uint16_t>(Number(f, "size"));
      c.changed = Number(f, "changed");
      c.buffer = Number(f, "buffer");
      c.size_pointer = Number(f, "sizeptr");
      c.record = FromHex(f["record"]);
      c.sequence = static_cast<uint32_t>(Number(f, "seq"));
      c.locked = Number(f, "locked") != 0;
      c.messages = static_cast<uint32_t>(Number(f, "messages"));
      c.adds = std::move(pending);
      pending.clear();
      result.calls.push_back(c);
    } else if (kind == "end-of-dxe") {
      result.end_of_dxe_seen = true;
    } else if (kind == "locked") {
      locked_seen = result.end_of_dxe_seen && !first_smi_seen;
    } else if (kind == "smi") {
      first_smi_seen = true;
      result.locked_before_first_request = locked_seen && Number(f, "locked") != 0;
    } else if (kind == "repeat") {
      RepeatedCalls &r = result.repeat;
      r.reported = true;
      r.calls = static_cast<uint32_t>(Number(f, "calls"));
      r.mismatches = static_cast<uint32_t>(Number(f, "mismatches"));
      r.first_mismatch = static_cast<uint32_t>(Number(f, "first-mismatch"));
      r.unlocked = static_cast<uint32_t>(Number(f, "unlocked"));
      r.messages = static_cast<uint32_t>(Number(f, "messages"));
    } else if (kind == "fault" && !result.fault) {
      // The first fault is the one the run reports; the firmware's own
      // handler, which the report hands on to, may fault again.
      SmmFault fault;
      fault.vector = static_cast<uint32_t>(Number(f, "vector"));
      fault.address = Number(f, "address");
      fault.rip = Number(f, "rip");
      fault.error_code = Number(f, "error");
      result.fault = fault;
    } else if (kind == "paging") {
      for (const auto &[name, value] : f) {
        size_t colon = value.find(':');
        if (colon != std::string::npos) result.paging[name] = value.substr(colon + 1);
      }
    } else if (kind == "touch") {
      result.touched_address = Number(f, "address");
    } else if (kind == "error") {
      result.probe_errors.push_back(line.substr(4));
    } else if (kind == "done") {
      done = true;
    }
  }
  result.ran = done;
}

std::string Join(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::atomic<int> g_run_counter{0};

}  // namespace

FirmwareSetup DefaultSetup() {
  FirmwareSetup setup;
  setup.code_image = VOK_QEMU_OVMF_CODE;
  setup.vars_template = VOK_QEMU_OVMF_VARS;
  setup.driver_image = VOK_QEMU_DRIVER_IMAGE;
  setup.marker_image = VOK_QEMU_PROBE_DIR "/VokSmbiosMarkerDxe.efi";
  setup.pre_probe_image = VOK_QEMU_PROBE_DIR "/VokPreProbeSmm.efi";
  setup.post_probe_image = VOK_QEMU_PROBE_DIR "/VokPostProbeSmm.efi";
  setup.smi_caller_image = VOK_QEMU_PROBE_DIR "/VokSmiCallerDxe.efi";
  setup.work_dir = VOK_QEMU_WORK_DIR;
  return setup;
}

std::optional<std::string> BuildFirmware(const FirmwareSetup &setup, std::string *error, double *seconds) {
  auto start = Clock::now();
  struct Piece {
    const std::string *path;
    const char *what;
  };
  const Piece pieces[] = {{&setup.code_image, "code image"},       {&setup.marker_image, "marker driver"},
                          {&setup.pre_probe_image, "pre-probe"},   {&setup.driver_image, "driver image"},
                          {&setup.post_probe_image, "post-probe"}, {&setup.smi_caller_image, "SMI caller"}};
  std::vector<std::vector<uint8_t>> contents;
  uint64_t hash = 0xCBF29CE484222325ULL ^ setup.compression_level;
  for (const Piece &p : pieces) {
    auto bytes = ReadFile(*p.path);
    if (!bytes) {
      *error = std::string("cannot read the ") + p.what + " " + *p.path;
      return std::nullopt;
    }
    // Each driver must be an x86-64 PE32+ image: "MZ", then "PE\0\0", machine 0x8664, magic 0x20B.
    if (p.path != &setup.code_image) {
      const std::vector<uint8_t> &b = *bytes;
      size_t pe = b.size() >= 0x40
                      ? (b[0x3C] | b[0x3D] << 8 | b[0x3E] << 16 | static_cast<size_t>(b[0x3F]) << 24)
                      : 0;
      bool ok = b.size() >= 0x40 && b[0] == 'M' && b[1] == 'Z' && pe + 26 <= b.size() && b[pe] == 'P' &&
                b[pe + 1] == 'E' && b[pe + 2] == 0 && b[pe + 3] == 0 && b[pe + 4] == 0x64 &&
                b[pe + 5] == 0x86 && b[pe + 24] == 0x0B && b[pe + 25] == 0x02;
      if (!ok) {
        *error = std::string("the ") + p.what + " " + *p.path + " is not an x86-64 PE32+ image";
        return std::nullopt;
      }
    }
    hash = Fnv1a(hash, *bytes);
    contents.push_back(std::move(*bytes));
  }
  std::error_code ec;
  fs::create_directories(setup.work_dir, ec);
  std::string path = (fs::path(setup.work_dir) / ("firmware-" + Hex64(hash) + ".fd")).string();
  // One build at a time: tests that start together wait for the first one's image.
  struct BuildLock {
    int fd;
    explicit BuildLock(const std::string &file) : fd(open(file.c_str(), O_RDWR | O_CREAT, 0644)) {
      if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~BuildLock() {
      if (fd >= 0) close(fd);
    }
  } lock((fs::path(setup.work_dir) / "build.lock").string());
  if (fs::exists(path)) {
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);  // in use: kept by the clean-up below
    if (seconds) *seconds = Since(start);
    return path;
  }
  using fv::Guid;
  const Guid ready = *Guid::Parse(VOK_SMBIOS_READY_PROTOCOL_GUID_TEXT);
  auto driver_file = [&](const char *guid, uint8_t type, const char *name, const std::vector<uint8_t> &pe,
                         std::vector<Guid> depex) {
    uint8_t depex_type = type == fv::kFileTypeSmm ? fv::kSectionSmmDepex : fv::kSectionDxeDepex;
    return fv::FfsFile(*Guid::Parse(guid), type,
                       {fv::DepexSection(depex_type, depex), fv::Section(fv::kSectionPe32, pe),
                        fv::UserInterfaceSection(name)});
  };
  // The order in the volume is the order of dispatch among drivers that become
  // ready together: the pre-probe, the driver, the post-probe.
  std::vector<fv::Bytes> files = {
      driver_file(VOK_MARKER_FILE_GUID_TEXT, fv::kFileTypeDriver, "VokSmbiosMarkerDxe", contents[1], {}),
      driver_file(VOK_PRE_PROBE_FILE_GUID_TEXT, fv::kFileTypeSmm, "VokPreProbeSmm", contents[2], {ready}),
      driver_file(VOK_DRIVER_FILE_GUID_TEXT, fv::kFileTypeSmm, "VokCpuStateInfoSmm", contents[3], {ready}),
      driver_file(VOK_POST_PROBE_FILE_GUID_TEXT, fv::kFileTypeSmm, "VokPostProbeSmm", contents[4], {ready}),
      driver_file(VOK_SMI_CALLER_FILE_GUID_TEXT, fv::kFileTypeDriver, "VokSmiCallerDxe", contents[5], {}),
  };
  auto image = fv::AddFilesToDxeVolume(contents[0], files, setup.compression_level, error);
  if (!image) return std::nullopt;
  std::string temporary = path + ".tmp" + std::to_string(getpid());
  if (!WriteFile(temporary, *image)) {
    *error = "cannot write " + temporary;
    return std::nullopt;
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    *error = "cannot rename " + temporary + ": " + ec.message();
    return std::nullopt;
  }
  // Images of other inputs that nobody has used for a day go.
  for (const fs::directory_entry &entry : fs::directory_iterator(setup.work_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("firmware-", 0) == 0 && entry.path() != fs::path(path) &&
        fs::last_write_time(entry.path(), ec) < fs::file_time_type::clock::now() - std::chrono::hours(24)) {
      fs::remove(entry.path(), ec);
    }
  }
  if (seconds) *seconds = Since(start);
  return path;
}

std::vector<std::vector<uint8_t>> SplitStructures(const std::vector<uint8_t> &table,
                                                  std::optional<size_t> *malformed_at) {
  std::vector<std::vector<uint8_t>> structures;
  if (malformed_at != nullptr) malformed_at->reset();
  size_t p = 0;
  while (p < table.size()) {
    size_t length = p + 4 <= table.size() ? table[p + 1] : 0;
    size_t q = p + length;
    // The string set ends at the first double NUL (a structure without strings has just the two).
    while (length >= 4 && q + 1 < table.size() && !(table[q] == 0 && table[q + 1] == 0)) q++;
    if (length < 4 || q + 1 >= table.size()) {
      if (malformed_at != nullptr) *malformed_at = p;
      break;
    }
    if (table[p] == 127) break;
    structures.emplace_back(table.begin() + static_cast<std::ptrdiff_t>(p),
                            table.begin() + static_cast<std::ptrdiff_t>(q + 2));
    p = q + 2;
  }
  return structures;
}

std::string RenderMessage(const DebugMessage &m) {
  // The listener's own formatter, with each "%a" argument pointing at a copy
  // of the string that the firmware's memory held.
  sim::DebugSlots slots = m.slots;
  std::vector<std::string> copies;
  copies.reserve(m.strings.size());
  for (const auto &[slot, text] : m.strings) {
    if (slot < 0 || slot >= static_cast<int>(slots.size())) continue;
    copies.push_back(text);
    slots[static_cast<size_t>(slot)] = reinterpret_cast<uint64_t>(copies.back().c_str());
  }
  return sim::FormatDebugMessage(m.format, slots);
}

TimeSplit SplitTime(const FirmwareResult &r) {
  TimeSplit split;
  const FirmwareResult::Timeline &t = r.timeline;
  if (t.end < 0 || t.last_report < 0 || t.pre_probe < 0) return split;
  split.end = t.end - t.last_report;
  if (t.ready_to_boot >= 0 && t.driver_loaded >= 0) {
    split.probes = (t.driver_loaded - t.pre_probe) + (t.last_report - t.ready_to_boot);
  } else {
    split.probes = t.last_report - t.pre_probe;
  }
  split.firmware = t.end - split.end - split.probes;
  return split;
}

std::string CheckQemu(const FirmwareSetup &setup) {
  if (!fs::exists(setup.code_image)) return "no code image with an SMM core at " + setup.code_image;
  if (!fs::exists(setup.vars_template)) return "no variable store template at " + setup.vars_template;
  std::error_code ec;
  fs::create_directories(setup.work_dir, ec);
  std::string log = (fs::path(setup.work_dir) / ("check-" + std::to_string(getpid()) + ".log")).string();
  // A paused q35 machine with SMM and the firmware's flash, with its QMP
  // monitor on standard output: the monitor's greeting comes once the machine
  // is built, so QEMU is stopped as soon as it has said it.
  bool greeted = false;
  ConsoleRun run = RunWithConsole(
      {setup.qemu, "-machine", "q35,smm=on", "-accel", "tcg", "-display", "none", "-nodefaults", "-S",
       "-global", "driver=cfi.pflash01,property=secure,value=on", "-drive",
       "if=pflash,format=raw,unit=0,readonly=on,file=" + setup.code_image, "-qmp", "stdio"},
      log, Clock::now() + std::chrono::seconds(30),
      [](const std::string &line) { return line.find("\"QMP\"") != std::string::npos; },
      [&](const std::string &line) { greeted = greeted || line.find("\"QMP\"") != std::string::npos; });
  std::string said = Tail(log, 300);
  fs::remove(log, ec);
  if (greeted) return "";
  if (!run.started) return run.error;
  if (run.timed_out) return setup.qemu + " -machine q35,smm=on gave no QMP greeting within 30 s";
  return setup.qemu + " -machine q35,smm=on does not start (exit " + std::to_string(run.exit_status) +
         "): " + said;
}

namespace {

// What a finished SMI run failed to show, or "".
std::string SmiPathProblem(const FirmwareResult &r) {
  if (r.path != CallPath::kSmi) return "";
  if (!r.probe_errors.empty()) return "a probe reported an error: " + r.probe_errors.front();
  if (!r.protocol_found) return "";  // the driver did not publish its protocol: nothing was called
  if (!r.end_of_dxe_seen) return "the SMI probe saw no end of DXE";
  if (!r.locked_before_first_request) return "SMM was not seen locked before the first request";
  for (const ProtocolCall &c : r.calls) {
    if (!c.locked) return "the answer to " + c.name + " came from an SMM that was not locked";
  }
  if (!r.repeat.reported) return "the repeated SMI calls did not report";
  if (r.repeat.unlocked != 0) return "repeated SMI calls answered before SMM was locked";
  if (r.repeat.mismatches != 0) {
    return std::to_string(r.repeat.mismatches) + " of " + std::to_string(r.repeat.calls) +
           " repeated SMI calls answered differently from the first ones (first: call " +
           std::to_string(r.repeat.first_mismatch) + ")";
  }
  return "";
}

}  // namespace

FirmwareResult RunFirmware(const FirmwareSetup &setup, const FirmwareJob &job) {
  FirmwareResult result;
  std::string error;
  auto firmware = BuildFirmware(setup, &error, &result.build_seconds);
  if (!firmware) {
    result.error = error;
    return result;
  }
  result.firmware_image = *firmware;
  fs::path dir =
      fs::path(setup.work_dir) / ("run-" + std::to_string(getpid()) + "-" + std::to_string(g_run_counter++));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  fs::copy_file(setup.vars_template, dir / "vars.fd", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    result.error = "cannot copy the variable store: " + ec.message();
    return result;
  }

  VOK_PROBE_CONFIG config{};
  config.Signature = VOK_PROBE_CONFIG_SIGNATURE;
  config.Flags =
      VOK_PROBE_WATCH_LOAD | (job.status_code ? VOK_PROBE_STATUS_CODE : 0) |
      (job.data_extract ? VOK_PROBE_DATA_EXTRACT : 0) | (job.hide_smbios3 ? VOK_PROBE_HIDE_SMBIOS3 : 0) |
      (job.hide_smbios2 ? VOK_PROBE_HIDE_SMBIOS2 : 0) |
      (job.calls == CallPath::kSmi ? VOK_PROBE_SMI_CALLS : 0) |
      (job.touch_smbios ? VOK_PROBE_TOUCH_SMBIOS : 0) | (job.unmap_smbios ? VOK_PROBE_UNMAP_SMBIOS : 0) |
      (job.zero_record ? VOK_PROBE_ZERO_RECORD : 0) |
      (job.touch_caller_data ? VOK_PROBE_TOUCH_SMBIOS | VOK_PROBE_TOUCH_CALLER_DATA : 0);
  config.Capacity = job.capacity;
  config.Repeats = job.repeats;
  std::vector<uint8_t> config_bytes(sizeof config);
  std::memcpy(config_bytes.data(), &config, sizeof config);
  WriteFile((dir / "probe-config.bin").string(), config_bytes);

  std::string machine = "q35,smm=on";
  if (job.entry_point_bits) machine += ",smbios-entry-point-type=" + std::to_string(*job.entry_point_bits);
  int sockets = 0;
  std::vector<std::string> smbios_args;
  for (size_t i = 0; i < job.structures.size(); i++) {
    std::string path = (dir / ("smbios-" + std::to_string(i) + ".bin")).string();
    WriteFile(path, job.structures[i]);
    smbios_args.push_back("-smbios");
    smbios_args.push_back("file=" + path);
    if (!job.structures[i].empty() && job.structures[i][0] == 4) sockets++;
  }
  if (sockets == 0) sockets = 2;
  std::string probe_log = (dir / "probe.log").string();
  std::string index_log = (dir / "index-port.log").string();
  std::vector<std::string> argv = {
      setup.qemu, "-machine", machine, "-accel", "tcg", "-m", "256", "-display", "none", "-nodefaults",
      "-no-reboot",
      // One socket per Type 4 structure, but only the first processor
      // present: every SMI then runs on that one processor, with no
      // rendezvous of emulated processors, which under TCG on a loaded host
      // can stretch the boot's SMIs (the variable services') to minutes.
      "-smp", "1,sockets=" + std::to_string(sockets) + ",maxcpus=" + std::to_string(sockets), "-global",
      "driver=cfi.pflash01,property=secure,value=on", "-drive",
      "if=pflash,format=raw,unit=0,readonly=on,file=" + *firmware, "-drive",
      "if=pflash,format=raw,unit=1,file=" + (dir / "vars.fd").string(), "-chardev",
      "stdio,id=probe,signal=off", "-device",
      "isa-debugcon,iobase=" + std::to_string(VOK_PROBE_DEBUGCON_PORT) + ",chardev=probe", "-device",
      "isa-debug-exit,iobase=" + std::to_string(VOK_PROBE_EXIT_PORT) + ",iosize=0x01", "-chardev",
      "file,id=cmosindex,path=" + index_log, "-device",
      "isa-debugcon,iobase=0x72,chardev=cmosindex,readback=" + std::to_string(job.index_readback), "-fw_cfg",
      "name=" VOK_PROBE_FW_CFG_NAME ",file=" + (dir / "probe-config.bin").string()};
  if (job.debug_selector) {
    argv.insert(argv.end(), {"-chardev", "null,id=cmosdata", "-device",
                             "isa-debugcon,iobase=0x73,chardev=cmosdata,readback=" +
                                 std::to_string(*job.debug_selector)});
  }
  argv.insert(argv.end(), smbios_args.begin(), smbios_args.end());
  WriteFile((dir / "command.txt").string(), [&] {
    std::string c = Join(argv) + "\n";
    return std::vector<uint8_t>(c.begin(), c.end());
  }());

  auto start = Clock::now();
  std::string output = (dir / "qemu-output.txt").string();
  // The probes' lines arrive on QEMU's standard output; the run is over once
  // the last probe has reported (or a fault was reported), and QEMU is
  // stopped then rather than waited for.
  auto stamp = [&](const std::string &line) {
    double at = Since(start);
    auto is = [&](const char *prefix) { return line.rfind(prefix, 0) == 0; };
    if (result.timeline.first_line < 0 && is("VOK ")) result.timeline.first_line = at;
    if (result.timeline.pre_probe < 0 && is("VOK pre ")) result.timeline.pre_probe = at;
    if (is("VOK load ") || is("VOK post")) {
      if (result.timeline.driver_loaded < 0) result.timeline.driver_loaded = at;
    }
    if (is("VOK ready-to-boot")) result.timeline.ready_to_boot = at;
    if (is("VOK done") || is("VOK fault")) result.timeline.last_report = at;
    result.log += line;
    result.log += '\n';
    result.line_seconds.push_back(at);
  };
  ConsoleRun run = RunWithConsole(
      argv, output, start + std::chrono::seconds(setup.timeout_seconds),
      [](const std::string &line) { return line == "VOK done" || line.rfind("VOK fault", 0) == 0; }, stamp);
  result.timeline.end = Since(start);
  result.boot_seconds = result.timeline.end;
  if (run.timed_out)
    error = setup.qemu + " did not finish within " + std::to_string(setup.timeout_seconds) + " s";
  if (!run.error.empty()) error = run.error;
  int rc = run.exit_status;
  WriteFile(probe_log, std::vector<uint8_t>(result.log.begin(), result.log.end()));
  auto writes = ReadFile(index_log);
  if (writes) result.index_writes = *writes;
  result.path = job.calls;
  ParseLog(result.log, result);
  if (result.ran) result.error = SmiPathProblem(result);
  if (result.fault) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "a fault in SMM: vector %u at address 0x%llx (rip 0x%llx, error code 0x%llx)",
                  result.fault->vector, static_cast<unsigned long long>(result.fault->address),
                  static_cast<unsigned long long>(result.fault->rip),
                  static_cast<unsigned long long>(result.fault->error_code));
    result.ran = false;
    error = text;
  } else if (!result.error.empty()) {
    result.ran = false;
    error = result.error;
  }
  if (!result.ran) {
    result.error = !error.empty()
                       ? error
                       : "QEMU ended (exit " + std::to_string(rc) + ") before the last probe reported";
    std::string said = Tail(output, 400);
    if (!said.empty()) result.error += ": " + said;
    result.error += " (the run's files are kept in " + dir.string() + ")";
  }
  if (!setup.keep_logs && result.ran) fs::remove_all(dir, ec);
  return result;
}

}  // namespace vok::qemu
