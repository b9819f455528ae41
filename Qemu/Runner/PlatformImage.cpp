// A code image that a platform built (--ovmf): its own variable store beside
// it, and whether its DXE volume holds the driver already.
#include <filesystem>

#include "Console.h"
#include "FirmwareRun.h"
#include "FvTool/FirmwareVolume.h"
#include "Probes/ProbeProtocol.h"

namespace vok::qemu {

namespace fs = std::filesystem;

std::string UsePlatformCodeImage(FirmwareSetup &setup, const std::string &code_image) {
  auto bytes = ReadFile(code_image);
  if (!bytes) return "cannot read the code image " + code_image;
  std::string error;
  std::optional<fv::CodeImageLayout> layout = fv::ParseCodeImage(*bytes, &error);
  if (!layout) return code_image + ": " + error;
  // The driver is there when a file of its FILE_GUID is, and not deleted.
  const fv::Guid driver = *fv::Guid::Parse(VOK_DRIVER_FILE_GUID_TEXT);
  bool holds_driver = false;
  for (const fv::FileInfo &file : layout->dxe.files) {
    uint8_t state = layout->dxe.ErasePolarity() ? static_cast<uint8_t>(~file.state) : file.state;
    holds_driver = holds_driver || (file.name == driver && file.type == fv::kFileTypeSmm &&
                                    (state & 0x10) == 0);  // not EFI_FILE_DELETED
  }
  setup.code_image = code_image;
  setup.driver_in_code_image = holds_driver;
  // A platform build writes its variable store template beside the code image.
  fs::path vars = fs::path(code_image).parent_path() / "OVMF_VARS.fd";
  if (fs::exists(vars)) setup.vars_template = vars.string();
  return "";
}

}  // namespace vok::qemu
