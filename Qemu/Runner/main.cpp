// vok-firmware-run: boots the driver once under QEMU with the probes and
// prints the probes' lines; for looking at a run by hand.
//
//   vok-firmware-run [--selector V] [--hide3] [--hide2] [--no-data-extract] [--entry 32|64]
//                    [--keep] [STRUCTURE-FILE...]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "FirmwareRun.h"

int main(int argc, char **argv) {
  vok::qemu::FirmwareSetup setup = vok::qemu::DefaultSetup();
  vok::qemu::FirmwareJob job;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--selector" && i + 1 < argc) {
      job.debug_selector = static_cast<uint8_t>(std::stoul(argv[++i], nullptr, 0));
    } else if (a == "--entry" && i + 1 < argc) {
      job.entry_point_bits = std::stoi(argv[++i]);
    } else if (a == "--hide3") {
      job.hide_smbios3 = true;
    } else if (a == "--hide2") {
      job.hide_smbios2 = true;
    } else if (a == "--no-data-extract") {
      job.data_extract = false;
    } else if (a == "--keep") {
      setup.keep_logs = true;
    } else {
      std::ifstream in(a, std::ios::binary);
      job.structures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  std::string why = vok::qemu::CheckQemu(setup);
  if (!why.empty()) {
    std::fprintf(stderr, "vok-firmware-run: %s\n", why.c_str());
    return 2;
  }
  vok::qemu::FirmwareResult result = vok::qemu::RunFirmware(setup, job);
  std::fputs(result.log.c_str(), stdout);
  std::printf("index-port writes:");
  for (uint8_t b : result.index_writes) std::printf(" %02X", b);
  std::printf("\nbuild %.2f s, boot %.2f s, image %s\n", result.build_seconds, result.boot_seconds,
              result.firmware_image.c_str());
  for (const auto &m : result.messages) std::printf("message: %s\n", vok::qemu::RenderMessage(m).c_str());
  if (!result.ran) {
    std::fprintf(stderr, "vok-firmware-run: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}
