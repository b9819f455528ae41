// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The machine of a run: the probes' configuration and the QEMU command line
// that boots the firmware image with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FirmwareRun.h"

namespace vok::qemu {

// The probes' configuration for a job, as the probes read it from fw_cfg.
std::vector<uint8_t> ProbeConfigBytes(const FirmwareJob &job);

// The processors a job's machine has present: FirmwareJob::processors, at
// least one and at most one per socket (one socket per Type 4 structure, two
// without any).
int PresentProcessors(const FirmwareJob &job);

// The QEMU command line of a run in run_dir, which holds the probes'
// configuration (probe-config.bin) and the variable store (vars.fd); writes
// the job's structures there, one file each, for -smbios file=.
std::vector<std::string> QemuArguments(const FirmwareSetup &setup, const FirmwareJob &job,
                                       const std::string &firmware_image, const std::string &run_dir);

// The SMIs in QEMU's trace of the APM ports (kApmTraceFile): for each mark
// the SMI caller wrote to the status port, the writes to the control port
// after it and before the next mark; *total gets every control-port write,
// and *open_mark the mark of a phase that the trace shows begun but not
// ended (0: none).
std::map<uint32_t, uint32_t> CountApmSmis(const std::string &trace, uint32_t *total,
                                          uint32_t *open_mark = nullptr);

// The caller's phase of a mark ("locked"), "" for none.
std::string PhaseOfMark(uint32_t mark);

// Where QEMU's QMP monitor listens for a run in run_dir: in that folder, or
// in the temporary folder when that path is too long for a Unix socket.
std::string MonitorSocketPath(const std::string &run_dir);

// The files of a run's folder.
inline constexpr const char *kApmTraceFile = "qemu-apm-trace.txt";
inline constexpr const char *kProbeConfigFile = "probe-config.bin";
inline constexpr const char *kVarsFile = "vars.fd";
inline constexpr const char *kIndexPortLog = "index-port.log";
// What the firmware wrote to the serial port (FirmwareJob::serial_log).
inline constexpr const char *kSerialLog = "serial.log";

}  // namespace vok::qemu
