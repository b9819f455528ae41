// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The driver as its PE32+ image: loaded from the file for every load as an
// SMM dispatcher loads it, and run with the processor instructions it holds.
//
// While any image is mapped, the process traps what a user-mode process
// cannot run and what an image may do wrong:
// - in/out on a port (the processor's general-protection fault) is emulated on
//   the current simulated platform, and the image resumes after the
//   instruction;
// - any other fault with the instruction pointer inside an image ends the
//   guarded call with "fault in image at +0x<offset> (<symbol>+0x<n>): <signal>
//   at address 0x<address>" (the symbol when the map has one);
// - a fault elsewhere while a guarded call runs on a thread that has an image
//   mapped is the image's too (it jumped out of itself, or handed a platform
//   service a pointer that faults): it ends the call with "fault outside the
//   image at 0x<address>, in a call from the image returning to +0x<offset>
//   (<symbol>+0x<n>): <signal> ...", the return address being the innermost
//   one into the image that the stack holds;
// - the image's CpuDeadLoop, which spins until a debugger moves its index, is
//   seen by a timer on the thread's processor time and ends the guarded call
//   with "CpuDeadLoop" at the timer's next tick, when the linker map names it;
// - a guarded call that has taken more processor time than the budget (2 s by
//   default) ends, at a tick that finds the image's own code running, with
//   "no return within the processor-time budget of <n> ms: in image at
//   +0x<offset> (<symbol>+0x<n>)" (the symbol when the map has one). This
//   ends a dead loop of an image without its map, and any other loop that
//   never ends.
// Faults outside guarded calls, on other threads, and signals that a process
// sent go on to the handler that was there before (the sanitizer's, or the
// default one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PeLoader.h"
#include "Host/SimPlatform/DriverForm.h"

namespace vok::sim {

class ImageDriver : public DriverForm {
 public:
  // Reads the image, and the lld-link map beside it (same name, ".map") for
  // the symbols; null with the reason in *error when the image cannot be read.
  static std::unique_ptr<ImageDriver> Open(const std::string &path, std::string *error);
  // An image from bytes in memory, with the symbols of its map.
  static std::unique_ptr<ImageDriver> FromBytes(std::vector<uint8_t> file,
                                                std::map<std::string, uint32_t> symbols);
  ~ImageDriver() override;

  // The processor time that one guarded call may take, for every image of
  // this process; the ticks come every 10 ms of it.
  static constexpr std::chrono::nanoseconds kDefaultCpuBudget = std::chrono::seconds(2);
  static void SetCpuBudget(std::chrono::nanoseconds budget);
  static std::chrono::nanoseconds CpuBudget();
  // The mapped image that holds an address: its base and size; false when
  // none does. Async-signal-safe.
  static bool ImageAt(uintptr_t address, uintptr_t *base, uintptr_t *size);
  ImageDriver(const ImageDriver &) = delete;
  ImageDriver &operator=(const ImageDriver &) = delete;

  std::string Name() const override { return "image"; }
  // Maps a fresh copy of the image (the previous one is unmapped) and returns
  // its entry point; null when the loader refuses the file.
  EFI_IMAGE_ENTRY_POINT Prepare(std::string *error) override;
  // The address of a symbol of the linker map in the current mapping.
  void *Symbol(const std::string &name) override;
  std::pair<uintptr_t, size_t> ImageRange() const override;

  const std::string &Path() const { return path_; }
  const std::vector<uint8_t> &File() const { return file_; }
  const std::map<std::string, uint32_t> &Symbols() const { return symbols_; }
  bool HasSymbols() const { return !symbols_.empty(); }
  // "Name+0x12" for an RVA, from the linker map; empty when none precedes it.
  std::string SymbolAt(uint32_t rva) const;

 private:
  ImageDriver() = default;
  void Unmap();

  std::string path_;
  std::vector<uint8_t> file_;
  std::map<std::string, uint32_t> symbols_;
  std::vector<std::pair<uint32_t, std::string>> by_rva_;
  std::unique_ptr<MappedImage> image_;
  int slot_ = -1;
};

}  // namespace vok::sim
