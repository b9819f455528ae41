// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// vok-firmware-run: boots the driver once under QEMU with the probes and
// prints the probes' lines; for looking at a run by hand.
//
//   vok-firmware-run [--selector V] [--hide3] [--hide2] [--no-data-extract] [--no-status-code]
//                    [--entry 32|64]
//                    [--calls smi|entry] [--repeats N] [--touch-smbios] [--unmap-smbios]
//                    [--touch-caller-data] [--ovmf CODE-IMAGE] [--mm traditional|standalone]
//                    [--processors N] [--fault-in-handler] [--hang-in-handler] [--firmware-faults]
//                    [--pool-overrun]
//                    [--null-read] [--serial] [--smram-profile] [--timeout S] [--times] [--keep DIR]
//                    [STRUCTURE-FILE...]
//
// --mm standalone runs a Standalone MM platform's code image (--ovmf, which
// must hold the standalone driver) as smm-run --mm standalone --firmware
// does: the standalone pre-probe, every possible processor present.
// --fault-in-handler and --hang-in-handler are the controls of the fault
// hooks and the watch for a hang: the probes' SMI handler executes ud2 at
// its first call of the driver, or loops for ever at its 300th.
// --firmware-faults leaves the faults in SMM to the firmware's own report (a
// DEBUG platform build); --pool-overrun and --null-read are the negative
// controls of its SMM pool guard and NULL-pointer detection; --serial prints
// what the firmware wrote to the serial port after the probes' lines.
// --times puts before each line the seconds from QEMU's start to its arrival;
// --keep DIR keeps the run's folder (probe log, QEMU's command line, output
// and APM trace) in DIR. An unknown option or a bad value is refused (exit 2)
// before anything boots; --help prints the usage.
//
// Exit status: 0 the run ended with the last probe's report, 1 it did not (a
// fault, a timeout, ...), 2 bad usage, 3 the emulator's own fault at the first
// SMI stopped the boot (EmulatorFault.h).
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>

#include "EmulatorFault.h"
#include "FirmwareRun.h"

