/*
 * NAND side of the flash library: the data flash controller of the PXA3xx,
 * bad-block relocation and the block map shared between processes (named
 * shared memory "NAND_FLASH_BBMT").
 *
 * Not there yet: its initialisation fails, so FlashInit returns 0 on PXA3xx
 * modules, and NandUse points the FlashOps entries at routines that refuse
 * every operation.
 */
#ifndef TESSARO_FLASH_NAND_H
#define TESSARO_FLASH_NAND_H

/* Sets up the controller and the block map; nonzero when they are ready.
   For now always 0. */
int NandMapInit(void);

#endif /* TESSARO_FLASH_NAND_H */
