// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "QemuMachine.h"

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "Console.h"
#include "Interrupt.h"
#include "Probes/ProbeProtocol.h"

namespace vok::qemu {

namespace fs = std::filesystem;

std::vector<uint8_t> ProbeConfigBytes(const FirmwareJob &job) {
  VOK_PROBE_CONFIG config{};
  config.Signature = VOK_PROBE_CONFIG_SIGNATURE;
  config.Flags =
      VOK_PROBE_WATCH_LOAD | (job.status_code ? VOK_PROBE_STATUS_CODE : 0) |
      (job.data_extract ? VOK_PROBE_DATA_EXTRACT : 0) | (job.hide_smbios3 ? VOK_PROBE_HIDE_SMBIOS3 : 0) |
      (job.hide_smbios2 ? VOK_PROBE_HIDE_SMBIOS2 : 0) |
      (job.calls == CallPath::kSmi ? VOK_PROBE_SMI_CALLS : 0) |
      (job.touch_smbios ? VOK_PROBE_TOUCH_SMBIOS : 0) | (job.unmap_smbios ? VOK_PROBE_UNMAP_SMBIOS : 0) |
      (job.zero_record ? VOK_PROBE_ZERO_RECORD : 0) |
      (job.fault_in_handler ? VOK_PROBE_FAULT_IN_HANDLER : 0) |
      (job.hang_in_handler ? VOK_PROBE_HANG_IN_HANDLER : 0) |
      (job.firmware_faults ? VOK_PROBE_FIRMWARE_FAULTS : 0) |
      (job.pool_overrun ? VOK_PROBE_POOL_OVERRUN : 0) | (job.null_read ? VOK_PROBE_NULL_READ : 0) |
      (job.smram_profile ? VOK_PROBE_SMRAM_PROFILE : 0) |
      (job.touch_caller_data ? VOK_PROBE_TOUCH_SMBIOS | VOK_PROBE_TOUCH_CALLER_DATA : 0);
  config.Capacity = job.capacity;
  config.Repeats = job.repeats;
  std::vector<uint8_t> bytes(sizeof config);
  std::memcpy(bytes.data(), &config, sizeof config);
  return bytes;
}

int PresentProcessors(const FirmwareJob &job) {
  int sockets = 0;
  for (const std::vector<uint8_t> &s : job.structures) sockets += !s.empty() && s[0] == 4 ? 1 : 0;
  if (sockets == 0) sockets = 2;
  return std::clamp(job.processors, 1, sockets);
}

std::vector<std::string> QemuArguments(const FirmwareSetup &setup, const FirmwareJob &job,
                                       const std::string &firmware_image, const std::string &run_dir) {
  const fs::path dir(run_dir);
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
  int present = PresentProcessors(job);
  std::string index_log = (dir / kIndexPortLog).string();
  std::vector<std::string> argv = {
      setup.qemu, "-machine", machine, "-accel", present > 1 ? "tcg,thread=multi" : "tcg", "-m", "256",
      "-display", "none", "-nodefaults", "-no-reboot",
      // One socket per Type 4 structure, but by default only the first
      // processor present: every SMI then runs on that one processor, with
      // no rendezvous of emulated processors, which under TCG on a loaded
      // host can stretch the boot's SMIs (the variable services') to minutes.
      "-smp",
      std::to_string(present) + ",sockets=" + std::to_string(sockets) + ",maxcpus=" + std::to_string(sockets),
      "-global", "driver=cfi.pflash01,property=secure,value=on", "-drive",
      "if=pflash,format=raw,unit=0,readonly=on,file=" + firmware_image, "-drive",
      "if=pflash,format=raw,unit=1,file=" + (dir / kVarsFile).string(), "-chardev",
      "stdio,id=probe,signal=off", "-device",
      "isa-debugcon,iobase=" + std::to_string(VOK_PROBE_DEBUGCON_PORT) + ",chardev=probe", "-device",
      "isa-debug-exit,iobase=" + std::to_string(VOK_PROBE_EXIT_PORT) + ",iosize=0x01", "-chardev",
      "file,id=cmosindex,path=" + index_log, "-device",
      "isa-debugcon,iobase=0x72,chardev=cmosindex,readback=" + std::to_string(job.index_readback), "-fw_cfg",
      "name=" VOK_PROBE_FW_CFG_NAME ",file=" + (dir / kProbeConfigFile).string()};
  if (setup.standalone_mm) {
    // The Standalone MM core copies the whole volume that holds the MM
    // drivers into MMRAM: QEMU's default TSEG is too small for it.
    argv.insert(argv.end(), {"-global", "mch.extended-tseg-mbytes=64"});
    auto memory = std::find(argv.begin(), argv.end(), "-m");
    if (memory != argv.end() && memory + 1 != argv.end()) memory[1] = "512";
  }
  if (job.debug_selector) {
    argv.insert(argv.end(), {"-chardev", "null,id=cmosdata", "-device",
                             "isa-debugcon,iobase=0x73,chardev=cmosdata,readback=" +
                                 std::to_string(*job.debug_selector)});
  }
  {
    // COM1: where a platform's status-code handler and its exception handlers
    // write; every run keeps it, so that a firmware's own fault report is read.
    argv.insert(argv.end(), {"-chardev", "file,id=serial,path=" + (dir / kSerialLog).string(), "-serial",
                             "chardev:serial"});
  }
  argv.insert(argv.end(), smbios_args.begin(), smbios_args.end());
  // QEMU's own record of every write to the APM ports: each write to the
  // control port 0xB2 raises an SMI.
  argv.insert(argv.end(), {"-D", (dir / kApmTraceFile).string(), "-trace", "apm_io_write"});
  // The monitor that the runner asks where the processors are when the
  // probes' log stops making progress.
  argv.insert(argv.end(), {"-qmp", "unix:" + MonitorSocketPath(run_dir) + ",server=on,wait=off"});
  return argv;
}

std::string MonitorSocketPath(const std::string &run_dir) {
  std::string path = (fs::path(run_dir) / "qmp.sock").string();
  if (path.size() < sizeof(sockaddr_un{}.sun_path)) return path;
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return (temporary / ("smm-run-qmp-" + std::to_string(std::hash<std::string>{}(run_dir)) + ".sock"))
      .string();
}

std::string PhaseOfMark(uint32_t mark) {
  switch (mark) {
    case VOK_APM_MARK(VOK_PHASE_BEFORE_LOCK):
      return "before-lock";
    case VOK_APM_MARK(VOK_PHASE_LOCKED):
      return "locked";
    case VOK_APM_MARK(VOK_PHASE_AFTER_EXIT_BOOT_SERVICES):
      return "after-exit-boot-services";
    case VOK_APM_MARK(VOK_PHASE_AFTER_VIRTUAL_ADDRESS_MAP):
      return "after-virtual-address-map";
    default:
      return "";
  }
}

std::map<uint32_t, uint32_t> CountApmSmis(const std::string &trace, uint32_t *total, uint32_t *open_mark) {
  std::map<uint32_t, uint32_t> counts;
  std::optional<uint32_t> mark;
  uint32_t all = 0;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    // "apm_io_write write addr=0x0 val=0x00", perhaps after a "pid@time:" prefix.
    size_t at = line.find("apm_io_write");
    size_t addr = line.find("addr=", at == std::string::npos ? 0 : at);
    size_t val = line.find("val=", addr == std::string::npos ? 0 : addr);
    if (at == std::string::npos || addr == std::string::npos || val == std::string::npos) continue;
    uint64_t port = std::strtoull(line.c_str() + addr + 5, nullptr, 0);
    uint32_t value = static_cast<uint32_t>(std::strtoull(line.c_str() + val + 4, nullptr, 0));
    if (port == 0) {
      all++;
      if (mark) counts[*mark]++;
    } else if (port == 1 && value >= VOK_APM_MARK(0) && value <= VOK_APM_MARK_END) {
      mark.reset();
      if (value != VOK_APM_MARK_END) {
        mark = value;
        counts[value] += 0;
      }
    }
  }
  if (total != nullptr) *total = all;
  if (open_mark != nullptr) *open_mark = mark.value_or(0);
  return counts;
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

std::string CheckQemu(const FirmwareSetup &setup) {
  if (!fs::exists(setup.code_image)) return "no code image with an SMM core at " + setup.code_image;
  if (!fs::exists(setup.vars_template)) return "no variable store template at " + setup.vars_template;
  // SIGINT or SIGTERM meanwhile: the paused QEMU is stopped and its log
  // removed before the process ends by the signal (see Interrupt.h).
  InterruptScope interrupts;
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

}  // namespace vok::qemu
