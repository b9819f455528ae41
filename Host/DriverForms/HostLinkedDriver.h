// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The driver linked into this program, as a form the simulated platform loads.
#pragma once

#include <string>

#include "Host/SimPlatform/DriverForm.h"

namespace vok::sim {

// Constructing one routes the linked driver's dead loop and port I/O to the
// current simulated platform.
class HostLinkedDriver : public DriverForm {
 public:
  HostLinkedDriver();
  std::string Name() const override { return "host"; }
  EFI_IMAGE_ENTRY_POINT Prepare(std::string *error) override;
  void *Symbol(const std::string &name) override;
};

}  // namespace vok::sim
