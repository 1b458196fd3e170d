/*
 * NAND controller backend: the PXA3xx data flash controller driven by
 * programmed I/O.
 *
 * A command is: clear every NDSR bit, set ND_RUN, wait for WRCMDREQ, then
 * write the three command-buffer words to NDCB0. The controller then sends
 * the command and address cycles, and for a read raises RDDREQ once the page
 * is in its buffer; for a program it raises WRDREQ and sends the page to the
 * device after the last NDDB word. Completion shows as RDY followed by
 * CSx_CMDD (or CSx_BBD when the device's status reports a failed program or
 * erase, DBERR when the page's ECC check found an error it cannot correct).
 *
 * Every controller interrupt stays masked; completion is found by polling
 * NDSR, bounded by a count of reads rather than a clock.
 */
#include "nandctl.h"

#include "hw/gpio.h"
#include "hw/regmap.h"
#include "mmio.h"

#define NAND_CONTROLLER_BASE 0x43100000u

/* Register offsets in the controller's block. */
#define NDCR 0x00u     /* control */
#define NDTR0CS0 0x04u /* timing 0 */
#define NDTR1CS0 0x0Cu /* timing 1 */
#define NDSR 0x14u     /* status; bits are written as ones to clear */
#define NDDB 0x40u     /* data buffer, one 32-bit word per access */
#define NDCB0 0x48u    /* command buffer: NDCB0, NDCB1, NDCB2 written in turn here */

/* NDCR bits. */
#define NDCR_SPARE_EN 0x80000000u
#define NDCR_ECC_EN 0x40000000u
#define NDCR_ND_RUN 0x10000000u
#define NDCR_DWIDTH_C 0x08000000u
#define NDCR_STOP_ON_UNCOR 0x00080000u
#define NDCR_ALL_INT_MASKS 0x00000FFFu

/* NDSR bits. SBERR (bit 3, an error the ECC corrected) needs no action. */
#define NDSR_RDY 0x800u
#define NDSR_CS0_CMDD 0x100u
#define NDSR_CS1_CMDD 0x080u
#define NDSR_CS0_BBD 0x040u
#define NDSR_CS1_BBD 0x020u
#define NDSR_DBERR 0x010u
#define NDSR_WRDREQ 0x004u
#define NDSR_RDDREQ 0x002u
#define NDSR_WRCMDREQ 0x001u
#define NDSR_ALL 0xFFFFFFFFu
#define NDSR_DONE (NDSR_CS0_CMDD | NDSR_CS1_CMDD | NDSR_CS0_BBD | NDSR_CS1_BBD | NDSR_DBERR)
#define NDSR_BAD_BLOCK (NDSR_CS0_BBD | NDSR_CS1_BBD)

/* NDCB0 fields. */
#define NDCB0_ADDR_CYC_SHIFT 16
#define NDCB0_DBC 0x00080000u /* a second command byte (CMD2) follows the address */
#define NDCB0_CMD_TYPE_READ 0x00000000u
#define NDCB0_CMD_TYPE_PROGRAM 0x00200000u
#define NDCB0_CMD_TYPE_ERASE 0x00400000u
#define NDCB0_CMD_TYPE_READ_ID 0x00600000u
#define NDCB0_CMD_TYPE_RESET 0x00A00000u
#define NDCB0_CSEL_SHIFT 24
#define NDCB0_AUTO_RS 0x02000000u /* the controller reads the status after a program or erase */

/* A status wait gives up after this many re-reads of NDSR: the longest
   operation, a block erase of up to a few milliseconds, finishes well
   within that many bus accesses. */
#define NAND_POLL_LIMIT 1400000u

/* The GPIO the 16-bit pairs need driven high before identification. */
#define NAND_PAIR_GPIO 73u

/* Bits of the device table's identifier: maker in 7..0, device in 15..8. */
#define NAND_ID_MASK 0xFFFFu

#define NAND_DEVICE_TYPES 6

/* A device's fixed parameters. Timings in nanoseconds; the NDCR fields hold
   their bits in place, ready to be ORed into NDCR. A command word holds CMD1
   in bits 7..0 and CMD2 in bits 15..8: 0x1080 is 0x80, address, data, 0x10. */
