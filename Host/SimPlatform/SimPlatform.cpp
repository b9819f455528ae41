// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated SMM platform: its tables, wired to the services and traps.
#include "SimPlatform.h"

#include <sys/mman.h>

#include <cstring>

#include "PlatformInternal.h"

namespace vok::sim {
namespace {

constexpr size_t kArenaSize = 64u << 20;

}  // namespace

using internal::kPage;
using internal::MapLow;

SimPlatform::SimPlatform() {
  SimPlatform *&current = internal::CurrentPlatform();
  previous_current_ = current;
  current = this;

  // SMRAM: reserved whole, committed page by page so that each pool block ends
  // just before a page that faults.
  arena_base_ = reinterpret_cast<uintptr_t>(MapLow(kArenaSize, PROT_NONE));
  arena_size_ = kArenaSize;
  smram_map.push_back({arena_base_, arena_base_, arena_size_, 0x1A /* open, cacheable, allocated */});

  boot_services_.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  boot_services_.Hdr.HeaderSize = sizeof(boot_services_);
  internal::TrapBootServices(&boot_services_);

  runtime_services_.Hdr.Signature = 0x56524553544e5552ULL;  // "RUNTSERV"
  internal::TrapRuntimeServices(&runtime_services_);

  smst_.Hdr.Signature = 0x54534d53ULL;  // "SMST"
  smst_.Hdr.HeaderSize = sizeof(smst_);
  internal::TrapSmstServices(&smst_);
  smst_.NumberOfCpus = 2;
  smst_location_ = &smst_;

  internal::TrapSmmBase2(&smm_base2_);
  internal::TrapSmmAccess2(&smm_access2_);
  ConnectServices();

  system_table_.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  system_table_.Hdr.HeaderSize = sizeof(system_table_);
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;
  image_handle_ = reinterpret_cast<EFI_HANDLE>(next_handle_++);

  InstallBootProtocol(gEfiSmmBase2ProtocolGuid, &smm_base2_);
  InstallBootProtocol(gEfiSmmAccess2ProtocolGuid, &smm_access2_);
  RebuildConfigurationTable();
}

SimPlatform::~SimPlatform() {
  for (auto &[address, size] : low_mappings_) {
    munmap(address, size);
  }
  munmap(reinterpret_cast<void *>(arena_base_), arena_size_);
  SimPlatform *&current = internal::CurrentPlatform();
  if (current == this) {
    current = previous_current_;
  }
}

void SimPlatform::TrapNonSmmServices() {
  internal::TrapBootServices(&boot_services_);
  internal::TrapRuntimeServices(&runtime_services_);
  internal::TrapSmmBase2(&smm_base2_);
  internal::TrapSmmAccess2(&smm_access2_);
  // The entry count stays, so a scan of the table reads the faulting page.
  auto *guard = static_cast<uint8_t *>(MapLow(kPage, PROT_NONE));
  low_mappings_.emplace_back(guard, kPage);
  system_table_.ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(guard);
}

}  // namespace vok::sim