namespace {

const char kUsage[] =
    "usage: vok-firmware-run [--selector V] [--hide3] [--hide2] [--no-data-extract] [--no-status-code]\n"
    "                        [--entry 32|64] [--calls smi|entry] [--repeats N] [--touch-smbios]\n"
    "                        [--unmap-smbios] [--touch-caller-data] [--ovmf CODE-IMAGE] [--processors N]\n"
    "                        [--fault-in-handler] [--hang-in-handler] [--firmware-faults] [--pool-overrun]\n"
    "                        [--null-read] [--serial] [--smram-profile] [--timeout S] [--times] [--keep "
    "DIR]\n"
    "                        [--mm traditional|standalone] [STRUCTURE-FILE...]\n"
    "Boots the driver once under QEMU with the probes and prints the probes' lines. Each\n"
    "STRUCTURE-FILE is one SMBIOS structure passed to QEMU; without any, QEMU's own.\n";

// A whole number (decimal, or hex after 0x) from `low` to `high`.
std::optional<long long> Number(const std::string &text, long long low, long long high) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char *end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

int Refuse(const std::string &why) {
  std::fprintf(stderr, "vok-firmware-run: %s (see vok-firmware-run --help)\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  vok::qemu::FirmwareSetup setup = vok::qemu::DefaultSetup();
  vok::qemu::FirmwareJob job;
  bool times = false;
  std::optional<std::string> ovmf;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // The options that take a value, and the value when one follows.
    bool takes_value = a == "--selector" || a == "--entry" || a == "--calls" || a == "--repeats" ||
                       a == "--processors" || a == "--ovmf" || a == "--timeout" || a == "--keep" ||
                       a == "--mm";
    std::string value;
    if (takes_value) {
      if (i + 1 >= argc) return Refuse(a + " needs a value");
      value = argv[++i];
    }
    auto number = [&](long long low, long long high) {
      std::optional<long long> n = Number(value, low, high);
      if (!n)
        Refuse(a + " " + value + ": not a number from " + std::to_string(low) + " to " +
               std::to_string(high));
      return n;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--selector") {
      auto n = number(0, 255);
      if (!n) return 2;
      job.debug_selector = static_cast<uint8_t>(*n);
    } else if (a == "--entry") {
      if (value != "32" && value != "64") return Refuse("--entry " + value + ": 32 or 64");
      job.entry_point_bits = value == "32" ? 32 : 64;
    } else if (a == "--hide3") {
      job.hide_smbios3 = true;
    } else if (a == "--hide2") {
      job.hide_smbios2 = true;
    } else if (a == "--no-status-code") {
      job.status_code = false;
    } else if (a == "--no-data-extract") {
      job.data_extract = false;
    } else if (a == "--calls") {
      if (value != "smi" && value != "entry") return Refuse("--calls " + value + ": smi or entry");
      job.calls = value == "entry" ? vok::qemu::CallPath::kEntry : vok::qemu::CallPath::kSmi;
    } else if (a == "--repeats") {
      auto n = number(0, UINT32_MAX);
      if (!n) return 2;
      job.repeats = static_cast<uint32_t>(*n);
    } else if (a == "--touch-smbios") {
      job.touch_smbios = true;
    } else if (a == "--touch-caller-data") {
      job.touch_caller_data = true;
    } else if (a == "--unmap-smbios") {
      job.touch_smbios = job.unmap_smbios = true;
    } else if (a == "--processors") {
      auto n = number(1, 255);
      if (!n) return 2;
      job.processors = static_cast<int>(*n);
    } else if (a == "--fault-in-handler") {
      job.fault_in_handler = true;
    } else if (a == "--hang-in-handler") {
      job.hang_in_handler = true;
    } else if (a == "--firmware-faults") {
      job.firmware_faults = true;
    } else if (a == "--pool-overrun") {
      job.pool_overrun = true;
    } else if (a == "--null-read") {
      job.null_read = true;
    } else if (a == "--smram-profile") {
      job.smram_profile = true;
    } else if (a == "--serial") {
      job.serial_log = true;
    } else if (a == "--ovmf") {
      ovmf = value;
    } else if (a == "--mm") {
      if (value != "traditional" && value != "standalone")
        return Refuse("--mm " + value + ": traditional or standalone");
      setup.standalone_mm = value == "standalone";
    } else if (a == "--timeout") {
      auto n = number(1, 86400);
      if (!n) return 2;
      setup.timeout_seconds = static_cast<int>(*n);
    } else if (a == "--times") {
      times = true;
    } else if (a == "--keep") {
      setup.keep_dir = value;
    } else if (a.starts_with("-") && a != "-") {
      return Refuse("unknown option '" + a + "'");
    } else {
      std::ifstream in(a, std::ios::binary);
      if (!in) return Refuse(a + ": cannot open the structure file: " + std::strerror(errno));
      job.structures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (setup.standalone_mm) {
    if (!ovmf) return Refuse("--mm standalone needs --ovmf CODE-IMAGE of a Standalone MM platform");
    // As smm-run --mm standalone --firmware: the MM CPU driver wants every
    // possible processor present (one per Type 4 structure), and the others'
    // answers are not required.
    int sockets = 0;
    for (const auto &s : job.structures) sockets += !s.empty() && s[0] == 4 ? 1 : 0;
    job.processors = sockets == 0 ? 2 : sockets;
    job.phases_from_smm = false;
    job.every_processor_answers = false;
  }
  if (ovmf) {
    std::string unusable = vok::qemu::UsePlatformCodeImage(setup, *ovmf);
    if (!unusable.empty()) {
      std::fprintf(stderr, "vok-firmware-run: %s\n", unusable.c_str());
      return 2;
    }
    std::fprintf(stderr, "vok-firmware-run: %s\n",
                 setup.driver_in_code_image ? "the code image holds the driver: only the probes are added"
                                            : "the driver is added to the code image");
  }
  auto check_start = std::chrono::steady_clock::now();
  std::string why = vok::qemu::CheckQemu(setup);
  double check = std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();
  if (!why.empty()) {
    std::fprintf(stderr, "vok-firmware-run: %s\n", why.c_str());
    return 2;
  }
  vok::qemu::FirmwareResult result = vok::qemu::RunFirmware(setup, job);
  if (times) {
    size_t at = 0;
    for (double seconds : result.line_seconds) {
      size_t end = result.log.find('\n', at);
      std::printf("%8.3f %s\n", seconds, result.log.substr(at, std::min<size_t>(end - at, 160)).c_str());
      at = end + 1;
    }
  } else {
    std::fputs(result.log.c_str(), stdout);
  }
  if (job.serial_log) {
    std::printf("serial port:\n%s%s", result.serial.c_str(),
                result.serial.empty() || result.serial.back() == '\n' ? "" : "\n");
  }
  std::printf("index-port writes:");
  for (uint8_t b : result.index_writes) std::printf(" %02X", b);
  std::printf("\nbuild %.2f s, boot %.2f s, image %s\n", result.build_seconds, result.boot_seconds,
              result.firmware_image.c_str());
  const auto &t = result.timeline;
  vok::qemu::TimeSplit split = vok::qemu::SplitTime(result);
  std::printf(
      "QEMU %.3f s = firmware boot %.3f s + probes' work %.3f s + %.3f s from the last report to the end\n",
      t.end, split.firmware, split.probes, split.end);
  std::printf(
      "QEMU check %.3f s; from QEMU's start: first probe line %.3f s, driver loaded %.3f s, "
      "ready-to-boot %.3f s, last report %.3f s, end %.3f s\n",
      check, t.first_line, t.driver_loaded, t.ready_to_boot, t.last_report, t.end);
  for (const auto &m : result.messages) std::printf("message: %s\n", vok::qemu::RenderMessage(m).c_str());
  if (result.run_dir_kept) std::printf("the run's files are kept in %s\n", result.run_dir.c_str());
  if (!result.ran) {
    std::fprintf(stderr, "vok-firmware-run: %s\n", result.error.c_str());
    return result.emulator_fault.empty() ? 1 : vok::qemu::kEmulatorFaultExitStatus;
  }
  return 0;
}
