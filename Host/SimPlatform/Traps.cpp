// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Traps: one function per table slot that the driver is not expected to call,
// each named for the report. A trap records its name and ends the guarded call.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "PlatformInternal.h"
#include "SimPlatform.h"

namespace vok::sim::internal {
namespace {

// Fills the function-pointer slots of the firmware tables with traps, so that a call nobody
// expected is reported by name and ends the guarded call. A trap gets no hint at run time of which
// slot was used, so MakeTraps creates a separate TrapEntry instantiation for each slot, with the
// table and slot numbers as template arguments. The Trap functions copy those addresses into a
// table, overwriting what the slots held, so a working service has to be put in after them. The
// order of the name lists must follow the order of the slots in the tables.
constexpr const char *kBootServiceNames[44] = {"RaiseTPL",
                                               "RestoreTPL",
                                               "AllocatePages",
                                               "FreePages",
                                               "GetMemoryMap",
                                               "AllocatePool",
                                               "FreePool",
                                               "CreateEvent",
                                               "SetTimer",
                                               "WaitForEvent",
                                               "SignalEvent",
                                               "CloseEvent",
                                               "CheckEvent",
                                               "InstallProtocolInterface",
                                               "ReinstallProtocolInterface",
                                               "UninstallProtocolInterface",
                                               "HandleProtocol",
                                               "Reserved",
                                               "RegisterProtocolNotify",
                                               "LocateHandle",
                                               "LocateDevicePath",
                                               "InstallConfigurationTable",
                                               "LoadImage",
                                               "StartImage",
                                               "Exit",
                                               "UnloadImage",
                                               "ExitBootServices",
                                               "GetNextMonotonicCount",
                                               "Stall",
                                               "SetWatchdogTimer",
                                               "ConnectController",
                                               "DisconnectController",
                                               "OpenProtocol",
                                               "CloseProtocol",
                                               "OpenProtocolInformation",
                                               "ProtocolsPerHandle",
                                               "LocateHandleBuffer",
                                               "LocateProtocol",
                                               "InstallMultipleProtocolInterfaces",
                                               "UninstallMultipleProtocolInterfaces",
                                               "CalculateCrc32",
                                               "CopyMem",
                                               "SetMem",
                                               "CreateEventEx"};

// The index is the slot number after the table header: GetVariable, index 6, stands at byte 24 + 6
// * 8 = 72. A name out of place would make the trap report the wrong service.
constexpr const char *kRuntimeServiceNames[14] = {"GetTime",
                                                  "SetTime",
                                                  "GetWakeupTime",
                                                  "SetWakeupTime",
                                                  "SetVirtualAddressMap",
                                                  "ConvertPointer",
                                                  "GetVariable",
                                                  "GetNextVariableName",
                                                  "SetVariable",
                                                  "GetNextHighMonotonicCount",
                                                  "ResetSystem",
                                                  "UpdateCapsule",
                                                  "QueryCapsuleCapabilities",
                                                  "QueryVariableInfo"};

// The function-pointer slots of the SMST2, by byte offset.
struct SmstSlot {
  // Byte offset from the start of the table, for 8-byte pointers.
  size_t offset;
  const char *name;
};
// Each slot carries its own offset because the pointers are not contiguous: data fields such as
// the CPU count and the configuration table lie between SmmStartupThisAp at 112 and
// SmmInstallProtocolInterface at 168. They must keep their values.
constexpr SmstSlot kSmstSlots[] = {{40, "SmmInstallConfigurationTable"},
                                   {48, "SmmIo.Mem.Read"},
                                   {56, "SmmIo.Mem.Write"},
                                   {64, "SmmIo.Io.Read"},
                                   {72, "SmmIo.Io.Write"},
                                   {80, "SmmAllocatePool"},
                                   {88, "SmmFreePool"},
                                   {96, "SmmAllocatePages"},
                                   {104, "SmmFreePages"},
                                   {112, "SmmStartupThisAp"},
                                   {168, "SmmInstallProtocolInterface"},
                                   {176, "SmmUninstallProtocolInterface"},
                                   {184, "SmmHandleProtocol"},
                                   {192, "SmmRegisterProtocolNotify"},
                                   {200, "SmmLocateHandle"},
                                   {208, "SmmLocateProtocol"},
                                   {216, "SmiManage"},
                                   {224, "SmiHandlerRegister"},
                                   {232, "SmiHandlerUnRegister"}};

// Takes no parameters although the services it stands in for do. It reads no argument and has no
// result to give, since control leaves through Stop or abort. Table is 0 for boot services, 1 for
// runtime services, 2 for the SMST, 3 for SmmBase2, 4 for SmmAccess2 and 5 for the poisoned
// output.
template <int Table, int Slot>
EFI_STATUS EFIAPI TrapEntry() {
  // Stop jumps out of this frame past its destructors, so the strings live
  // in thread-local storage rather than here.
  static thread_local std::string name;
  static thread_local std::string reason;
  // The choice is made at compile time, so Slot is used as an index only into the list of its own
  // table; slot 43 of table 0 never meets the 14 runtime names. TrapEntry<0, 5> yields
  // "gBS->AllocatePool".
  if constexpr (Table == 0) {
    name = std::string("gBS->") + kBootServiceNames[Slot];
  } else if constexpr (Table == 1) {
    name = std::string("gRT->") + kRuntimeServiceNames[Slot];
  } else if constexpr (Table == 2) {
    name = std::string("gSmst->") + kSmstSlots[Slot].name;
  } else if constexpr (Table == 3) {
    name = Slot == 0 ? "SmmBase2->InSmm" : "SmmBase2->GetSmstLocation";
  } else if constexpr (Table == 5) {
    name = "poisoned output->member " + std::to_string(Slot);
  } else {
    // Table 4 ends up here, with slots 0 to 3 in the member order of the protocol.
    constexpr const char *kAccess[] = {"SmmAccess2->Open", "SmmAccess2->Close", "SmmAccess2->Lock",
                                       "SmmAccess2->GetCapabilities"};
    name = kAccess[Slot];
  }
  SimPlatform *platform = SimPlatform::Current();
  // Without a current platform there is no guarded call to end and nowhere to record the name, so
  // the process prints it and aborts.
  if (platform == nullptr) {
    std::fprintf(stderr, "unexpected call of %s outside a guarded call\n", name.c_str());
    std::abort();
  }
  // Recording has to come before Stop, because nothing after Stop runs.
  platform->RecordTrap(name);
  reason = "trap: " + name;
  platform->Stop(reason);
}

using TrapFunction = EFI_STATUS(EFIAPI *)();

// Expands the index sequence into one function address per slot: MakeTraps<3> with two indices
// gives &TrapEntry<3, 0> and &TrapEntry<3, 1>, so position i in the array is the trap for slot i.
template <int Table, size_t... Slots>
constexpr auto MakeTraps(std::index_sequence<Slots...>) {
  return std::array<TrapFunction, sizeof...(Slots)>{&TrapEntry<Table, static_cast<int>(Slots)>...};
}

// The count must match the length of the name list, as each slot number indexes it.
const auto kBootTraps = MakeTraps<0>(std::make_index_sequence<44>());
const auto kRuntimeTraps = MakeTraps<1>(std::make_index_sequence<14>());
// The count comes from kSmstSlots, so an entry added there gets its trap without a change here.
const auto kSmstTraps = MakeTraps<2>(std::make_index_sequence<std::size(kSmstSlots)>());
const auto kBase2Traps = MakeTraps<3>(std::make_index_sequence<2>());
const auto kAccess2Traps = MakeTraps<4>(std::make_index_sequence<4>());
// Gives 64 pointers, 512 bytes in all; a member access beyond that would leave the array.
constexpr size_t kPoisonedMembers = 64;
const auto kPoisonedTraps = MakeTraps<5>(std::make_index_sequence<kPoisonedMembers>());

// Writes the traps one pointer after another, starting at first_offset. The table must have room
// for them all: 44 boot services from byte 24 end at 24 + 44 * 8 = 376.
template <typename T>
void FillSlots(void *table, size_t first_offset, const T &traps) {
  auto *bytes = static_cast<uint8_t *>(table);
  for (size_t i = 0; i < traps.size(); i++) {
    TrapFunction trap = traps[i];
    // Copied as bytes because each member has a function-pointer type of its own that differs from
    // TrapFunction.
    std::memcpy(bytes + first_offset + i * sizeof(void *), &trap, sizeof(trap));
  }
}

}  // namespace

void TrapBootServices(EFI_BOOT_SERVICES *table) {
  // The first 24 bytes are the EFI_TABLE_HEADER, which stays as it is.
  FillSlots(table, 24, kBootTraps);
}

void TrapRuntimeServices(EFI_RUNTIME_SERVICES *table) {
  FillSlots(table, 24, kRuntimeTraps);
}

void TrapSmstServices(EFI_SMM_SYSTEM_TABLE2 *table) {
  // The same index picks the trap and the offset, which keeps each name with its slot.
  for (size_t i = 0; i < std::size(kSmstSlots); i++) {
    TrapFunction trap = kSmstTraps[i];
    std::memcpy(reinterpret_cast<uint8_t *>(table) + kSmstSlots[i].offset, &trap, sizeof(trap));
  }
}

void TrapSmmBase2(EFI_SMM_BASE2_PROTOCOL *protocol) {
  // A protocol has no table header, so its pointers begin at byte 0.
  FillSlots(protocol, 0, kBase2Traps);
}

void TrapSmmAccess2(EFI_SMM_ACCESS2_PROTOCOL *protocol) {
  // Covers the four functions only; the LockState and OpenState fields behind them are left alone.
  FillSlots(protocol, 0, kAccess2Traps);
}

// Every caller gets the same constant array. The cast only drops const to fit the return type, so
// the result must not be written to.
void *PoisonedTable() {
  // Read only: the traps' addresses, member after member. A caller that reads
  // it as data gets those addresses; one that calls a member traps.
  return const_cast<TrapFunction *>(kPoisonedTraps.data());
}

}  // namespace vok::sim::internal
