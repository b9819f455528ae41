// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Failure injection for the platform's services: the n-th call of any service
// can be made to fail with a chosen status, or to succeed and lie about its
// outputs. Every call of a service is logged in order, with what it returned.
//
//   SimPlatform platform;
//   platform.Faults().Add({Service::kSmmLocateProtocol, 1, EFI_NOT_FOUND});
//   platform.Load(driver);   // the first SmmLocateProtocol fails, its output poisoned
//   for (const ServiceCall &call : platform.Faults().Calls()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <Uefi.h>
}

namespace vok::sim {

// The services that the driver may call: boot services, SMM Base2, SMM
// Access2, the SMST, and the status-code and data-extract protocols.
enum class Service {
  kBootLocateProtocol,
  kBootFreePool,
  kGetSmstLocation,
  kGetCapabilities,
  kSmmAllocatePool,
  kSmmFreePool,
  kSmmInstallProtocolInterface,
  kSmmLocateProtocol,
  kReportStatusCode,
  kAddString,
};

const char *ServiceName(Service service);  // "gBS->LocateProtocol", ...

// What a faulted call leaves in its outputs besides the status it returns.
enum class FaultOutput {
  // A pointer output points at a table whose every member traps, so that a
  // caller that uses it is caught; other outputs are left alone.
  kPoisoned,
  kUntouched,  // no output is written
  kNull,       // a pointer output is null
  // GetCapabilities: the size becomes `size`, and a map, when one is passed,
  // receives the real map up to that size and the size passed in.
  kSize,
  // The lookups (LocateProtocol, SmmLocateProtocol, GetSmstLocation): the
  // outputs a call without the fault would give, with the fault's status.
  kAsUsual,
};

struct ServiceFault {
  Service service;
  uint64_t call;  // which call of the service, 1 for its first
  EFI_STATUS status;
  FaultOutput output = FaultOutput::kPoisoned;
  size_t size = 0;  // for FaultOutput::kSize
};

// One call of a service, as the platform received it.
struct ServiceCall {
  Service service;
  uint64_t ordinal;                 // 1 for the first call of this service
  std::optional<EFI_GUID> guid;     // the protocol of a lookup or an installation
  const void *address = nullptr;    // the block of an allocation or a free, the map of GetCapabilities
  EFI_STATUS status = EFI_SUCCESS;  // what the call returned
  bool faulted = false;             // it followed a ServiceFault
};

class ServiceFaults {
 public:
  void Add(const ServiceFault &fault) { faults_.push_back(fault); }
  void Clear() { faults_.clear(); }
  const std::vector<ServiceCall> &Calls() const { return calls_; }
  uint64_t Count(Service service) const;

  // For the services: logs a call and returns its index in Calls(), then the
  // fault that applies to it (null for none) and, once it is done, what it
  // returned.
  size_t Enter(Service service, std::optional<EFI_GUID> guid = std::nullopt, const void *address = nullptr);
  const ServiceFault *FaultOf(size_t call) const;
  EFI_STATUS Leave(size_t call, EFI_STATUS status);
  ServiceCall &At(size_t call) { return calls_[call]; }
  // Writes a faulted call's pointer output as the fault says.
  static void WritePointer(const ServiceFault &fault, void **output);
  // The table that poisoned pointer outputs point at: 64 members, each of
  // which traps as "poisoned output".
  static void *PoisonedOutput();

 private:
  std::vector<ServiceFault> faults_;
  std::vector<ServiceCall> calls_;
};

// The faults of the platform whose services are being called
// (SimPlatform::Current()), or null when there is none, for the protocols that
// live beside the platform.
ServiceFaults *CurrentFaults();

}  // namespace vok::sim
