/*
 * NAND controller backend: the PXA3xx data flash controller (registers at
 * physical 0x43100000) and the NAND device behind it.
 *
 * Identifies the device, programs the controller's timing and control
 * registers for it, and offers raw page read and program, spare-area read
 * and write, block erase, reset and the size queries. It knows nothing of
 * bad blocks or the block map: the relocation layer calls it with physical
 * byte offsets and decides what its results mean.
 *
 * Offsets are byte offsets into the flash as the controller sees it; on a
 * 16-bit pair (two 8-bit chips on the two byte lanes) that is twice the
 * offset inside one chip. Buffers are arrays of 32-bit words, lengths bytes,
 * rounded down to a multiple of 4. Every transfer is programmed I/O through
 * NDDB with polled status: interrupts are masked and DMA is never used. The
 * state is process-wide; nothing is shared between processes, and the
 * backend takes no lock.
 */
#ifndef TESSARO_FLASH_NANDCTL_H
#define TESSARO_FLASH_NANDCTL_H

#include "ce.h"

/* Result of a page, spare or erase operation: 0 for success, else the OR of
   these bits. */
typedef DWORD NandResult;
#define NAND_TIMEOUT 1u   /* a status wait timed out, or the request was refused */
#define NAND_ECC_ERROR 2u /* uncorrectable ECC error (NDSR DBERR) after a page */
#define NAND_BAD_BLOCK 4u /* the device failed a program or erase (CSx_BBD) */

/* 0 before identification (the generic record), then 1..5 for the devices
   0x75EC, 0x76EC, 0xD3EC, 0xF1EC and 0xDCAD. Fixed once identified. */
extern DWORD NandDeviceType;
/* Controller clock the timings are computed for: 104, or 156 for 0xF1EC. */
extern DWORD NandClockMHz;

/* Maps the controller and identifies the device. With reinitialise set the
   controller is configured from scratch (generic timings, reset, then the
   identified device's timing and control words); without it the process
   only learns the device type and relies on the configuration an earlier
   process left. 0 on success; 1 when the registers cannot be mapped, read
   ID times out or the identifier is not one of the five. */
int NandInit(int reinitialise);
/* The first identifier word (maker byte in bits 7..0, device byte in 15..8,
   further identifier bytes above). 0 on success, 1 on a time-out. */
int NandReadId(DWORD *id);
/* Sends the reset command and waits for the device. 0, or 1 on a time-out. */
int NandReset(void);

/* Page and block size in bytes through the controller (a 16-bit pair has
   twice the chip's), the number of blocks, and the spare bytes that move
   with each page under the current ECC and spare settings. */
DWORD NandPageSize(void);
DWORD NandBlockSize(void);
DWORD NandBlockCount(void);
DWORD NandSpareSize(void);

/* Page read and program of [offset, offset + length), one command per
   page. A program writes whole pages: bytes outside the range and the spare
   area go out as 0xFF. A read delivers every page even when one reports an
   uncorrectable ECC error. On a 16-bit pair, block 0 holds its data in 8-bit
   form on the low-lane chip: a request that starts there moves at most half
   a block in 8-bit mode, and one that starts there and ends beyond the block
   is refused (NAND_TIMEOUT) without a register access. A NAND_BAD_BLOCK
   before the last page stops the walk and also carries NAND_TIMEOUT. */
NandResult NandRead(DWORD *buffer, DWORD offset, DWORD length);
NandResult NandProgram(const DWORD *buffer, DWORD offset, DWORD length);
/* The first length bytes of the spare area of the page that holds the
   offset, with spare transfer switched on for the call (and ECC off for the
   write); NAND_TIMEOUT when length exceeds NandSpareSize. */
NandResult NandReadSpare(DWORD *buffer, DWORD offset, DWORD length);
NandResult NandWriteSpare(const DWORD *buffer, DWORD offset, DWORD length);
/* Erases the block that holds the offset. */
NandResult NandEraseBlock(DWORD offset);

/* ECC (controller-computed Hamming code in the spare area) and spare-area
   transfer, on (1) or off (0); both are off after initialisation. */
void NandSetEcc(int on);
void NandSetSpare(int on);

#if !defined(TESSARO_TARGET)
/* Host build only: the backend's globals and control records back to their
   start values, as in a new process. */
void NandControllerResetForTest(void);
#endif

#endif /* TESSARO_FLASH_NANDCTL_H */