typedef struct NandDeviceParams {
    DWORD tCH, tCS, tWH, tWP, tRH, tRP, tR, tWHR, tAR;
    DWORD ncsx;          /* NDCR NCSX */
    DWORD raStart;       /* NDCR RA_START: the row starts at the third address cycle */
    DWORD pageSize;      /* NDCR PAGE_SZ: 2048-byte device pages */
    DWORD readIdCount;   /* NDCR RD_ID_CNT */
    DWORD pagesPerBlock; /* NDCR PG_PER_BLK: 64 pages per block */
    DWORD pageCycles;    /* address cycles of a page access */
    DWORD eraseCycles;   /* address cycles of an erase */
    DWORD controlBits;   /* further NDCR bits */
    DWORD readCommand;
    DWORD readCommand2; /* small-page "read area C"; no operation uses it */
    DWORD readIdCommand;
    DWORD resetCommand;
    DWORD programCommand;
    DWORD programCommand2; /* no operation uses it */
    DWORD eraseCommand;
    DWORD statusCommand; /* AUTO_RS has the controller read status itself */
    DWORD blockCount;
} NandDeviceParams;
C_ASSERT(sizeof(NandDeviceParams) == 26 * sizeof(DWORD));

/* A device's run-time control state: the NDCR bits NandApplyControl takes
   from here, and where chip select 1 begins. */
typedef struct NandControlState {
    DWORD controlBits;
    DWORD ecc;   /* 0 or NDCR_ECC_EN */
    DWORD spare; /* 0 or NDCR_SPARE_EN */
    DWORD controlBits2;
    DWORD dwidthC;     /* NDCR_DWIDTH_C on a 16-bit pair */
    DWORD arbiter;     /* NDCR ND_ARB_EN */
    DWORD chipSelect1; /* first device byte on chip select 1 */
} NandControlState;
C_ASSERT(sizeof(NandControlState) == 7 * sizeof(DWORD));

/* Type 0 is the generic record used before identification: slow timings
   that any of the devices meets. The others from the devices' datasheets:
   1 and 2 are pairs of 8-bit small-page chips (512 + 16 bytes a page, 32
   pages a block), 3 to 5 large-page chips (2048 + 64 bytes, 64 pages). */
/* clang-format off */
static const NandDeviceParams NandDevices[NAND_DEVICE_TYPES] = {
    /* 0: before identification */
    {100, 100, 100, 100, 100, 100, 20000, 100, 100,
     0, 0, 0, 0x20000, 0, 0, 0, 0,
     0, 0, 0x90, 0xFF, 0, 0, 0, 0x70, 2048},
    /* 1: 0x75EC, 32 MB per chip */
    {10, 0, 15, 35, 15, 35, 15120, 60, 10,
     0, 0, 0, 0x20000, 0, 3, 2, 0,
     0, 0x50, 0x90, 0xFF, 0x1080, 0x8A00, 0xD060, 0x70, 2048},
    /* 2: 0x76EC, 64 MB per chip */
    {10, 0, 15, 35, 15, 35, 15120, 60, 10,
     0, 0, 0, 0x40000, 0, 4, 3, 0,
     0, 0x50, 0x90, 0xFF, 0x1080, 0x8A00, 0xD060, 0x70, 4096},
    /* 3: 0xD3EC, 1 GB */
    {5, 20, 10, 12, 10, 22, 20120, 60, 10,
     0x800000, 0x8000, 0x1000000, 0x50000, 0x4000, 5, 3, 0,
     0x3000, 0, 0x90, 0xFF, 0x1080, 0x1085, 0xD060, 0x70, 8192},
    /* 4: 0xF1EC, 128 MB */
    {5, 20, 10, 12, 10, 22, 25120, 60, 10,
     0, 0x8000, 0x1000000, 0x50000, 0x4000, 4, 2, 0,
     0x3000, 0, 0x90, 0xFF, 0x1080, 0x1085, 0xD060, 0x70, 1024},
    /* 5: 0xDCAD, two 512 MB chips on chip selects 0 and 1 */
    {5, 25, 10, 15, 10, 25, 25120, 60, 15,
     0, 0x8000, 0x1000000, 0x40000, 0x4000, 5, 3, 0,
     0x3000, 0, 0x90, 0xFF, 0x1080, 0x1085, 0xD060, 0x70, 8192},
};

