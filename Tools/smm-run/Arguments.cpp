// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The command line of smm-run: the usage and the parse of the
// arguments into Options, with every refusal as one line.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "SmmRun.h"

namespace vok::tool {
namespace {

// A decimal number, or a hex number after "0x"; nothing else, no sign, no
// leading or trailing characters.
std::optional<uint64_t> ParseNumber(const std::string &text) {
  // The index of the first digit: 0 for a decimal number, 2 once a hex prefix is seen. A leading
  // zero alone does not change the base, so "010" is ten.
  size_t start = 0;
  unsigned base = 10;
  // The size test wants at least one character after the prefix. A bare "0x" therefore stays
  // decimal and is refused at its 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    start = 2;
    base = 16;
  }
  // Only an empty text gets here with nothing to read, since the hex case has at least one
  // character left. Without this test it would come back as 0.
  if (start == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); i++) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The test comes before the multiplication, because a wrapped value could not be told from a
    // small one. With base 10 and value 1844674407370955161, digit 5 still fits and gives exactly
    // UINT64_MAX, while digit 6 lowers the bound to ...160 and is refused.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// The one wording of a number above what an option takes, whether it
// overflows 64 bits or not: "too large (at most N...)".
std::string TooLarge(const std::string &shown, const char *what, uint64_t most, const char *why = "") {
  // `what` goes before "too large" and `why` directly after the number, so each brings its own
  // spaces and punctuation: "--jobs 2000: too large (at most 1024 processes)".
  return Format("%s: %stoo large (at most %llu%s)", shown.c_str(), what,
                static_cast<unsigned long long>(most), why);
}

// Tells the two failures of ParseNumber apart: it accepts the same forms without computing a
// value, so a text that passes here but gives no number has overflowed 64 bits. Both must agree on
// the prefix and the digits, or the user is told the wrong reason.
bool IsDigits(const std::string &text) {
  size_t start = text.starts_with("0x") || text.starts_with("0X") ? 2 : 0;
  // True for an empty text and for a bare "0x", which are then reported as no number rather than
  // as too large.
  if (start == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), [&](char c) {
    // The cast is needed because the <cctype> functions are undefined for negative values, which a
    // plain char can hold for bytes above 127.
    return std::isdigit(static_cast<unsigned char>(c)) ||
           (start == 2 && std::isxdigit(static_cast<unsigned char>(c)));
  });
}

}  // namespace

