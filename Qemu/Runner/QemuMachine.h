// The machine of a run: the probes' configuration and the QEMU command line
// that boots the firmware image with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FirmwareRun.h"

namespace vok::qemu {

// The probes' configuration for a job, as the probes read it from fw_cfg.
std::vector<uint8_t> ProbeConfigBytes(const FirmwareJob &job);

// The QEMU command line of a run in run_dir, which holds the probes'
// configuration (probe-config.bin) and the variable store (vars.fd); writes
// the job's structures there, one file each, for -smbios file=.
std::vector<std::string> QemuArguments(const FirmwareSetup &setup, const FirmwareJob &job,
                                       const std::string &firmware_image, const std::string &run_dir);

// The files of a run's folder.
inline constexpr const char *kProbeConfigFile = "probe-config.bin";
inline constexpr const char *kVarsFile = "vars.fd";
inline constexpr const char *kIndexPortLog = "index-port.log";

}  // namespace vok::qemu
