// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The Standalone MM driver linked into this program, as a form the simulated
// MM core loads. Its symbols are local to one object (see the host build), so
// that it sits beside the traditional host-linked driver.
#pragma once

#include <string>

#include "Host/SimPlatform/DriverForm.h"

namespace vok::sim {

// Constructing one routes the linked standalone driver's dead loop and port
// I/O to the current simulated platform.
class HostLinkedStandaloneDriver : public DriverForm {
 public:
  HostLinkedStandaloneDriver();
  std::string Name() const override { return "host"; }
  // The entry takes the MM services table in place of the system table.
  EFI_IMAGE_ENTRY_POINT Prepare(std::string *error) override;
  void *Symbol(const std::string &name) override;
};

}  // namespace vok::sim
