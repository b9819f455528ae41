// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Every family name the driver gives, byte for byte, over the whole code
// range: each ProcessorFamily code 0 to 0xFF, and 0xFE with each Processor
// Family 2 code of the name table and some that are not in it, through a
// whole load in each form of the driver. The list below was taken from the
// driver's own name table before its names were stored compactly, and holds
// every name the way the records must give it.
#include <map>
#include <optional>
#include <string>

#include "DriverTest.h"
#include "Host/SimPlatform/SimPlatform.h"
#include "Host/SmbiosTables/SmbiosBuilder.h"

namespace vok::test {
namespace {

// The codes 1 to 0xFB; "" for a code without a name, which gets an empty copy.
// Codes not listed (0, 0xFC to 0xFF) give no name.
const std::map<uint8_t, std::string> kFamilyNames = {
    {0x01, "Other"},
    {0x02, "Unknown"},
    {0x03, "8086"},
    {0x04, "80286"},
    {0x05, "Intel386(TM) processor"},
    {0x06, "Intel486(TM) processor"},
    {0x07, "8087"},
    {0x08, "80287"},
    {0x09, "80387"},
    {0x0A, "80487"},
    {0x0B, "Intel(R) Pentium(R) processor"},
    {0x0C, "Pentium(R) Pro processor"},
    {0x0D, "Pentium(R) II processor"},
    {0x0E, "Pentium(R) processor with MMX(TM) technology"},
    {0x0F, "Intel(R) Celeron(R) processor"},
    {0x10, "Pentium(R) II Xeon(TM) processor"},
    {0x11, "Pentium(R) III processor"},
    {0x12, "M1 Family"},
    {0x13, "M2 Family"},
    {0x14, "Intel(R) Celeron(R) M processor"},
    {0x15, "Intel(R) Pentium(R) 4 HT processor"},
    {0x16, ""},
    {0x17, ""},
    {0x18, "AMD Duron(TM) Processor Family"},
    {0x19, "K5 Family"},
    {0x1A, "K6 Family"},
    {0x1B, "K6-2"},
    {0x1C, "K6-3"},
    {0x1D, "AMD Athlon(TM) Processor Family"},
    {0x1E, "AMD29000 Family"},
    {0x1F, "K6-2+"},
    {0x20, "Power PC Family"},
    {0x21, "Power PC 601"},
    {0x22, "Power PC 603"},
    {0x23, "Power PC 603+"},
    {0x24, "Power PC 604"},
    {0x25, "Power PC 620"},
    {0x26, "Power PC x704"},
    {0x27, "Power PC 750"},
    {0x28, "Intel(R) Core(TM) Duo processor"},
    {0x29, "Intel(R) Core(TM) Duo mobile processor"},
    {0x2A, "Intel(R) Core(TM) Solo mobile processor"},
    {0x2B, "Intel(R) Atom(TM) processor"},
    {0x2C, "Intel(R) Core(TM) M processor"},
    {0x2D, ""},
    {0x2E, ""},
    {0x2F, ""},
    {0x30, "Alpha Family"},
    {0x31, "Alpha 21064"},
    {0x32, "Alpha 21066"},
    {0x33, "Alpha 21164"},
    {0x34, "Alpha 21164PC"},
    {0x35, "Alpha 21164a"},
    {0x36, "Alpha 21264"},
    {0x37, "Alpha 21364"},
    {0x38, "AMD Turion(TM) II Ultra Dual-Core Mobile M Processor Family"},
    {0x39, "AMD Turion(TM) II Dual-Core Mobile M Processor Family"},
    {0x3A, "AMD Athlon(TM) II Dual-Core M Processor Family"},
    {0x3B, "AMD Opteron(TM) 6100 Series Processor"},
    {0x3C, "AMD Opteron(TM) 4100 Series Processor"},
    {0x3D, "AMD Opteron(TM) 6200 Series Processor"},
    {0x3E, "AMD Opteron(TM) 4200 Series Processor"},
    {0x3F, "AMD FX(TM) Series Processor"},
    {0x40, "MIPS Family"},
    {0x41, "MIPS R4000"},
    {0x42, "MIPS R4200"},
    {0x43, "MIPS R4400"},
    {0x44, "MIPS R4600"},
    {0x45, "MIPS R10000"},
    {0x46, "AMD C-Series Processor"},
    {0x47, "AMD E-Series Processor"},
    {0x48, "AMD A-Series Processor"},
    {0x49, "AMD G-Series Processor"},
    {0x4A, "AMD Z-Series Processor"},
    {0x4B, "AMD R-Series Processor"},
    {0x4C, "AMD Opteron(TM) 4300 Series Processor"},
    {0x4D, "AMD Opteron(TM) 6300 Series Processor"},
    {0x4E, "AMD Opteron(TM) 3300 Series Processor"},
    {0x4F, "AMD FirePro(TM) Series Processor"},
    {0x50, "SPARC Family"},
    {0x51, "SuperSPARC"},
    {0x52, "microSPARC II"},
    {0x53, "microSPARC IIep"},
    {0x54, "UltraSPARC"},
    {0x55, "UltraSPARC II"},
    {0x56, "UltraSPARC Iii"},
    {0x57, "UltraSPARC III"},
    {0x58, "UltraSPARC IIIi"},
    {0x59, ""},
    {0x5A, ""},
    {0x5B, ""},
    {0x5C, ""},
    {0x5D, ""},
    {0x5E, ""},
    {0x5F, ""},
    {0x60, "68040 Family"},
    {0x61, "68xxx"},
    {0x62, "68000"},
    {0x63, "68010"},
    {0x64, "68020"},
    {0x65, "68030"},
    {0x66, "AMD Athlon(TM) X4 Quad-Core Processor Family"},
    {0x67, "AMD Opteron(TM) X1000 Series Processor"},
    {0x68, "AMD Opteron(TM) X2000 Series"},
    {0x69, ""},
    {0x6A, ""},
    {0x6B, ""},
    {0x6C, ""},
    {0x6D, ""},
    {0x6E, ""},
    {0x6F, ""},
    {0x70, "Hobbit Family"},
    {0x71, ""},
    {0x72, ""},
    {0x73, ""},
    {0x74, ""},
    {0x75, ""},
    {0x76, ""},
    {0x77, ""},
    {0x78, "Crusoe(TM) TM5000 Family"},
    {0x79, "Crusoe(TM) TM3000 Family"},
    {0x7A, "Efficeon(TM) TM8000 Family"},
    {0x7B, ""},
    {0x7C, ""},
    {0x7D, ""},
    {0x7E, ""},
    {0x7F, ""},
    {0x80, "Weitek"},
    {0x81, ""},
    {0x82, "Itanium(TM) processor"},
    {0x83, "AMD Athlon(TM) 64 Processor Family"},
    {0x84, "AMD Opteron(TM) Processor Family"},
    {0x85, "AMD Sempron(TM) Processor Family"},
    {0x86, "AMD Turion(TM) 64 Mobile Technology"},
    {0x87, "Dual-Core AMD Opteron(TM) Processor Family"},
    {0x88, "AMD Athlon(TM) 64 X2 Dual-Core Processor Family"},
    {0x89, "AMD Turion(TM) 64 X2 Mobile Technology"},
    {0x8A, "Quad-Core AMD Opteron(TM) Processor Family"},
    {0x8B, "Third-Generation AMD Opteron(TM) Processor Family"},
    {0x8C, "AMD Phenom(TM) FX Quad-Core Processor Family"},
    {0x8D, "AMD Phenom(TM) X4 Quad-Core Processor Family"},
    {0x8E, "AMD Phenom(TM) X2 Dual-Core Processor Family"},
    {0x8F, "AMD Athlon(TM) X2 Dual-Core Processor Family"},
    {0x90, "PA-RISC Family"},
    {0x91, "PA-RISC 8500"},
    {0x92, "PA-RISC 8000"},
    {0x93, "PA-RISC 7300LC"},
    {0x94, "PA-RISC 7200"},
    {0x95, "PA-RISC 7100LC"},
    {0x96, "PA-RISC 7100"},
    {0x97, ""},
    {0x98, ""},
    {0x99, ""},
    {0x9A, ""},
    {0x9B, ""},
    {0x9C, ""},
    {0x9D, ""},
    {0x9E, ""},
    {0x9F, ""},
    {0xA0, "V30 Family"},
    {0xA1, "Quad-Core Intel(R) Xeon(R) processor 3200 Series"},
    {0xA2, "Dual-Core Intel(R) Xeon(R) processor 3000 Series"},
    {0xA3, "Quad-Core Intel(R) Xeon(R) processor 5300 Series"},
    {0xA4, "Dual-Core Intel(R) Xeon(R) processor 5100 Series"},
    {0xA5, "Dual-Core Intel(R) Xeon(R) processor 5000 Series"},
    {0xA6, "Dual-Core Intel(R) Xeon(R) processor LV"},
    {0xA7, "Dual-Core Intel(R) Xeon(R) processor ULV"},
    {0xA8, "Dual-Core Intel(R) Xeon(R) processor 7100 Series"},
    {0xA9, "Quad-Core Intel(R) Xeon(R) processor 5400 Series"},
    {0xAA, "Quad-Core Intel(R) Xeon(R) processor"},
    {0xAB, "Dual-Core Intel(R) Xeon(R) processor 5200 Series"},
    {0xAC, "Dual-Core Intel(R) Xeon(R) processor 7200 Series"},
    {0xAD, "Quad-Core Intel(R) Xeon(R) processor 7300 Series"},
    {0xAE, "Quad-Core Intel(R) Xeon(R) processor 7400 Series"},
    {0xAF, "Multi-Core Intel(R) Xeon(R) processor 7400 Series"},
    {0xB0, "Pentium(R) III Xeon(TM) processor"},
    {0xB1, "Pentium(R) III Processor with Intel(R) SpeedStep(TM) Technology"},
    {0xB2, "Pentium(R) 4 Processor"},
    {0xB3, "Intel(R) Xeon(R) processor"},
    {0xB4, "AS400 Family"},
    {0xB5, "Intel(R) Xeon(TM) processor MP"},
    {0xB6, "AMD Athlon(TM) XP Processor Family"},
    {0xB7, "AMD Athlon(TM) MP Processor Family"},
    {0xB8, "Intel(R) Itanium(R) 2 processor"},
    {0xB9, "Intel(R) Pentium(R) M processor"},
    {0xBA, "Intel(R) Celeron(R) D processor"},
    {0xBB, "Intel(R) Pentium(R) D processor"},
    {0xBC, "Intel(R) Pentium(R) Processor Extreme Edition"},
    {0xBD, "Intel(R) Core(TM) Solo Processor"},
    {0xBE, ""},
    {0xBF, "Intel(R) Core(TM) 2 Duo Processor"},
    {0xC0, "Intel(R) Core(TM) 2 Solo processor"},
    {0xC1, "Intel(R) Core(TM) 2 Extreme processor"},
    {0xC2, "Intel(R) Core(TM) 2 Quad processor"},
    {0xC3, "Intel(R) Core(TM) 2 Extreme mobile processor"},
    {0xC4, "Intel(R) Core(TM) 2 Duo mobile processor"},
    {0xC5, "Intel(R) Core(TM) 2 Solo mobile processor"},
    {0xC6, "Intel(R) Core(TM) i7 processor"},
    {0xC7, "Dual-Core Intel(R) Celeron(R) processor"},
    {0xC8, "IBM390 Family"},
    {0xC9, "G4"},
    {0xCA, "G5"},
    {0xCB, "ESA/390 G6"},
    {0xCC, "z/Architecture base"},
    {0xCD, "Intel(R) Core(TM) i5 processor"},
    {0xCE, "Intel(R) Core(TM) i3 processor"},
    {0xCF, ""},
    {0xD0, ""},
    {0xD1, ""},
    {0xD2, "VIA C7(TM)-M Processor Family"},
    {0xD3, "VIA C7(TM)-D Processor Family"},
    {0xD4, "VIA C7(TM) Processor Family"},
    {0xD5, "VIA Eden(TM) Processor Family"},
    {0xD6, "Multi-Core Intel(R) Xeon(R) processor"},
    {0xD7, "Dual-Core Intel(R) Xeon(R) processor 3xxx Series"},
    {0xD8, "Quad-Core Intel(R) Xeon(R) processor 3xxx Series"},
    {0xD9, "VIA Nano(TM) Processor Family"},
    {0xDA, "Dual-Core Intel(R) Xeon(R) processor 5xxx Series"},
    {0xDB, "Quad-Core Intel(R) Xeon(R) processor 5xxx Series"},
    {0xDC, ""},
    {0xDD, "Dual-Core Intel(R) Xeon(R) processor 7xxx Series"},
    {0xDE, "Quad-Core Intel(R) Xeon(R) processor 7xxx Series"},
    {0xDF, "Multi-Core Intel(R) Xeon(R) processor 7xxx Series"},
    {0xE0, "Multi-Core Intel(R) Xeon(R) processor 3400 Series"},
    {0xE1, ""},
    {0xE2, ""},
    {0xE3, ""},
    {0xE4, "AMD Opteron(TM) 3000 Series Processor"},
    {0xE5, "AMD Sempron(TM) II Processor"},
    {0xE6, "Embedded AMD Opteron(TM) Quad-Core Processor Family"},
    {0xE7, "AMD Phenom(TM) Triple-Core Processor Family"},
    {0xE8, "AMD Turion(TM) Ultra Dual-Core Mobile Processor Family"},
    {0xE9, "AMD Turion(TM) Dual-Core Mobile Processor Family"},
    {0xEA, "AMD Athlon(TM) Dual-Core Processor Family"},
    {0xEB, "AMD Sempron(TM) SI Processor Family"},
    {0xEC, "AMD Phenom(TM) II Processor Family"},
    {0xED, "AMD Athlon(TM) II Processor Family"},
    {0xEE, "Six-Core AMD Opteron(TM) Processor Family"},
    {0xEF, "AMD Sempron(TM) M Processor Family"},
    {0xF0, ""},
    {0xF1, ""},
    {0xF2, ""},
    {0xF3, ""},
    {0xF4, ""},
    {0xF5, ""},
    {0xF6, ""},
    {0xF7, ""},
    {0xF8, ""},
    {0xF9, ""},
    {0xFA, "i860"},
    {0xFB, "i960"},
};

// These names are reached only when ProcessorFamily is 0xFE. The codes need 16 bits, as the lowest
// is 0x0104, and a code missing here must give a null name, not an empty copy.
const std::map<uint16_t, std::string> kFamily2Names = {
    {0x0104, "SH-3"}, {0x0105, "SH-4"},
    {0x0118, "ARM"},  {0x0119, "StrongARM"},
    {0x012C, "6x86"}, {0x012D, "MediaGX"},
    {0x012E, "MII"},  {0x0140, "WinChip"},
    {0x015E, "DSP"},  {0x01F4, "Video Processor"},
};

// Both tests go through NameOf, which builds a platform and a driver of its own for each code. The
// platform_ and driver_ inherited from DriverTest are set up but take no part in the loads.
class FamilyNamesTest : public DriverTest {
 protected:
  // The name the first record holds after a load of one Type 4 structure.
  std::optional<std::string> NameOf(uint8_t family, uint16_t family2) {
    // A new platform for each code keeps a name left by an earlier load from being taken for this
    // one. It is declared before the driver, so it is also destroyed after it.
    sim::SimPlatform platform;
    sim::Type4 cpu;
    cpu.family = family;
    cpu.family2 = family2;
    // The table holds one processor structure and the end marker, so the name looked for can only
    // be in record 0. It has to be placed before the load, because the driver reads it while
    // starting up.
    platform.PlaceSmbios3(sim::SmbiosTableBuilder().Processor(cpu).EndOfTable().Bytes());
    // The driver form is held here, not just the result, because RecordsOf reads the table pointer
    // from a global of that very driver. Dropping it early would leave nothing to read from.
    auto [driver, result] = LoadFresh(platform);
    // This is an EXPECT because the ASSERT macros return without a value, which a function
    // returning an optional cannot do. The early return below takes over the task of stopping.
    EXPECT_TRUE(result.returned && result.status == EFI_SUCCESS) << result.stop;
    // Both conditions have already recorded a failure, in LoadFresh or just above. The nullopt
    // returned here therefore cannot let a code pass that is expected to have no name.
    if (driver == nullptr || !result.returned) return std::nullopt;
    const CHAR8 *name = RecordsOf(*driver)[0].FamilyName;
    // A null pointer and an empty string are different results and must stay apart: family 0xFC
    // expects null, while 0x16 expects a pointer to an empty copy, which comes back as an engaged
    // optional holding "".
    if (name == nullptr) return std::nullopt;
    // The text is copied because the platform and the driver are both destroyed on return, and a
    // bare pointer would outlive them. The copy runs up to the NUL, so the driver's name must have
    // one.
    return std::string(name);
  }
};

// Makes 255 loads per driver form: the 256 one-byte codes less 0xFE.
TEST_P(FamilyNamesTest, EveryProcessorFamilyCode) {
  // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
  // end. It also makes the trace below print a number instead of a character.
  for (int code = 0; code <= 0xFF; code++) {
    if (code == 0xFE) continue;  // below, with the Family 2 codes
    SCOPED_TRACE(testing::Message() << "family 0x" << std::hex << code);
    auto expected = kFamilyNames.find(static_cast<uint8_t>(code));
    // Family 2 is set to 0x0118, a code with the name "ARM", to show that it is ignored for any
    // family but 0xFE. Code 0x03 must still give "8086", and 0xFF must still give no name.
    std::optional<std::string> name = NameOf(static_cast<uint8_t>(code), 0x0118);
    // Codes 0, 0xFC, 0xFD and 0xFF end up here. Using find keeps them apart from codes listed with
    // "", which go to the other branch.
    if (expected == kFamilyNames.end()) {
      EXPECT_EQ(name, std::nullopt);
    } else {
      // An empty optional never equals a string, so a null name fails here even where the expected
      // text is "".
      EXPECT_EQ(name, expected->second);
    }
  }
}

TEST_P(FamilyNamesTest, EveryProcessorFamily2Code) {
  // Keyed by code, so a code is loaded once and in ascending order: ten with names and nine
  // without, 19 loads per form.
  std::map<uint16_t, std::optional<std::string>> cases;
  for (const auto &[code, name] : kFamily2Names) cases[code] = name;
  // 0x0103 and 0x0106 lie on either side of the pair 0x0104 and 0x0105, and 0x01F3 and 0x01F5 on
  // either side of 0x01F4, to catch a search that is off by one. 0x0001 and 0x00B3 have names as
  // one-byte families, which must not turn up through Family 2. 0x0000 and 0xFFFF are the ends of
  // the 16-bit range. A code added here must not be in kFamily2Names, since the assignment would
  // wipe out its name.
  for (uint16_t code : {0x0000, 0x0001, 0x00B3, 0x00FE, 0x0103, 0x0106, 0x01F3, 0x01F5, 0xFFFF}) {
    cases[code] = std::nullopt;
  }
  for (const auto &[code, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "family 2 0x" << std::hex << code);
    // Both sides are optionals, so nullopt matches only nullopt: an unlisted code that gave an
    // empty string would fail.
    EXPECT_EQ(NameOf(0xFE, code), expected);
  }
}

}  // namespace
// The TEST_P bodies run only through this instantiation, once for each form that
// AvailableDriverForms returns. With 255 and 19 loads in the two tests, a further form adds 274
// loads.
VOK_INSTANTIATE_FOR_EVERY_DRIVER_FORM(FamilyNamesTest);
}  // namespace vok::test
