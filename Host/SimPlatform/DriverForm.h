// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// What SimPlatform::Load loads: a form of the driver, such as the host-linked
// driver or a PE32+ image. The forms themselves live in Host/DriverForms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

extern "C" {
#include <Uefi.h>
}

namespace vok::sim {

// Prepare() gives a fresh image whose module globals are zero.
class DriverForm {
 public:
  virtual ~DriverForm() = default;
  virtual std::string Name() const = 0;
  // Makes the image ready for one load and returns its entry point, or null
  // with a message in *error.
  virtual EFI_IMAGE_ENTRY_POINT Prepare(std::string *error) = 0;
  // The address of a module global by name, or null when unknown.
  virtual void *Symbol(const std::string &name) = 0;
  // The range of the image in memory (empty for the host-linked driver).
  virtual std::pair<uintptr_t, size_t> ImageRange() const { return {0, 0}; }
};

}  // namespace vok::sim