/* Where each record starts; ECC and spare are rewritten at run time, so the
   records themselves are writable. */
#define NAND_CONTROL_START                                       \
    {                                                            \
        {0, 0, 0, 0, NDCR_DWIDTH_C, 0x1000, 0xFFFFFFFFu},        \
        {0, 0, 0, 0, NDCR_DWIDTH_C, 0x1000, 0xFFFFFFFFu},        \
        {0, 0, 0, 0, NDCR_DWIDTH_C, 0x1000, 0xFFFFFFFFu},        \
        {0, 0, 0, 0, 0, 0x1000, 0xFFFFFFFFu},                    \
        {0, 0, 0, 0, 0, 0x1000, 0xFFFFFFFFu},                    \
        {0, 0, 0, 0, 0, 0x1000, 0x20000000u},                    \
    }
static NandControlState NandControl[NAND_DEVICE_TYPES] = NAND_CONTROL_START;
/* clang-format on */

DWORD NandDeviceType;
DWORD NandClockMHz = 104;

static volatile DWORD *NandRegisters;
static DWORD NandSavedControl;

/* ------------------------------------------------------------------------ */
/* Register access                                                          */
/* ------------------------------------------------------------------------ */

static DWORD NandReadReg(DWORD offset) { return MmioRead32(NandRegisters + (offset >> 2)); }
static void NandWriteReg(DWORD offset, DWORD value) {
    MmioWrite32(NandRegisters + (offset >> 2), value);
}

static const NandDeviceParams *NandDevice(void) { return &NandDevices[NandDeviceType]; }
static NandControlState *NandControlOf(void) { return &NandControl[NandDeviceType]; }

/* 0 when a bit of the mask shows in NDSR, -1 when it has not after the
   bound. The reads are back to back: the shortest waits (WRCMDREQ, RDDREQ
   after a read's tR) are a few bus accesses long, and a sleep would cost a
   scheduler tick each. The status bits are left as they are. */
static int NandWaitStatus(DWORD mask) {
    DWORD count;
    if ((NandReadReg(NDSR) & mask) != 0) return 0;
    for (count = 0;; ++count) {
        if (count > NAND_POLL_LIMIT) return -1;
        if ((NandReadReg(NDSR) & mask) != 0) return 0;
    }
}

/* Clears the status, starts the controller and, once it asks for a
   command, writes the three command-buffer words. 0, or -1 when the
   controller never asked (then nothing was written to the command buffer). */
static int NandIssue(DWORD ndcb0, DWORD ndcb1, DWORD ndcb2) {
    NandWriteReg(NDSR, NDSR_ALL);
    NandWriteReg(NDCR, NandReadReg(NDCR) | NDCR_ND_RUN);
    if (NandWaitStatus(NDSR_WRCMDREQ) != 0) return -1;
    NandWriteReg(NDCB0, ndcb0);
    NandWriteReg(NDCB0, ndcb1);
    NandWriteReg(NDCB0, ndcb2);
    return 0;
}

/* After a page or an erase: the device ready again, then the command's
   end. NAND_TIMEOUT when either never shows; else the device's verdict. */
static NandResult NandWaitDone(void) {
    DWORD status;
    if (NandWaitStatus(NDSR_RDY) != 0) return NAND_TIMEOUT;
    if (NandWaitStatus(NDSR_DONE) != 0) return NAND_TIMEOUT;
    status = NandReadReg(NDSR);
    if ((status & NDSR_BAD_BLOCK) != 0) return NAND_BAD_BLOCK;
    if ((status & NDSR_DBERR) != 0) return NAND_ECC_ERROR;
    return 0;
}

static void NandSaveControl(void) { NandSavedControl = NandReadReg(NDCR); }
static void NandRestoreControl(void) { NandWriteReg(NDCR, NandSavedControl); }

/* ------------------------------------------------------------------------ */
/* Configuration                                                            */
/* ------------------------------------------------------------------------ */

/* Controller clock periods for t nanoseconds, less one (a field value n
   means n + 1 periods), rounded up and clamped to the field. */
