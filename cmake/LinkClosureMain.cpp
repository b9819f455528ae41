// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The main of the link-closure checks (cmake/LinkClosure.cmake): the program
// exists to be linked, not run.
int main() {
  return 0;
}
