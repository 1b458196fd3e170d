/*
 * The module kernel's HAL I/O controls, called with KernelIoControl.
 *
 * All are CTL_CODE(FILE_DEVICE_HAL, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
 * IOCTL_HAL_REBOOT (function 15) is the standard one and lives in ce.h.
 */
#ifndef TESSARO_HW_IOCTL_H
#define TESSARO_HW_IOCTL_H

#include "ce.h"

/* Fills a 12-byte VersionRecord; output size 0, no returned count. */
#define IOCTL_OEM_GET_IMAGE_VERSION \
    CTL_CODE(FILE_DEVICE_HAL, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Clears the registry copy in flash; nonzero result on success. */
#define IOCTL_OEM_CLEAR_REGISTRY CTL_CODE(FILE_DEVICE_HAL, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Input: a ConfigRequest; output: the setting buffer it names. */
#define IOCTL_OEM_GET_CONFIG CTL_CODE(FILE_DEVICE_HAL, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_OEM_SET_CONFIG CTL_CODE(FILE_DEVICE_HAL, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* Configuration settings of the kernel. */
#define CONFIG_BOOT_SETTINGS 0 /* 8 opaque bytes, kept across an image update */
#define CONFIG_FLASH_LAYOUT 5  /* 6 words: OS image offset, registry start, registry size */
#define CONFIG_OPTIONS 12      /* 1 word of option bits */

#define CONFIG_BOOT_SETTINGS_SIZE 8
#define CONFIG_FLASH_LAYOUT_SIZE 24
#define CONFIG_OPTIONS_SIZE 4

/* Option bit of setting 12: extract and start the tester from flash. */
#define CONFIG_OPTION_RUN_TESTER 0x800000

/* The request of IOCTL_OEM_GET_CONFIG / IOCTL_OEM_SET_CONFIG: three 32-bit
   words on the module. The same buffer and size go as the output buffer. */
typedef struct ConfigRequest {
    DWORD selector;
    void *buffer;
    DWORD size;
} ConfigRequest;

#if defined(TESSARO_TARGET)
C_ASSERT(sizeof(ConfigRequest) == 12);
#endif

C_ASSERT(IOCTL_HAL_REBOOT == 0x0101003C);
C_ASSERT(IOCTL_OEM_GET_IMAGE_VERSION == 0x0101200C);
C_ASSERT(IOCTL_OEM_CLEAR_REGISTRY == 0x01012010);
C_ASSERT(IOCTL_OEM_GET_CONFIG == 0x01012028);
C_ASSERT(IOCTL_OEM_SET_CONFIG == 0x0101202C);

#endif /* TESSARO_HW_IOCTL_H */
