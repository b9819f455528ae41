// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Where the firmware run finds what it needs, relative to the running
// executable, and where it keeps what it makes: nothing here names a folder
// of the build that made the program.
//
// The PE32+ images (the driver, the marker, the probes, the SMI caller) are
// in <prefix>/lib/smm-run/ when the program runs from <prefix>/bin/ (how
// `cmake --install` and the Debian package lay it out), else in the firmware
// build of the build tree that the program is part of: the folder with the
// CMakeCache.txt above the executable, then the path from there to the
// firmware build that the configuration gave.
#pragma once

#include <string>

namespace vok::qemu {

// The folder of the running executable ("" when /proc/self/exe cannot be read).
std::string ExecutableDir();

// The folder that holds the PE32+ images, or "" when neither layout has them.
std::string FirmwareFilesDir();

// The file name of the driver's image in that folder.
std::string DriverImageName();

// Where built firmware images are kept for the next run:
// $XDG_CACHE_HOME/smm-run, else $HOME/.cache/smm-run, else the temporary
// folder's smm-run-<uid>.
std::string FirmwareCacheDir();

// A fresh folder of its own for one run, in the temporary folder ($TMPDIR,
// else /tmp); "" when none can be made.
std::string MakeRunDir();

}  // namespace vok::qemu
