# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The Debian package of smm-run: `cpack -G DEB` in the host build packs the
# files that `cmake --install` installs (the tool, its man page and bash
# completion, its copyright and changelog, and the PE32+ images that
# --firmware boots), under /usr. Tools/smm-run/check_package.sh builds it,
# installs it with dpkg into a scratch root and runs lintian on it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME smm-run)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runs an SMM CPU data driver on a machine's SMBIOS tables")
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "smm-run shows what the VokCpuStateInfoSmm driver will publish on a given
machine before it is flashed: it loads the driver on a simulated SMM platform
with that machine's SMBIOS tables (a dmidecode dump or the sysfs folder) and a
chosen CMOS setting, runs start-up, calls the driver's protocol for both
processors, and reports the records beside the table's processor structures,
as text or JSON, for one machine or a fleet. With --firmware it runs the same
job on real firmware under QEMU.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VokCpuStateInfoSmm maintainers <maintainers@vokcpustateinfosmm.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# --firmware boots QEMU with Debian's OVMF build.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-system-x86, ovmf")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A statically linked tool needs no shared library; otherwise dpkg-shlibdeps
# names those it does.
get_target_property(vok_tool_static smm-run VOK_STATIC_LINK)
if(vok_tool_static)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