// The text is one literal, so limits and defaults in it do not follow the parser and must be
// changed along with it. The batch statuses are those of Counts::ExitStatus in Batch.cpp, where 2
// outranks 1 and 1 outranks 3.
std::string UsageText() {
  return "usage: smm-run [options]\n"
         "       smm-run --batch [options] INPUT...\n"
         "Loads the driver on the simulated SMM platform, runs start-up, then calls its CPU data\n"
         "protocol for processors 1 and 2, and shows the table's processor structures beside the\n"
         "records. With no options it runs the bundled two-socket sample.\n"
         "\n"
         "  --smbios PATH        a `dmidecode --dump-bin` file, or a folder laid out like\n"
         "                       /sys/firmware/dmi/tables (smbios_entry_point and DMI); - reads a\n"
         "                       dump from standard input\n"
         "  --image FILE.efi     run this PE32+ image of the driver instead of the built-in one\n"
         "  --mm traditional|standalone\n"
         "                       the driver for the traditional SMM core (the default) or for\n"
         "                       Standalone MM, which gets the SMBIOS table through the hand-off\n"
         "                       (with --firmware: needs --ovmf of a Standalone MM platform)\n"
         "  --cmos INDEX=VALUE   set a CMOS byte before the load (hex with 0x, or decimal; repeatable,\n"
         "                       once per index)\n"
         "  --debug-level N      the debug selector at CMOS 0xC0 (default 1: errors)\n"
         "  --without NAME       leave a platform part out: data-extract, status-code, smbios3,\n"
         "                       smbios2 (repeatable)\n"
         "  --fail-alloc K       make the K-th SMM pool allocation fail (counted from 1)\n"
         "  --json               print the result as one JSON document\n"
         "  --firmware           run on real firmware: QEMU q35 with SMM and the firmware's own SMM core\n"
         "  --calls smi|entry    with --firmware: call the driver from SMIs after SMM is locked (smi,\n"
         "                       the default) or from an SMM driver's entry point before the lock\n"
         "  --keep DIR           with --firmware: keep the run's folder (probe log, QEMU's command\n"
         "                       line and output) in DIR; a note says where\n"
         "  --ovmf FILE          with --firmware: boot this OVMF code image (a platform's build, with\n"
         "                       OVMF_VARS.fd beside it); when it holds the driver, run that one\n"
         "  --processors N       with --firmware: N processors present (one to the table's Type 4\n"
         "                       count, default one); every SMI has each make the call, and each\n"
         "                       answer must equal the first\n"
         "  --batch              run every INPUT (a dump, a sysfs-style folder, a folder of dumps, or\n"
         "                       @FILE naming one input per line; @- reads that list from standard\n"
         "                       input) in parallel and write one JSON object per input and line,\n"
         "                       in input order; a summary goes to standard error\n"
         "                       (with --firmware each input boots in a QEMU of its own)\n"
         "  --jobs N             with --batch: N processes at a time (default: one per processor;\n"
         "                       with --firmware no more than memory holds, 512 MiB each)\n"
         "  -h, --help, --version\n"
         "\n"
         "Exit status: 0 the driver loaded, 1 the load status is an error, the driver wrote\n"
         "outside its part of the record or faulted in SMM, or a call into the driver did not\n"
         "return (a fault of the image), 2 bad usage, input that cannot be read (an image that\n"
         "the loader refuses included) or a report that cannot be written. With --batch: 0 every\n"
         "input loaded, 1 a load status was an error or a driver failed after loading, 2 an input\n"
         "could not be read (or QEMU cannot start, or the output could not be written), 3 with\n"
         "--firmware a readable input that the firmware run cannot take (too many processors\n"
         "for QEMU, a table it cannot pass on) and nothing worse.\n";
}

