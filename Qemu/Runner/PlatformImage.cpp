// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// A code image that a platform built (--ovmf): its own variable store beside
// it, and whether its DXE volume holds the driver already.
#include <filesystem>

#include "Console.h"
#include "FirmwareRun.h"
#include "FvTool/FirmwareVolume.h"
#include "Probes/ProbeProtocol.h"
#include "Probes/StandaloneMmProbe.h"

namespace vok::qemu {

namespace fs = std::filesystem;

std::string UsePlatformCodeImage(FirmwareSetup &setup, const std::string &code_image) {
  auto bytes = ReadFile(code_image);
  if (!bytes) return "cannot read the code image " + code_image;
  std::string error;
  std::optional<fv::CodeImageLayout> layout = fv::ParseCodeImage(*bytes, &error);
  if (!layout) return code_image + ": " + error;
  // The driver is there when a file of its FILE_GUID is, and not deleted.
  const fv::Guid driver = *fv::Guid::Parse(setup.standalone_mm ? VOK_STANDALONE_DRIVER_FILE_GUID_TEXT
                                                               : VOK_DRIVER_FILE_GUID_TEXT);
  const uint8_t type = setup.standalone_mm ? fv::kFileTypeMmStandalone : fv::kFileTypeSmm;
  bool holds_driver = false;
  for (const fv::FileInfo &file : layout->dxe.files) {
    uint8_t state = layout->dxe.ErasePolarity() ? static_cast<uint8_t>(~file.state) : file.state;
    holds_driver = holds_driver ||
                   (file.name == driver && file.type == type && (state & 0x10) == 0);  // not EFI_FILE_DELETED
  }
  // The Standalone MM core dispatches what its volume holds: the run uses the
  // platform's own standalone driver and its DXE companion.
  if (setup.standalone_mm && !holds_driver) {
    return code_image + ": its DXE volume holds no MM_STANDALONE file " VOK_STANDALONE_DRIVER_FILE_GUID_TEXT
                        " (VokCpuStateInfoStandaloneMm); scripts/edk2-platform's standalone variant has one";
  }
  setup.code_image = code_image;
  setup.driver_in_code_image = holds_driver;
  // A platform build writes its variable store template beside the code image.
  fs::path vars = fs::path(code_image).parent_path() / "OVMF_VARS.fd";
  if (fs::exists(vars)) setup.vars_template = vars.string();
  return "";
}

}  // namespace vok::qemu
