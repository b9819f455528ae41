/** @file
  The definitions of a Standalone MM module: UEFI base types and the MM
  services table.
**/
#ifndef VOK_PI_MM_H_
#define VOK_PI_MM_H_

#include <Uefi.h>
#include <Pi/PiMmCis.h>

#endif  // VOK_PI_MM_H_
