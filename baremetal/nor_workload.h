/*
 * The NOR workload run both on QEMU's virt flash and on the simulated module:
 * erase whole blocks, then program each word once over erased cells, with
 * buffered writes of 4 KB, one write that starts and ends inside a word and
 * a few single-word programs. Every cell is programmed at most once after its
 * erase and the 0xFF padding of partial words falls on erased cells, so the
 * result is the same whether the flash ANDs a programmed word into the cell
 * (the chips) or stores it (QEMU's model).
 *
 * Plain C++03 over the FlashOps entries: the guest and the host build it.
 */
#ifndef TESSARO_BAREMETAL_NOR_WORKLOAD_H
#define TESSARO_BAREMETAL_NOR_WORKLOAD_H

#include "flash/flash.h"

/* Where the workload writes: [NOR_WORKLOAD_BASE, + length), above the boot
   area; the differential check uses NOR_WORKLOAD_SMALL bytes. */
#define NOR_WORKLOAD_BASE 0x00400000u
#define NOR_WORKLOAD_SMALL 0x00100000u
#define NOR_WORKLOAD_BENCH 0x00800000u
#define NOR_WORKLOAD_CHUNK 4096u
/* The unaligned write, inside the region's last block. */
#define NOR_WORKLOAD_ODD_START 0x1Du
#define NOR_WORKLOAD_ODD_LENGTH 0x2Fu

/* The data byte at a flash offset: never all ones in a word. */
inline BYTE NorWorkloadByte(DWORD offset) {
    DWORD x = offset * 2654435761u;
    return (BYTE)((x >> 24) ^ (x >> 13) ^ 0x5Au);
}
inline DWORD NorWorkloadWord(DWORD offset) {
    return (DWORD)NorWorkloadByte(offset) | ((DWORD)NorWorkloadByte(offset + 1) << 8) |
           ((DWORD)NorWorkloadByte(offset + 2) << 16) | ((DWORD)NorWorkloadByte(offset + 3) << 24);
}

/* What the workload leaves at a flash offset of [base, base + length):
   the data byte, or 0xFF for the cells it keeps erased. Layout: the region
   programmed in 4 KB writes except its last block; in the last block the
   unaligned write at ODD_START and single words at 0x100, 0x104 and 0x200. */
inline BYTE NorWorkloadExpected(DWORD base, DWORD length, DWORD offset) {
    DWORD tail = base + length - 0x40000u;
    if (offset < tail) return NorWorkloadByte(offset);
    DWORD rel = offset - tail;
    if (rel >= NOR_WORKLOAD_ODD_START && rel < NOR_WORKLOAD_ODD_START + NOR_WORKLOAD_ODD_LENGTH)
        return NorWorkloadByte(offset);
    if ((rel >= 0x100 && rel < 0x108) || (rel >= 0x200 && rel < 0x204))
        return (BYTE)(NorWorkloadWord(offset & ~3u) >> (8 * (offset & 3u)));
    return 0xFF;
}

/* Runs the workload through the FlashOps entries; 1 when every call
   succeeded and the data reads back. */
inline int NorWorkloadRun(DWORD base, DWORD length) {
    BYTE buffer[NOR_WORKLOAD_CHUNK];
    DWORD tail = base + length - 0x40000u;
    DWORD at, i;
    if (!FlashErase(base, length)) return 0;
    for (at = base; at < tail; at += NOR_WORKLOAD_CHUNK) {
        for (i = 0; i < NOR_WORKLOAD_CHUNK; ++i) buffer[i] = NorWorkloadByte(at + i);
        if (!FlashWrite(buffer, at, NOR_WORKLOAD_CHUNK)) return 0;
    }
    for (i = 0; i < NOR_WORKLOAD_ODD_LENGTH; ++i)
        buffer[i] = NorWorkloadByte(tail + NOR_WORKLOAD_ODD_START + i);
    if (!FlashWrite(buffer, tail + NOR_WORKLOAD_ODD_START, NOR_WORKLOAD_ODD_LENGTH)) return 0;
    if (!FlashWriteWord(tail + 0x100, NorWorkloadWord(tail + 0x100))) return 0;
    if (!FlashWriteWord(tail + 0x104, NorWorkloadWord(tail + 0x104))) return 0;
    if (!FlashWriteWord(tail + 0x200, NorWorkloadWord(tail + 0x200))) return 0;
    /* Read back a sample through the entries. */
    for (at = base; at < base + length; at += 0x10000u) {
        if (!FlashRead(buffer, at, 64)) return 0;
        for (i = 0; i < 64; ++i)
            if (buffer[i] != NorWorkloadExpected(base, length, at + i)) return 0;
    }
    return 1;
}

#endif
