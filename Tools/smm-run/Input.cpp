// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The table that --smbios names, read before anything runs: a dump, a
// sysfs-style folder, standard input or the bundled sample, with the hints
// for the common mistakes in the reason when it cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Host/SmbiosTables/SmbiosBuilder.h"
#include "Host/SmbiosTables/SmbiosInput.h"
#include "SmmRun.h"

namespace vok::tool {

sim::SmbiosReadResult LoadSmbiosInput(const Options &options) {
  sim::SmbiosReadResult read;
  if (!options.smbios_path) {
    sim::SmbiosInput input;
    input.source = "bundled sample";
    input.kind = sim::EntryPointKind::kSmbios3;
    // As the bundled sample's dump would give it (see sim::Smbios3EntryPoint).
    input.major_version = 3;
    input.minor_version = 2;
    input.table = sim::SampleTwoSocketServerTable();
    input.table_length = static_cast<uint32_t>(input.table.size());
    read.input = std::move(input);
    return read;
  }
  if (*options.smbios_path == "-") {
    if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
      read.error = std::string(kStandardInputName) + ": closed, so --smbios - has no dump to read";
      return read;
    }
    sim::FileBytes file = sim::ReadFileBytes("/dev/stdin", sim::kMaxInputFileBytes);
    if (!file.error.empty()) {
      read.error = kStandardInputName + file.error.substr(file.error.find(':'));
      return read;
    }
    read = sim::ParseSmbiosDump(file.bytes, kStandardInputName);
    return read;
  }
  const std::string &path = *options.smbios_path;
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat info;
  auto exists = [](const std::string &name) {
    struct stat entry;
    return stat(name.c_str(), &entry) == 0;
  };
  bool folder_without_entry_point =
      stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && !exists(folder + "/smbios_entry_point");
  read = sim::ReadSmbiosPath(path);
  size_t slash = folder.rfind('/');
  std::string base = slash == std::string::npos ? folder : folder.substr(slash + 1);
  std::string beside =
      slash == std::string::npos ? "smbios_entry_point" : folder.substr(0, slash + 1) + "smbios_entry_point";
  // The common mistakes, with the reason kept: a folder of dumps, a copy of
  // the sysfs folder that lost its entry point, or its DMI file alone (a
  // batch walks such a folder as a folder of dumps).
  if (!read && folder_without_entry_point) {
    read.error += exists(folder + "/DMI")
                      ? "; the folder holds DMI but no smbios_entry_point beside it (a folder laid out like "
                        "/sys/firmware/dmi/tables needs both files)"
                      : "; a folder of dumps goes with --batch (smm-run --batch " + path + ")";
  } else if (!read && base == "DMI" && !exists(beside)) {
    read.error +=
        "; a DMI table file without smbios_entry_point beside it has no entry point to read (a folder "
        "laid out like /sys/firmware/dmi/tables needs both files)";
  }
  return read;
}

}  // namespace vok::tool