// Makes one pass that checks each option by itself, then checks the combinations, so that options
// may come in any order. The first refusal ends the parse. `arguments` must not hold the program's
// name: it would be taken as an input.
ParsedArguments ParseArguments(const std::vector<std::string> &arguments) {
  ParsedArguments parsed;
  Options &options = parsed.options;
  // Returns a copy of `parsed` in which the options read so far are still set, so a caller has to
  // look at the action before it uses them.
  auto bad = [&](const std::string &why) {
    parsed.action = ParsedArguments::Action::kBadUsage;
    parsed.error = why;
    return parsed;
  };
  // Options that a second mention would otherwise silently override.
  std::map<std::string, std::string> given;
  // The texts as typed, kept because either option can come first and the refusal after the loop
  // quotes both.
  std::optional<std::string> debug_level_text, selector_cmos_text;
  std::vector<std::string> without_given;
  for (size_t i = 0; i < arguments.size(); i++) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    // Splits at the first equals sign only, so "--cmos=0x10=5" becomes "--cmos" with the value
    // "0x10=5". An argument without the dashes is left whole, since a path may hold an equals
    // sign.
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "-h") name = "--help";
    // An option whose branch below reads *value has to be listed here: this list is what
    // guarantees that the value is set when the branch dereferences it.
    bool takes_value = name == "--smbios" || name == "--image" || name == "--cmos" ||
                       name == "--debug-level" || name == "--without" || name == "--fail-alloc" ||
                       name == "--jobs" || name == "--calls" || name == "--keep" || name == "--ovmf" ||
                       name == "--mm" || name == "--processors";
    // The next argument is taken whatever it looks like, which lets "--smbios -" work but also
    // makes "--smbios --json" name a file called "--json".
    if (takes_value && !value) {
      if (i + 1 >= arguments.size()) return bad(name + " needs a value");
      value = arguments[++i];
    } else if (!takes_value && value) {
      return bad(name + " takes no value");
    }
    // These two are exempt from the check by name and look for duplicates in their own branches,
    // by CMOS index and by part name.
    bool repeatable = name == "--cmos" || name == "--without";
    if (name.starts_with("--") && !repeatable) {
      std::string shown = value ? name + " " + *value : name;
      // emplace leaves an existing entry alone, so at->second is still the first mention: "--jobs
      // 4 --jobs 8" is refused as "--jobs 8: --jobs is given twice (first as --jobs 4)".
      if (auto [at, fresh] = given.emplace(name, shown); !fresh)
        return bad(shown + ": " + name + " is given twice (first as " + at->second + ")");
    }

    // Help and version end the parse at once: a mistake after them goes unseen, while one before
    // them has already been refused.
    if (name == "--help") {
      parsed.action = ParsedArguments::Action::kHelp;
      return parsed;
    } else if (name == "--version") {
      parsed.action = ParsedArguments::Action::kVersion;
      return parsed;
    } else if (name == "--json") {
      options.json = true;
    } else if (name == "--firmware") {
      options.firmware = true;
    } else if (name == "--calls") {
      if (*value != "smi" && *value != "entry") return bad("--calls " + *value + ": unknown (smi or entry)");
      options.calls = *value;
    } else if (name == "--keep") {
      // An empty value can come from "--keep=" or from an empty argument after the name.
      if (value->empty()) return bad("--keep needs a folder");
      options.keep_dir = *value;
    } else if (name == "--ovmf") {
      if (value->empty()) return bad("--ovmf needs a path");
      options.ovmf_path = *value;
    } else if (name == "--mm") {
      if (*value != "traditional" && *value != "standalone") {
        return bad("--mm " + *value + ": unknown (traditional or standalone)");
      }
      options.mm = *value;
    } else if (name == "--batch") {
      options.batch = true;
    } else if (name == "--smbios") {
      if (value->empty()) return bad("--smbios needs a path");
      options.smbios_path = *value;
    } else if (name == "--image") {
      if (value->empty()) return bad("--image needs a path");
      options.image_path = *value;
    } else if (name == "--cmos") {
      size_t equals = value->find('=');
      if (equals == std::string::npos) return bad("--cmos takes INDEX=VALUE, not '" + *value + "'");
      std::optional<uint64_t> index = ParseNumber(value->substr(0, equals));
      std::optional<uint64_t> byte = ParseNumber(value->substr(equals + 1));
      std::string shown = "--cmos " + *value;
      // Only an index past 64 bits is caught here, as it gives no number at all; one from 256 up
      // to UINT64_MAX parses and is refused further down with the same words.
      if (!index && IsDigits(value->substr(0, equals)))
        return bad(TooLarge(shown, "the index is ", 255, ": CMOS has 256 bytes"));
      if (!index) return bad(shown + ": the index is not a number");
      if (!byte && IsDigits(value->substr(equals + 1)))
        return bad(TooLarge(shown, "the value is ", 255, ": a CMOS byte"));
      if (!byte) return bad(shown + ": the value is not a number");
      if (*index > 255) return bad(TooLarge(shown, "the index is ", 255, ": CMOS has 256 bytes"));
      if (*byte > 255) return bad(TooLarge(shown, "the value is ", 255, ": a CMOS byte"));
      // The narrowing loses nothing, as both numbers are known to be at most 255 by now.
      auto cmos_index = static_cast<uint8_t>(*index);
      // Duplicates are found by the parsed index, so "10=1" and "0x0A=2" clash. The debug selector
      // is let through when --debug-level has set it, because the check after the loop refuses
      // that pair with a message naming both options.
      if (options.cmos.contains(cmos_index) && !(cmos_index == kDebugSelectorIndex && debug_level_text)) {
        return bad(Format("--cmos %s: CMOS 0x%02X is set twice", value->c_str(), cmos_index));
      }
      if (cmos_index == kDebugSelectorIndex) selector_cmos_text = *value;
      options.cmos[cmos_index] = static_cast<uint8_t>(*byte);
    } else if (name == "--debug-level") {
      std::optional<uint64_t> level = ParseNumber(*value);
      if ((!level && IsDigits(*value)) || (level && *level > 255))
        return bad(TooLarge("--debug-level " + *value, "", 255, ": the selector is one CMOS byte"));
      if (!level) return bad("--debug-level " + *value + ": not a number");
      debug_level_text = *value;
      // Written without looking for an earlier --cmos of the same index: selector_cmos_text
      // remembers that one, and the pair is refused after the loop.
      options.cmos[kDebugSelectorIndex] = static_cast<uint8_t>(*level);
    } else if (name == "--without") {
      if (*value != "data-extract" && *value != "status-code" && *value != "smbios3" && *value != "smbios2")
        return bad("--without " + *value + ": unknown (data-extract, status-code, smbios3 or smbios2)");
      if (std::find(without_given.begin(), without_given.end(), *value) != without_given.end())
        return bad("--without " + *value + ": given twice");
      without_given.push_back(*value);
      // The flags are or-ed in, so that a second --without does not clear what the first one set.
      options.without_data_extract |= *value == "data-extract";
      options.without_status_code |= *value == "status-code";
      options.without_smbios3 |= *value == "smbios3";
      options.without_smbios2 |= *value == "smbios2";
    } else if (name == "--fail-alloc") {
      std::optional<uint64_t> k = ParseNumber(*value);
      // The whole 64-bit range is allowed, so only an overflow counts as too large here.
      if (!k && IsDigits(*value)) return bad(TooLarge("--fail-alloc " + *value, "", UINT64_MAX));
      if (!k) return bad("--fail-alloc " + *value + ": not a number (the K-th allocation, counted from 1)");
      if (*k == 0) return bad("--fail-alloc 0: allocations are counted from 1 (the first allocation)");
      options.fail_allocation = *k;
    } else if (name == "--jobs") {
      std::optional<uint64_t> jobs = ParseNumber(*value);
      if ((!jobs && IsDigits(*value)) || (jobs && *jobs > 1024))
        return bad(TooLarge("--jobs " + *value, "", 1024, " processes"));
      // Zero is refused because jobs == 0 stands for "not given", both in the checks below and in
      // RunBatch, which then picks its own count. The limit of 1024 equals the size of g_workers
      // in Batch.cpp, so each worker asked for has a slot there for forwarded signals.
      if (!jobs || *jobs == 0)
        return bad("--jobs " + *value + ": needs a number of processes from 1 to 1024");
      options.jobs = static_cast<unsigned>(*jobs);
    } else if (name == "--processors") {
      std::optional<uint64_t> count = ParseNumber(*value);
      // Zero is refused here as well, since the check against --firmware below reads 0 as "not
      // given".
      if (!count || *count == 0 || *count > 8)
        return bad("--processors " + *value + ": needs a number of processors from 1 to 8");
      options.processors = static_cast<unsigned>(*count);
    } else if (!name.starts_with("-") || name == "-") {
      // Collected even when --batch has not been seen, as it may still follow; whether inputs are
      // allowed is decided after the loop.
      options.batch_inputs.push_back(name);
    } else if (name.starts_with("-")) {
      return bad("unknown option '" + name + "'");
    }
  }
  if (debug_level_text && selector_cmos_text) {
    return bad("--debug-level " + *debug_level_text + " and --cmos " + *selector_cmos_text +
               " both set the debug selector at CMOS 0xC0");
  }
  if (options.batch) {
    // Each input of a batch becomes the smbios_path of its own run, so a path given here would be
    // overwritten.
    if (options.smbios_path) return bad("--batch takes its inputs as arguments, not through --smbios");
    if (options.batch_inputs.empty()) return bad("--batch needs at least one input");
  } else if (!options.batch_inputs.empty()) {
    return bad("unexpected argument '" + options.batch_inputs.front() +
               "' (inputs as arguments go with --batch)");
  } else if (options.jobs != 0) {
    return bad("--jobs goes with --batch");
  }
  // These options are refused without --firmware rather than ignored, so that nobody takes a
  // simulated run for the one they asked for.
  if (options.calls && !options.firmware) return bad("--calls goes with --firmware");
  if (options.keep_dir && !options.firmware) return bad("--keep goes with --firmware");
  if (options.ovmf_path && !options.firmware) return bad("--ovmf goes with --firmware");
  if (options.processors != 0 && !options.firmware) return bad("--processors goes with --firmware");
  if (options.mm == "standalone" && options.firmware && !options.ovmf_path) {
    return bad(
        "--mm standalone --firmware needs --ovmf FILE, the code image of a Standalone MM platform "
        "(scripts/edk2-platform's standalone variant): the default firmware's SMM core is a traditional one");
  }
  return parsed;
}

}  // namespace vok::tool