static DWORD NandCycles(DWORD t, DWORD max) {
    DWORD cycles;
    if (t <= 1) return 0;
    cycles = (t * NandClockMHz + 999) / 1000 - 1;
    return cycles > max ? max : cycles;
}

static void NandApplyTiming(void) {
    const NandDeviceParams *d = NandDevice();
    DWORD t0 = NandCycles(d->tCH, 7) << 19 | NandCycles(d->tCS, 7) << 16 |
               NandCycles(d->tWH, 7) << 11 | NandCycles(d->tWP, 7) << 8 |
               NandCycles(d->tRH, 7) << 3 | NandCycles(d->tRP, 7);
    DWORD t1 =
        NandCycles(d->tR, 0xFFFF) << 16 | NandCycles(d->tWHR, 15) << 4 | NandCycles(d->tAR, 15);
    NandWriteReg(NDTR0CS0, t0);
    NandWriteReg(NDTR1CS0, t1);
}

/* Written whole, so ND_RUN ends up clear; STOP_ON_UNCOR always set, every
   interrupt masked, DMA and DWIDTH_M off. */
static void NandApplyControl(void) {
    const NandDeviceParams *d = NandDevice();
    const NandControlState *c = NandControlOf();
    NandWriteReg(NDCR, c->controlBits | c->ecc | c->spare | c->controlBits2 | c->dwidthC |
                           c->arbiter | d->ncsx | d->raStart | d->pageSize | d->readIdCount |
                           d->pagesPerBlock | d->controlBits | NDCR_STOP_ON_UNCOR |
                           NDCR_ALL_INT_MASKS);
}

/* What the pin does on the pair modules is the board's business; the chips
   need it high before they answer. */
static void NandSetupPins(void) {
    GpioInit();
    GpioSetFunction(NAND_PAIR_GPIO, 0, 1);
    GpioSetLevel(NAND_PAIR_GPIO, 1);
    GpioRelease();
}

static int NandTypeOf(DWORD id) {
    switch (id) {
    case 0x75EC:
        return 1;
    case 0x76EC:
        return 2;
    case 0xD3EC:
        return 3;
    case 0xF1EC:
        return 4;
    case 0xDCAD:
        return 5;
    default:
        return 0;
    }
}

int NandInit(int reinitialise) {
    DWORD id;
    int type;

    /* The mapping is kept for the life of the process; a retried
       initialisation reuses it. */
    if (NandRegisters == NULL) NandRegisters = MapRegisterPage(NAND_CONTROLLER_BASE);
    if (NandRegisters == NULL) return 1;

    if (reinitialise) {
        NandDeviceType = 0;
        NandApplyTiming();
        NandApplyControl();
        NandReset(); /* a device that is not there shows at read ID */
    }
    if (NandReadId(&id) != 0) return 1;

    type = NandTypeOf(id & NAND_ID_MASK);
    if (type == 0) return 1;
    if (type == 1 || type == 2) NandSetupPins();
    if (type == 4) NandClockMHz = 156; /* that module runs the controller faster */
    NandDeviceType = (DWORD)type;

    if (reinitialise) {
        NandApplyTiming();
        NandApplyControl();
    }
    return 0;
}

int NandReadId(DWORD *id) {
    if (NandRegisters == NULL) return 1;
    /* One address cycle (0x00); RD_ID_CNT bytes come back, maker first. */
    if (NandIssue(NandDevice()->readIdCommand | NDCB0_CMD_TYPE_READ_ID | 1u << NDCB0_ADDR_CYC_SHIFT,
                  0, 0) != 0)
        return 1;
    if (NandWaitStatus(NDSR_RDDREQ) != 0) return 1;
    *id = NandReadReg(NDDB);
    (void)NandReadReg(NDDB); /* the rest of the identifier bytes */
    if (NandWaitStatus(NDSR_CS0_CMDD) != 0) return 1;
    return 0;
}

