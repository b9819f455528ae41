#include "FirmwareRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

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

// Runs a program with its output in a file; kills it after the timeout.
// Returns its exit status, or -1 when it could not start or was killed.
int RunProcess(const std::vector<std::string> &argv, const std::string &output, int timeout_seconds,
               std::string *error, bool *timed_out = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      *error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
      return -1;
    }
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (timed_out != nullptr) *timed_out = true;
      *error = argv[0] + " did not finish within " + std::to_string(timeout_seconds) + " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
      c.adds = std::move(pending);
      pending.clear();
      result.calls.push_back(c);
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
  setup.work_dir = VOK_QEMU_WORK_DIR;
  return setup;
}

std::optional<std::string> BuildFirmware(const FirmwareSetup &setup, std::string *error, double *seconds) {
  auto start = Clock::now();
  struct Piece {
    const std::string *path;
    const char *what;
  };
  const Piece pieces[] = {{&setup.code_image, "code image"},
                          {&setup.marker_image, "marker driver"},
                          {&setup.pre_probe_image, "pre-probe"},
                          {&setup.driver_image, "driver image"},
                          {&setup.post_probe_image, "post-probe"}};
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

std::string CheckQemu(const FirmwareSetup &setup) {
  if (!fs::exists(setup.code_image)) return "no code image with an SMM core at " + setup.code_image;
  if (!fs::exists(setup.vars_template)) return "no variable store template at " + setup.vars_template;
  std::error_code ec;
  fs::create_directories(setup.work_dir, ec);
  std::string log = (fs::path(setup.work_dir) / ("check-" + std::to_string(getpid()) + ".log")).string();
  std::string error;
  // A paused q35 machine with SMM and the firmware's flash: still running
  // after a second means that it started.
  bool timed_out = false;
  int rc = RunProcess({setup.qemu, "-machine", "q35,smm=on", "-accel", "tcg", "-display", "none",
                       "-nodefaults", "-S", "-global", "driver=cfi.pflash01,property=secure,value=on",
                       "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + setup.code_image},
                      log, 1, &error, &timed_out);
  std::string said = Tail(log, 300);
  fs::remove(log, ec);
  if (timed_out) return "";
  if (rc == -1 && !error.empty()) return error;
  return setup.qemu + " -machine q35,smm=on does not start (exit " + std::to_string(rc) + "): " + said;
}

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
  config.Flags = VOK_PROBE_WATCH_LOAD | (job.status_code ? VOK_PROBE_STATUS_CODE : 0) |
                 (job.data_extract ? VOK_PROBE_DATA_EXTRACT : 0) |
                 (job.hide_smbios3 ? VOK_PROBE_HIDE_SMBIOS3 : 0) |
                 (job.hide_smbios2 ? VOK_PROBE_HIDE_SMBIOS2 : 0);
  config.Capacity = job.capacity;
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
      setup.qemu,
      "-machine",
      machine,
      "-accel",
      "tcg",
      "-m",
      "256",
      "-display",
      "none",
      "-nodefaults",
      "-no-reboot",
      "-smp",
      std::to_string(sockets) + ",sockets=" + std::to_string(sockets),
      "-global",
      "driver=cfi.pflash01,property=secure,value=on",
      "-drive",
      "if=pflash,format=raw,unit=0,readonly=on,file=" + *firmware,
      "-drive",
      "if=pflash,format=raw,unit=1,file=" + (dir / "vars.fd").string(),
      "-chardev",
      "file,id=probe,path=" + probe_log,
      "-device",
      "isa-debugcon,iobase=" + std::to_string(VOK_PROBE_DEBUGCON_PORT) + ",chardev=probe",
      "-device",
      "isa-debug-exit,iobase=" + std::to_string(VOK_PROBE_EXIT_PORT) + ",iosize=0x01",
      "-chardev",
      "file,id=cmosindex,path=" + index_log,
      "-device",
      "isa-debugcon,iobase=0x72,chardev=cmosindex,readback=" + std::to_string(job.index_readback),
      "-fw_cfg",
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
  int rc = RunProcess(argv, output, setup.timeout_seconds, &error);
  result.boot_seconds = Since(start);
  auto log = ReadFile(probe_log);
  result.log = log ? std::string(log->begin(), log->end()) : "";
  auto writes = ReadFile(index_log);
  if (writes) result.index_writes = *writes;
  ParseLog(result.log, result);
  // The post-probe ends QEMU through isa-debug-exit: (0x20 << 1) | 1.
  if (!result.ran) {
    result.error = !error.empty()
                       ? error
                       : "QEMU ended (exit " + std::to_string(rc) + ") before the post-probe finished";
    std::string said = Tail(output, 400);
    if (!said.empty()) result.error += ": " + said;
    result.error += " (the run's files are kept in " + dir.string() + ")";
  }
  if (!setup.keep_logs && result.ran) fs::remove_all(dir, ec);
  return result;
}

}  // namespace vok::qemu
