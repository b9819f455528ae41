/** @file
  What the firmware run's probe drivers share with the host runner: their
  file GUIDs, the marker protocol, the configuration the host hands to the
  firmware through the fw_cfg file "opt/vok/probe", and the ports.

  The probes report to the host as text lines on the debug console port, each
  "VOK <what> key=value ...", numbers in hexadecimal, bytes as hex strings.
**/
#ifndef VOK_QEMU_PROBE_PROTOCOL_H_
#define VOK_QEMU_PROBE_PROTOCOL_H_

#include <Base.h>

/// Installed (with no interface) by the marker DXE driver once an SMBIOS
/// entry point is in the configuration table. The driver and the probes
/// depend on it, so the SMM core dispatches them only after SMBIOS is there.
#define VOK_SMBIOS_READY_PROTOCOL_GUID               \
  {                                                  \
    0x43938146, 0x591b, 0x46c7, {                    \
      0x9a, 0x37, 0x6f, 0x88, 0x1e, 0x40, 0x16, 0xb8 \
    }                                                \
  }

#define VOK_MARKER_FILE_GUID_TEXT "2A47EAD2-1B99-4A11-B392-87385E4B4CA4"
#define VOK_PRE_PROBE_FILE_GUID_TEXT "87D914F4-7620-4BDD-8BDC-12062EEB81CA"
#define VOK_POST_PROBE_FILE_GUID_TEXT "F54E5E85-031F-4D50-8C8F-E8796F819107"
#define VOK_SMBIOS_READY_PROTOCOL_GUID_TEXT "43938146-591B-46C7-9A37-6F881E4016B8"
/// The driver's own file GUID (its caller ID): the file it is placed in.
#define VOK_DRIVER_FILE_GUID_TEXT "A9CE2938-90E3-405F-B522-1DA08AA6E178"
#define VOK_DRIVER_FILE_GUID                         \
  {                                                  \
    0xa9ce2938, 0x90e3, 0x405f, {                    \
      0xb5, 0x22, 0x1d, 0xa0, 0x8a, 0xa6, 0xe1, 0x78 \
    }                                                \
  }

#define VOK_PROBE_DEBUGCON_PORT 0x402
#define VOK_PROBE_EXIT_PORT 0xF4
#define VOK_PROBE_FW_CFG_NAME "opt/vok/probe"

/// Flags of VOK_PROBE_CONFIG.
#define VOK_PROBE_STATUS_CODE 0x01   ///< install the SMM status-code protocol
#define VOK_PROBE_DATA_EXTRACT 0x02  ///< install the data-extract protocol
#define VOK_PROBE_HIDE_SMBIOS3 0x04  ///< hide the SMBIOS 3.0 entry point from the driver
#define VOK_PROBE_HIDE_SMBIOS2 0x08  ///< hide the SMBIOS 2.x entry point from the driver
#define VOK_PROBE_WATCH_LOAD 0x20    ///< report the driver's load status (wraps its entry)

#define VOK_PROBE_CONFIG_SIGNATURE 0x504B4F56  // "VOKP"

typedef struct {
  UINT32 Signature;
  UINT32 Flags;
  UINT32 Capacity;  ///< bytes of the record the data-extract protocol may fill
  UINT32 Reserved;
} VOK_PROBE_CONFIG;

VOK_STATIC_ASSERT(sizeof(VOK_PROBE_CONFIG) == 16, "VOK_PROBE_CONFIG");

/// The record buffer the post-probe hands to the driver, as another SMM driver would.
#define VOK_PROBE_RECORD_SIZE 256

#endif  // VOK_QEMU_PROBE_PROTOCOL_H_
