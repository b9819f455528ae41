// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The forms of the driver that tests and tools can load by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Host/SimPlatform/DriverForm.h"

namespace vok::sim {

// "host": the driver linked into this program; "image": the PE32+ image of
// the firmware build, when there is one.
std::vector<std::string> AvailableDriverForms();
std::unique_ptr<DriverForm> MakeDriverForm(const std::string &name, std::string *error);

// The cores a form can be built for: "traditional" (the SMM driver, loaded
// by SimPlatform::Load) and "standalone" (the Standalone MM driver, loaded by
// SimMmCore::Load).
std::vector<std::string> MmForms();
// The form of the driver for one core; MakeDriverForm(name) is the
// traditional one. The standalone "image" is the Standalone MM image beside
// FirmwareImage().
std::unique_ptr<DriverForm> MakeDriverForm(const std::string &name, const std::string &mm,
                                           std::string *error);
std::string StandaloneFirmwareImage();

// The file the "image" form loads: the one given here, else the
// VOK_FIRMWARE_IMAGE environment variable, else the image this build was
// configured with, found in the build tree that holds the running program;
// empty when there is none.
void SetFirmwareImage(const std::string &path);
std::string FirmwareImage();

}  // namespace vok::sim
