// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The services the driver may call, reached through the tables: protocol
// databases, SMM Base2's GetSmstLocation and SMM Access2's GetCapabilities.
#include <algorithm>
#include <cstring>

#include "SimPlatform.h"

namespace vok::sim {
namespace {

// A table member is a plain function pointer with no room for an object, so each entry function
// finds its platform through Current(). The result is used unchecked: a platform must be current
// whenever a driver calls through the tables.
EFI_STATUS EFIAPI BootLocateProtocol(EFI_GUID *guid, void *registration, void **interface) {
  (void)registration;
  return SimPlatform::Current()->LocateBootProtocol(guid, interface);
}
EFI_STATUS EFIAPI SmmInstallEntry(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                  void *interface) {
  return SimPlatform::Current()->SmmInstallProtocolInterface(handle, guid, type, interface);
}
EFI_STATUS EFIAPI SmmLocateEntry(EFI_GUID *guid, void *registration, void **interface) {
  return SimPlatform::Current()->SmmLocateProtocol(guid, registration, interface);
}
EFI_STATUS EFIAPI GetSmstLocationEntry(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
  return SimPlatform::Current()->GetSmstLocation(smst);
}
EFI_STATUS EFIAPI GetCapabilitiesEntry(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *size,
                                       EFI_SMRAM_DESCRIPTOR *map) {
  return SimPlatform::Current()->GetCapabilities(size, map);
}

}  // namespace

// Has to run after the tables are filled with traps. The trap functions write every function
// pointer of a table, so in the other order they would replace these working entries.
void SimPlatform::ConnectServices() {
  boot_services_.LocateProtocol = BootLocateProtocol;
  smst_.SmmInstallProtocolInterface = SmmInstallEntry;
  smst_.SmmLocateProtocol = SmmLocateEntry;
  smm_base2_.GetSmstLocation = GetSmstLocationEntry;
  smm_access2_.GetCapabilities = GetCapabilitiesEntry;
  ConnectPoolServices();
}

// Meant for the host side: it passes through no fault and leaves no entry in the call log. A GUID
// can be installed twice; lookups then return the older entry until RemoveBootProtocol drops both.
void SimPlatform::InstallBootProtocol(const EFI_GUID &guid, void *interface) {
  boot_protocols_.push_back({guid, interface, reinterpret_cast<EFI_HANDLE>(next_handle_++)});
}

void SimPlatform::RemoveBootProtocol(const EFI_GUID &guid) {
  std::erase_if(boot_protocols_, [&](const ProtocolEntry &e) { return e.guid == guid; });
}

void SimPlatform::InstallSmmProtocol(const EFI_GUID &guid, void *interface) {
  smm_protocols_.push_back({guid, interface, reinterpret_cast<EFI_HANDLE>(next_handle_++)});
}

void SimPlatform::RemoveSmmProtocol(const EFI_GUID &guid) {
  std::erase_if(smm_protocols_, [&](const ProtocolEntry &e) { return e.guid == guid; });
}

// Null means either that the GUID is absent or that its first entry holds a null interface;
// SmmLocateProtocol reports both as EFI_NOT_FOUND.
void *SimPlatform::FindSmmProtocol(const EFI_GUID &guid) const {
  for (const auto &entry : smm_protocols_) {
    if (entry.guid == guid) return entry.interface;
  }
  return nullptr;
}

EFI_STATUS SimPlatform::LocateBootProtocol(EFI_GUID *guid, void **interface) {
  // The GUID is read before anything is checked, so it must not be null, even for a call that is
  // set to fail.
  size_t call = faults_.Enter(Service::kBootLocateProtocol, *guid);
  const ServiceFault *fault = faults_.FaultOf(call);
  // A kAsUsual fault goes on to the real lookup, so the output is genuine and only the status at
  // the end is replaced.
  if (fault != nullptr && fault->output != FaultOutput::kAsUsual) {
    ServiceFaults::WritePointer(*fault, interface);
    return faults_.Leave(call, fault->status);
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  *interface = nullptr;
  for (const auto &entry : boot_protocols_) {
    // The match alone decides the status here, so an entry with a null interface still gives
    // EFI_SUCCESS, unlike in SmmLocateProtocol.
    if (entry.guid == *guid) {
      *interface = entry.interface;
      status = EFI_SUCCESS;
      break;
    }
  }
  return faults_.Leave(call, fault != nullptr ? fault->status : status);
}

EFI_STATUS SimPlatform::SmmInstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *guid,
                                                    EFI_INTERFACE_TYPE type, void *interface) {
  // Recorded ahead of every check, so the list also holds installations that fail.
  smm_install_calls_.push_back(*guid);
  size_t call = faults_.Enter(Service::kSmmInstallProtocolInterface, *guid);
  // A faulted installation adds no protocol and leaves the handle untouched, even when the fault's
  // status is EFI_SUCCESS.
  if (const ServiceFault *fault = faults_.FaultOf(call)) {
    return faults_.Leave(call, fault->status);
  }
  if (handle == nullptr || type != EFI_NATIVE_INTERFACE) {
    return faults_.Leave(call, EFI_INVALID_PARAMETER);
  }
  // Unlike a ServiceFault, which hits one numbered call, this status fails each valid installation
  // for as long as it is an error.
  if (EFI_ERROR(fail_install_)) {
    return faults_.Leave(call, fail_install_);
  }
  // A null handle asks for a new one. Otherwise the protocol joins the handle passed in, which is
  // not looked up.
  if (*handle == nullptr) {
    *handle = reinterpret_cast<EFI_HANDLE>(next_handle_++);
  }
  smm_protocols_.push_back({*guid, interface, *handle});
  return faults_.Leave(call, EFI_SUCCESS);
}

EFI_STATUS SimPlatform::SmmLocateProtocol(EFI_GUID *guid, void *registration, void **interface) {
  (void)registration;
  smm_locate_calls_.push_back(*guid);
  size_t call = faults_.Enter(Service::kSmmLocateProtocol, *guid);
  const ServiceFault *fault = faults_.FaultOf(call);
  if (fault != nullptr && fault->output != FaultOutput::kAsUsual) {
    ServiceFaults::WritePointer(*fault, interface);
    return faults_.Leave(call, fault->status);
  }
  void *found = FindSmmProtocol(*guid);
  *interface = found;
  EFI_STATUS status = found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  return faults_.Leave(call, fault != nullptr ? fault->status : status);
}

EFI_STATUS SimPlatform::GetSmstLocation(EFI_SMM_SYSTEM_TABLE2 **smst) {
  size_t call = faults_.Enter(Service::kGetSmstLocation);
  const ServiceFault *fault = faults_.FaultOf(call);
  // WritePointer accepts a null smst, so the fault may come before the null check below.
  if (fault != nullptr && fault->output != FaultOutput::kAsUsual) {
    ServiceFaults::WritePointer(*fault, reinterpret_cast<void **>(smst));
    return faults_.Leave(call, fault->status);
  }
  if (smst == nullptr) return faults_.Leave(call, fault != nullptr ? fault->status : EFI_INVALID_PARAMETER);
  *smst = smst_location_;
  // Without a table the caller gets a null pointer and EFI_NOT_STARTED together.
  EFI_STATUS status = smst_location_ != nullptr ? EFI_SUCCESS : EFI_NOT_STARTED;
  return faults_.Leave(call, fault != nullptr ? fault->status : status);
}

// Follows the usual two-call pattern: a first call with a null map learns the size, and a second
// one passes a buffer of that size.
EFI_STATUS SimPlatform::GetCapabilities(UINTN *size, EFI_SMRAM_DESCRIPTOR *map) {
  size_t call = faults_.Enter(Service::kGetCapabilities, std::nullopt, map);
  size_t real = smram_map.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (const ServiceFault *fault = faults_.FaultOf(call)) {
    // The other kinds of output write neither the size nor the map, kPoisoned included.
    if (fault->output == FaultOutput::kSize) {
      // No more than the caller said its map holds, nor than the real map.
      if (map != nullptr) std::memcpy(map, smram_map.data(), std::min({fault->size, size_t{*size}, real}));
      *size = fault->size;
    }
    return faults_.Leave(call, fault->status);
  }
  // smram_map_size lets the reported size differ from the real one. With three 32-byte descriptors
  // the real size is 96; an override of 128 makes a 96-byte buffer too small.
  size_t needed = smram_map_size.value_or(real);
  if (map == nullptr || *size < needed) {
    *size = needed;
    return faults_.Leave(call, EFI_BUFFER_TOO_SMALL);
  }
  // Never reads past the real map. When the reported size is larger, as with 128 against 96, the
  // last 32 bytes of the caller's buffer keep their old content.
  std::memcpy(map, smram_map.data(), std::min(needed, real));
  *size = needed;
  return faults_.Leave(call, EFI_SUCCESS);
}

}  // namespace vok::sim
