# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Toolchain of the freestanding PE32+ build: Debian's clang for an x86-64
# Windows target (COFF objects, the Microsoft x64 convention) and lld-link.
# Nothing of a host C library or a Windows kit is used.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_FLAGS_INIT "--target=x86_64-pc-windows-msvc")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-pc-windows-msvc")
find_program(VOK_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_LINKER ${VOK_LLD_LINK} CACHE FILEPATH "" FORCE)

# The compiler checks cannot link a program without a C library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VOK_FIRMWARE_BUILD ON CACHE BOOL "Freestanding PE32+ build" FORCE)
