/** @file
  The project's language helpers, for both builds: the CMake build (with the
  project's own standard definitions) and the kit build (with MdePkg's). They
  need no type, so this header includes nothing.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_BASE_H_
#define VOK_BASE_H_

/**
  Marks a mutable module global of the driver.

  In the PE32+ image the loader zero-fills such globals at every load. The
  host-linked driver gathers them in one named section, which the simulated
  platform zero-fills before every load, so that each load starts with module
  globals at zero as a freshly loaded image does. Every build keeps each of
  them, also one that the driver only writes (gRT, gImageHandle), which a
  kit build's link-time optimisation would otherwise drop: a debugger and the
  tests read them.
**/
#if defined(VOK_HOST_BUILD)
#define MODULE_GLOBAL __attribute__((section("vok_module_globals"), used))
#else
#define MODULE_GLOBAL __attribute__((used))
#endif

#ifdef __cplusplus
#define VOK_STATIC_ASSERT(Expression, Message) static_assert(Expression, Message)
#define VOK_EXTERN_C extern "C"
#define VOK_EXTERN_C_BEGIN extern "C" {
#define VOK_EXTERN_C_END }
#else
#define VOK_STATIC_ASSERT(Expression, Message) _Static_assert(Expression, Message)
#define VOK_EXTERN_C extern
#define VOK_EXTERN_C_BEGIN
#define VOK_EXTERN_C_END
#endif

#endif  // VOK_BASE_H_
