// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated Standalone MM core, on top of a SimPlatform: it loads a
// Standalone MM form of the driver with the MM services table (the
// platform's SMST2, whose layout it shares) and no boot services, gives it a
// HOB list that describes MMRAM, keeps its MMI handlers and protocol
// notifications, and delivers communication messages such as the SMBIOS
// hand-off, which it builds as the package's DXE companion does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "SimPlatform.h"

extern "C" {
#include <PiMm.h>
}

namespace vok::sim {

class DriverForm;

// What a hand-off or any communication message came back with.
struct CommunicateResult {
  CallResult call;        // of the last handler called; returned is false when none was
  size_t handlers = 0;    // how many handlers were registered under the GUID
  bool answered = false;  // the message's ReturnStatus changed
  EFI_STATUS status = 0;  // the message's ReturnStatus afterwards
};

// How the core hands a message to its handlers: in the sender's buffer (as
// PiSmmCore does, and StandaloneMmCore without a communication buffer of its
// own), or in a copy in MMRAM that the core keeps, announced by the MM
// communication buffer HOB (as StandaloneMmCore with StandaloneMmIplPei's
// buffer does). A copying core refuses a sender's buffer of which any byte
// lies in MMRAM, or whose communicate header and message (as the core adds
// them, which can wrap) do not fit its buffer, before any handler runs; it
// places the copy flush against a page that faults, so that a handler that
// reads past the message faults.
enum class MessageDelivery { kInPlace, kCopied };

// What the core's HOB list holds besides the MMRAM ranges, and the lies a
// test can make it tell.
struct MmHobOptions {
  // The CPU HOB's width of the physical address space; none: no CPU HOB.
  std::optional<uint8_t> address_bits = 48;
  // The resource descriptor HOBs (start, length); by default one that covers
  // every address a sender of this process can have.
  std::vector<std::pair<uint64_t, uint64_t>> resources = {{0, uint64_t{1} << 48}};
  // Raw HOBs placed before all others; their lengths are the caller's.
  std::vector<uint8_t> leading;
  // false: no MMRAM HOB at all.
  bool smram_hob = true;
  // The MMRAM HOB's count of ranges, in place of the real one.
  std::optional<uint32_t> smram_count;
  // A copying core's communication buffer HOB data, in place of the real one.
  std::optional<std::vector<uint8_t>> comm_buffer_data;
};

class SimMmCore {
 public:
  // The ReturnStatus that a message carries until the MM side answers it.
  static constexpr EFI_STATUS kUnanswered = 0x8000000000000006ULL;  // EFI_NOT_READY
  // The size of a copying core's own buffer, which starts with the 24-byte
  // EFI_MM_COMMUNICATE_HEADER of each message.
  static constexpr size_t kCopyCapacity = 1u << 20;
  static constexpr size_t kCommunicateHeaderSize = 24;

  explicit SimMmCore(SimPlatform &platform, MessageDelivery delivery = MessageDelivery::kInPlace,
                     const MmHobOptions &hobs = {});
  ~SimMmCore();
  SimMmCore(const SimMmCore &) = delete;
  SimMmCore &operator=(const SimMmCore &) = delete;

  SimPlatform &Platform() { return platform_; }
  EFI_MM_SYSTEM_TABLE *Mmst();

  // The hand-off message that the DXE companion builds from the platform's
  // configuration table: the SMBIOS 3.0 entry point if there is one with a
  // table, else the 2.x one; when there is neither, the header alone with
  // VOK_SMBIOS_HAND_OFF_NO_TABLE, which closes the hand-off.
  static std::vector<uint8_t> BuildSmbiosHandOff(const EFI_SYSTEM_TABLE &system_table);

  // Builds the hand-off from the configuration table as it is now, makes the
  // boot and runtime services, SMM Base2 and SMM Access2 trap and the
  // configuration table fault (a Standalone MM driver has none of them), then
  // loads the driver: a fresh image, its entry with the image handle and the
  // MM services table.
  CallResult Load(DriverForm &driver);
  // The message that Load built.
  const std::vector<uint8_t> &HandOffMessage() const { return hand_off_; }
  // Sends that message, as the companion does at end of DXE, in a buffer
  // outside MMRAM.
  CommunicateResult HandOff();
  // Delivers a message to every handler registered under guid, in the
  // sender's buffer of `size` bytes (which may lie anywhere, MMRAM included),
  // or, for a copying core, in its copy. The handler gets as its buffer size
  // the message length that the sender's communicate header states, by
  // default `size`; a copying core copies as much of the buffer as that
  // length (with its header) names, and hands over the length as the kit's
  // core does, wrapped or not.
  // The message starts with a VOK_SMBIOS_HAND_OFF_HEADER-like header whose
  // ReturnStatus is at offset 16; `answered` tells whether it changed.
  CommunicateResult Communicate(const EFI_GUID &guid, uint8_t *buffer, size_t size,
                                std::optional<uint64_t> message_length = std::nullopt);
  // Installs the MM ready-to-lock protocol and runs its notifications.
  CallResult SignalReadyToLock();

  // Makes the next MmiHandlerRegister or MmRegisterProtocolNotify call fail
  // with `status`, its output written as `output` says (a poisoned or null
  // handle, or none), or, with EFI_SUCCESS, register and then write the
  // output so.
  struct RegistrationFault {
    EFI_STATUS status;
    FaultOutput output = FaultOutput::kPoisoned;
  };
  std::optional<RegistrationFault> handler_register_fault;
  std::optional<RegistrationFault> notify_register_fault;
  size_t HandlerRegisterCalls() const { return handler_register_calls_; }
  size_t NotifyRegisterCalls() const { return notify_register_calls_; }

  size_t HandlerCount(const EFI_GUID &guid) const;
  size_t NotificationCount(const EFI_GUID &guid) const;

  // Used by the MM services the driver calls.
  EFI_STATUS RegisterHandler(EFI_MM_HANDLER_ENTRY_POINT handler, const EFI_GUID *guid, EFI_HANDLE *handle);
  EFI_STATUS RegisterNotify(const EFI_GUID *guid, EFI_MM_NOTIFY_FN function, void **registration);
  static SimMmCore *Current();

 private:
  struct Handler {
    EFI_MM_HANDLER_ENTRY_POINT function;
    EFI_GUID guid;
    EFI_HANDLE handle;
  };
  struct Notification {
    EFI_GUID guid;
    EFI_MM_NOTIFY_FN function;
  };

  void BuildHobList();
  bool OverlapsMmram(const uint8_t *buffer, size_t size) const;

  SimPlatform &platform_;
  MessageDelivery delivery_;
  MmHobOptions hobs_;
  uint8_t *copy_ = nullptr;  // a copying core's buffer, in MMRAM
  EFI_SMM_SYSTEM_TABLE2 saved_smst_{};
  std::vector<uint64_t> hob_list_;  // 8-byte aligned
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  std::vector<Handler> handlers_;
  std::vector<Notification> notifications_;
  std::vector<uint8_t> hand_off_;
  std::vector<uint8_t> comm_buffer_;
  uintptr_t next_handle_ = 0x9000;
  size_t handler_register_calls_ = 0;
  size_t notify_register_calls_ = 0;
  uint64_t ready_to_lock_interface_ = 0;
  SimMmCore *previous_ = nullptr;
};

}  // namespace vok::sim