int NandReset(void) {
    if (NandRegisters == NULL) return 1;
    if (NandIssue(NandDevice()->resetCommand | NDCB0_CMD_TYPE_RESET, 0, 0) != 0) return 1;
    if (NandWaitStatus(NDSR_RDY) != 0) return 1;
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Sizes and switches                                                       */
/* ------------------------------------------------------------------------ */

DWORD NandPageSize(void) {
    DWORD size = NandDevice()->pageSize != 0 ? 2048 : 512;
    return NandControlOf()->dwidthC != 0 ? size * 2 : size;
}

DWORD NandBlockSize(void) { return (NandDevice()->pagesPerBlock != 0 ? 64 : 32) * NandPageSize(); }

DWORD NandBlockCount(void) { return NandDevice()->blockCount; }

/* With ECC on, the controller keeps the spare bytes from 40 (of 64) or 8 (of
   16) on for its code and moves only those before them. */
DWORD NandSpareSize(void) {
    const NandControlState *c = NandControlOf();
    int large = NandDevice()->pageSize != 0;
    DWORD size;
    if (c->spare == 0) return 0;
    if (c->ecc != 0)
        size = large ? 40 : 8;
    else
        size = large ? 64 : 16;
    return c->dwidthC != 0 ? size * 2 : size;
}

void NandSetEcc(int on) {
    NandControlState *c = NandControlOf();
    c->ecc = on ? NDCR_ECC_EN : 0;
    if (NandRegisters == NULL) return;
    if (on)
        NandWriteReg(NDCR, NandReadReg(NDCR) | NDCR_ECC_EN | NDCR_STOP_ON_UNCOR);
    else
        NandWriteReg(NDCR, NandReadReg(NDCR) & ~NDCR_ECC_EN);
}

void NandSetSpare(int on) {
    NandControlState *c = NandControlOf();
    c->spare = on ? NDCR_SPARE_EN : 0;
    if (NandRegisters == NULL) return;
    if (on)
        NandWriteReg(NDCR, NandReadReg(NDCR) | NDCR_SPARE_EN);
    else
        NandWriteReg(NDCR, NandReadReg(NDCR) & ~NDCR_SPARE_EN);
}

/* ------------------------------------------------------------------------ */
/* Addresses and command words                                              */
/* ------------------------------------------------------------------------ */

/* The address cycles of a page access or an erase at a controller offset,
   as the NDCB1 and NDCB2 words, and the chip select. Large pages take two
   column cycles and the row from the third cycle on (RA_START); small pages
   one column cycle, the half-page pointer coming from the command. */
static void NandEncodeAddress(DWORD offset, int erase, int halve, DWORD *ndcb1, DWORD *ndcb2,
                              DWORD *csel) {
    DWORD boundary = NandControlOf()->chipSelect1;
    if (halve) offset >>= 1;
    if (offset >= boundary) {
        *csel = 1;
        offset -= boundary;
    } else {
        *csel = 0;
    }
    *ndcb1 = 0;
    *ndcb2 = 0;
    if (erase) {
        /* The row alone: the page number, whose low bits the device
           ignores within a block. */
        switch (NandDeviceType) {
        case 1:
            *ndcb1 = offset << 7 >> 16;
            break;
        case 2:
            *ndcb1 = offset << 6 >> 15;
            break;
        case 3:
        case 4:
        case 5:
            *ndcb1 = offset >> 11;
            break;
        default:
            break; /* no address format before identification */
        }
        return;
    }
    switch (NandDeviceType) {
    case 1:
        *ndcb1 = ((offset >> 1) & 0xFFFF00u) | (offset & 0xFFu);
        break;
    case 2:
        *ndcb1 = ((offset >> 1) & 0x1FFFF00u) | (offset & 0xFFu);
        break;
    case 4:
        *ndcb1 = (offset & 0x7FFu) | (offset >> 11) << 16;
        break;
    case 3:
    case 5:
        *ndcb1 = (offset & 0x7FFu) | (offset >> 11) << 16;
        *ndcb2 = (offset >> 27) & 0xFu; /* the fifth cycle: the row's top bits */
        break;
    default:
        break;
    }
}

/* A command word with its address cycle count and, when it has a second
   command byte, DBC. */
static DWORD NandCommandWord(DWORD command, DWORD cycles, DWORD type) {
    DWORD word = command | cycles << NDCB0_ADDR_CYC_SHIFT | type;
    if ((command & 0xFF00u) != 0) word |= NDCB0_DBC;
    return word;
}

static DWORD NandReadCommand(void) {
    const NandDeviceParams *d = NandDevice();
    return NandCommandWord(d->readCommand, d->pageCycles, NDCB0_CMD_TYPE_READ);
}

static DWORD NandProgramCommand(void) {
    const NandDeviceParams *d = NandDevice();
    return NandCommandWord(d->programCommand, d->pageCycles, NDCB0_CMD_TYPE_PROGRAM) |
           NDCB0_AUTO_RS;
}

/* ------------------------------------------------------------------------ */
/* Page read and program                                                    */
/* ------------------------------------------------------------------------ */

/* Moves the given number of bytes through NDDB that belong to no caller
   data: a read drains them, a program sends 0xFF, which leaves the cells
   as they are (and, with ECC on, lets the controller place its code). */
static void NandPad(int program, DWORD bytes) {
    DWORD i;
    for (i = 0; i < bytes; i += 4) {
        if (program)
            NandWriteReg(NDDB, 0xFFFFFFFFu);
        else
            (void)NandReadReg(NDDB);
    }
}

/* The walk NandRead and NandProgram share: one command per page, the
   caller's words moved straight between the buffer and NDDB. */
static NandResult NandPageWalk(DWORD *in, const DWORD *out, DWORD offset, DWORD length) {
    int program = out != NULL;
    DWORD ready = program ? NDSR_WRDREQ : NDSR_RDDREQ;
    DWORD pageSize = NandPageSize();
    DWORD spareSize = NandSpareSize();
    DWORD blockSize = NandBlockSize();
    int halve = 0, saved = 0, stopped = 0;
    DWORD page, lead, tail, position, word, command, ndcb1, ndcb2, csel, done;
    NandResult result = 0;

    length &= ~3u;
    if (NandRegisters == NULL || NandDeviceType == 0) return NAND_TIMEOUT;
    if (length == 0) return 0;

    if (NandControlOf()->dwidthC != 0) {
        if (offset >= blockSize) {
            halve = 1;
        } else {
            /* Block 0 of a pair is written in 8-bit form to the low-lane
               chip alone, so that a boot ROM reading 8-bit NAND finds it:
               half the bytes a controller block holds elsewhere. */
            if (length > blockSize - offset) return NAND_TIMEOUT;
            NandSaveControl();
            saved = 1;
            NandWriteReg(NDCR, NandReadReg(NDCR) & ~NDCR_DWIDTH_C);
            pageSize /= 2;
            spareSize /= 2;
            blockSize /= 2;
            if (length > blockSize) length = blockSize;
        }
    }

    page = offset & ~(pageSize - 1);
    lead = offset - page;
    tail = ((offset + length - 1) & ~(pageSize - 1)) + pageSize + spareSize - offset - length;

    command = program ? NandProgramCommand() : NandReadCommand();
    NandEncodeAddress(page, 0, halve, &ndcb1, &ndcb2, &csel);
    command |= csel << NDCB0_CSEL_SHIFT;
    if (NandIssue(command, ndcb1, ndcb2) != 0 || NandWaitStatus(ready) != 0) {
        stopped = 1;
        goto finish;
    }

    NandPad(program, lead);
    position = lead;
    for (word = 0;;) {
        if (program)
            NandWriteReg(NDDB, out[word]);
        else
            in[word] = NandReadReg(NDDB);
        ++word;
        position += 4;
        if (word * 4 == length) break;
        if (position % pageSize != 0) continue;

        /* A page boundary with data left: end this page, start the next. */
        NandPad(program, spareSize);
        done = NandWaitDone();
        if (done != 0) {
            result |= done;
            /* An uncorrectable page is still delivered; anything else
               ends the walk here. */
            if (done != NAND_ECC_ERROR) {
                stopped = 1;
                goto finish;
            }
        }
        page += pageSize;
        NandEncodeAddress(page, 0, halve, &ndcb1, &ndcb2, &csel);
        command |= csel << NDCB0_CSEL_SHIFT;
        if (NandIssue(command, ndcb1, ndcb2) != 0 || NandWaitStatus(ready) != 0) {
            stopped = 1;
            goto finish;
        }
    }
    NandPad(program, tail);
    result |= NandWaitDone();

finish:
    if (saved) NandRestoreControl();
    return stopped ? result | NAND_TIMEOUT : result;
}

NandResult NandRead(DWORD *buffer, DWORD offset, DWORD length) {
    return NandPageWalk(buffer, NULL, offset, length);
}

NandResult NandProgram(const DWORD *buffer, DWORD offset, DWORD length) {
    return NandPageWalk(NULL, buffer, offset, length);
}

/* ------------------------------------------------------------------------ */
/* Spare area and erase                                                     */
/* ------------------------------------------------------------------------ */

/* A spare access is a whole page transfer with spare on: the page bytes
   pass (drained, or 0xFF so the cells keep their data) and the wanted
   bytes are the first of the spare area. Block 0 of a pair gets no 8-bit
   treatment here. */
static NandResult NandSpareAccess(DWORD *in, const DWORD *out, DWORD offset, DWORD length) {
    int program = out != NULL;
    DWORD pageSize, spareSize, command, ndcb1, ndcb2, csel, i;

    length &= ~3u;
    pageSize = NandPageSize();
    spareSize = NandSpareSize();
    if (spareSize < length) return NAND_TIMEOUT;
    if (NandRegisters == NULL || NandDeviceType == 0) return NAND_TIMEOUT;

    NandEncodeAddress(offset & ~(pageSize - 1), 0, NandControlOf()->dwidthC != 0, &ndcb1, &ndcb2,
                      &csel);
    command = (program ? NandProgramCommand() : NandReadCommand()) | csel << NDCB0_CSEL_SHIFT;
    if (NandIssue(command, ndcb1, ndcb2) != 0) return NAND_TIMEOUT;
    if (NandWaitStatus(program ? NDSR_WRDREQ : NDSR_RDDREQ) != 0) return NAND_TIMEOUT;

    NandPad(program, pageSize);
    for (i = 0; i < length / 4; ++i) {
        if (program)
            NandWriteReg(NDDB, out[i]);
        else
            in[i] = NandReadReg(NDDB);
    }
    NandPad(program, spareSize - length);
    return NandWaitDone();
}

NandResult NandReadSpare(DWORD *buffer, DWORD offset, DWORD length) {
    NandResult result;
    NandSetSpare(1);
    result = NandSpareAccess(buffer, NULL, offset, length);
    NandSetSpare(0);
    return result;
}

/* With ECC off: the controller would otherwise overwrite the code bytes of
   a page whose data is already programmed, with a code over the 0xFF the
   page bytes are sent as. */
NandResult NandWriteSpare(const DWORD *buffer, DWORD offset, DWORD length) {
    NandResult result;
    int ecc;
    NandSetSpare(1);
    ecc = NandControlOf()->ecc != 0;
    NandSetEcc(0);
    result = NandSpareAccess(NULL, buffer, offset, length);
    NandSetSpare(0);
    NandSetEcc(ecc);
    return result;
}

/* The offset is not rounded: the device erases the block of the row. */
NandResult NandEraseBlock(DWORD offset) {
    const NandDeviceParams *d = NandDevice();
    DWORD command, ndcb1, ndcb2, csel;
    if (NandRegisters == NULL || NandDeviceType == 0) return NAND_TIMEOUT;
    NandEncodeAddress(offset, 1, NandControlOf()->dwidthC != 0, &ndcb1, &ndcb2, &csel);
    command = NandCommandWord(d->eraseCommand, d->eraseCycles, NDCB0_CMD_TYPE_ERASE) |
              NDCB0_AUTO_RS | csel << NDCB0_CSEL_SHIFT;
    if (NandIssue(command, ndcb1, ndcb2) != 0) return NAND_TIMEOUT;
    return NandWaitDone();
}

#if !defined(TESSARO_TARGET)
void NandControllerResetForTest(void) {
    static const NandControlState start[NAND_DEVICE_TYPES] = NAND_CONTROL_START;
    int i;
    for (i = 0; i < NAND_DEVICE_TYPES; ++i) NandControl[i] = start[i];
    NandDeviceType = 0;
    NandClockMHz = 104;
    NandRegisters = NULL;
    NandSavedControl = 0;
}
#endif
