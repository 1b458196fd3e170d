// The PXA3xx data flash controller and the NAND devices behind it, driven by
// programmed I/O through its registers as the processor's developer manual
// describes them (data flash controller chapter):
//
//   0x00 NDCR      control: SPARE_EN 31, ECC_EN 30, DMA_EN 29, ND_RUN 28,
//                  DWIDTH_C 27, DWIDTH_M 26, PAGE_SZ 24, NCSX 23, ND_MODE
//                  22..21, STOP_ON_UNCOR 19, RD_ID_CNT 18..16, RA_START 15,
//                  PG_PER_BLK 14, ND_ARB_EN 12, interrupt masks 11..0
//   0x04 NDTR0CS0  timing 0: tCH 21..19, tCS 18..16, tWH 13..11, tWP 10..8,
//                  tRH 5..3, tRP 2..0 (each: clock cycles less one)
//   0x0C NDTR1CS0  timing 1: tR 31..16, tWHR 7..4, tAR 3..0
//   0x14 NDSR      status, written as ones to clear: RDY 11, CS0_CMDD 8,
//                  CS1_CMDD 7, CS0_BBD 6, CS1_BBD 5, DBERR 4, SBERR 3,
//                  WRDREQ 2, RDDREQ 1, WRCMDREQ 0
//   0x18 NDPCR, 0x1C NDBDR0, 0x20 NDBDR1   page count and bad-block
//                  addresses: read as their reset value 0
//   0x40 NDDB      data buffer, one 32-bit word per access
//   0x48 NDCB0     command buffer: three writes, the NDCB0 word (CMD1 7..0,
//                  CMD2 15..8, ADDR_CYC 18..16, DBC 19, CMD_TYPE 23..21,
//                  CSEL 24, AUTO_RS 25), then NDCB1 (address bytes 1-4) and
//                  NDCB2 (address byte 5 in bits 7..0)
//
// Modelled:
//   - a command: ND_RUN set while the controller waits for one raises
//     WRCMDREQ (again after every command that ends with ND_RUN still set);
//     the third command word starts it. The CMD1/CMD2 bytes, ADDR_CYC
//     address bytes and CSEL go to the devices, which decode column and row
//     as their datasheets say (a controller set up for the wrong part
//     addresses the wrong cells, or too few address cycles leave high row
//     bytes 0); CMD_TYPE decides what the controller does:
//       read (0): the device is busy for tR; the controller waits the
//         programmed tR, reads the page and the spare bytes that SPARE_EN
//         and ECC_EN need into its buffer, then RDDREQ; NDDB delivers the
//         page (512 or 2048 bytes, twice that on a pair) and the spare
//         bytes left to the host; after the last word CSx_CMDD. RDY when
//         the device becomes ready;
//       program (1): WRDREQ; the host writes page and spare bytes; after
//         the last word the controller sends them, the device programs for
//         tPROG, then RDY and, with AUTO_RS, the status read: CSx_BBD when
//         its fail bit is set, else CSx_CMDD;
//       erase (2): tBERS, then RDY and CSx_CMDD or CSx_BBD;
//       read ID (3): RD_ID_CNT identifier bytes of the device (the low-lane
//         one of a pair) packed little-endian in two NDDB words, maker byte
//         first, the rest 0; then CSx_CMDD;
//       read status (4): the status byte(s) in NDDB; then CSx_CMDD;
//       reset (5): the device's tRST, then RDY and CSx_CMDD;
//   - ECC (ECC_EN): a program computes a Hamming code over the page, three
//     bytes per 256 bytes (one bit corrected, two detected; the SmartMedia
//     layout), and stores it in the spare bytes the host does not see (from
//     byte 40 of 64, from byte 8 of 16); a read checks it: a single-bit
//     error is corrected in the data delivered and sets SBERR, more sets
//     DBERR (the data is delivered as read). With ECC_EN clear nothing is
//     computed or checked;
//   - bus width: DWIDTH_C set with DWIDTH_M clear is the 16-bit pair: one
//     command to both devices, each cycle moving a byte of each (low lane:
//     even bytes), so a controller page is twice a device page; with
//     DWIDTH_C clear only the low-lane device takes part;
//   - chip select 1 (CSEL): the second device of 0xDCAD; a command to a
//     chip select without a device reads ones and fails;
//   - timing on the module's virtual clock: every command, address and data
//     cycle costs the time NDTR0CS0 programs (tCS once, tWP + tWH per
//     write cycle, tRP + tRH per read cycle, tCH at the end), a read waits
//     the programmed tR (and at least until the device is ready), a status
//     read tWHR, read ID tAR, at the controller clock (104 MHz; 156 MHz on
//     0xF1EC modules); a status or NDDB access costs only its bus time;
//   - back-to-back polls of NDSR (8 reads of the same value, no more than
//     10 us apart) fast-forward the clock to the next event, as the NOR
//     model does: the program sees the same statuses at the same times;
//   - reported once per register value in log/trace.log (the first 16
//     values of each kind, then a line that no more are shown): a programmed
//     timing shorter than the device's datasheet minimum, and every use the
//     model does not cover: DMA_EN, DWIDTH_M, unmasked interrupts, ND_MODE,
//     a geometry (PAGE_SZ, PG_PER_BLK, RA_START) other than the device's,
//     DWIDTH_C on a single 8-bit device, a command byte the device does not
//     take with that CMD_TYPE, an ADDR_CYC other than the device's, NDDB
//     accesses outside a transfer, command words while a command runs or
//     with ND_RUN clear, a command to a busy device, unknown registers;
//   - clearing ND_RUN abandons the controller's part of a command (the
//     device finishes what it started).
//
// Not modelled:
//   - DMA and interrupts (the requests only show in NDSR), the NAND bus
//     arbiter (ND_ARB_EN), NCSX, the page count and multi-page commands
//     (NDCB2 above bits 7..0, CS0_PAGED, CS1_PAGED, NDPCR), so STOP_ON_UNCOR
//     changes nothing here, and the bad-block address registers NDBDR0/1;
//   - the timing registers of chip select 1 (NDTR0CS1, NDTR1CS1): chip
//     select 1 runs on the chip select 0 timings;
//   - a read whose programmed tR is too short delivering a page the device
//     has not loaded yet: the model reports it and waits for the device;
//   - a command to a busy device being ignored by it: the model reports it
//     and starts the command when the device is ready;
//   - the register values the boot ROM and boot loader leave: every
//     register resets to 0;
//   - which byte lane's fail bit the controller's status read checks on a
//     pair: either failing sets CSx_BBD.
#include "pxa3xx_dfc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "../core/module.h"
#include "../core/vclock.h"
#include "nand_chip.h"

namespace sim::devices {

namespace {

// Registers.
constexpr uint32_t NDCR = 0x00;
constexpr uint32_t NDTR0CS0 = 0x04;
constexpr uint32_t NDTR1CS0 = 0x0C;
constexpr uint32_t NDSR = 0x14;
constexpr uint32_t NDPCR = 0x18;
constexpr uint32_t NDBDR0 = 0x1C;
constexpr uint32_t NDBDR1 = 0x20;
constexpr uint32_t NDDB = 0x40;
constexpr uint32_t NDCB0 = 0x48;
constexpr uint32_t NDCB1 = 0x4C;
constexpr uint32_t NDCB2 = 0x50;

// NDCR bits.
constexpr uint32_t NDCR_SPARE_EN = 1u << 31;
constexpr uint32_t NDCR_ECC_EN = 1u << 30;
constexpr uint32_t NDCR_DMA_EN = 1u << 29;
constexpr uint32_t NDCR_ND_RUN = 1u << 28;
constexpr uint32_t NDCR_DWIDTH_C = 1u << 27;
constexpr uint32_t NDCR_DWIDTH_M = 1u << 26;
constexpr uint32_t NDCR_PAGE_SZ = 1u << 24;
constexpr uint32_t NDCR_ND_MODE = 3u << 21;
constexpr uint32_t NDCR_RA_START = 1u << 15;
constexpr uint32_t NDCR_PG_PER_BLK = 1u << 14;
constexpr uint32_t NDCR_INT_MASKS = 0xFFF;

// NDSR bits.
constexpr uint32_t NDSR_RDY = 1u << 11;
constexpr uint32_t NDSR_CS0_CMDD = 1u << 8;
constexpr uint32_t NDSR_CS1_CMDD = 1u << 7;
constexpr uint32_t NDSR_CS0_BBD = 1u << 6;
constexpr uint32_t NDSR_CS1_BBD = 1u << 5;
constexpr uint32_t NDSR_DBERR = 1u << 4;
constexpr uint32_t NDSR_SBERR = 1u << 3;
constexpr uint32_t NDSR_WRDREQ = 1u << 2;
constexpr uint32_t NDSR_RDDREQ = 1u << 1;
constexpr uint32_t NDSR_WRCMDREQ = 1u << 0;
constexpr uint32_t NDSR_BITS = 0x1FFF;

// CMD_TYPE values.
enum Type : uint8_t { kRead = 0, kProgram = 1, kErase = 2, kReadId = 3, kStatus = 4, kReset = 5 };

// Device command bytes (the datasheets' command sets).
constexpr uint8_t CMD_READ = 0x00;
constexpr uint8_t CMD_READ_CONFIRM = 0x30;  // large-page parts
constexpr uint8_t CMD_PROGRAM = 0x80;
constexpr uint8_t CMD_PROGRAM_CONFIRM = 0x10;
constexpr uint8_t CMD_ERASE = 0x60;
constexpr uint8_t CMD_ERASE_CONFIRM = 0xD0;
constexpr uint8_t CMD_READ_ID = 0x90;
constexpr uint8_t CMD_READ_STATUS = 0x70;
constexpr uint8_t CMD_RESET = 0xFF;

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kTrrNs = 20;  // ready to RE low (tRR minimum)
constexpr uint32_t kFastForwardPolls = 8;
constexpr uint64_t kTightPollNs = 10000;
constexpr uint32_t kBufBytes = 2 * (2048 + 64);
constexpr uint32_t kIdBytes = 8;
constexpr unsigned kReportsPerKind = 16;

enum Phase : uint8_t { kIdle, kCommand, kWaitDevice, kRunning, kHostRead, kHostWrite };
enum Event : uint8_t { kNone, kReadData, kWriteRequest, kStatusRead, kDone };

// Clock cycles of the interface timings, as NDTR0CS0 / NDTR1CS0 program them.
struct Cycles {
    uint32_t cs, ch, w, r, whr, ar, tr;
};

struct State {
    uint32_t ndcr, ndtr0, ndtr1, ndsr;
    uint32_t ndcb[3];
    uint8_t words;       // command words received
    uint8_t phase;       // Phase
    uint8_t event;       // Event due at t_next
    uint8_t type;        // CMD_TYPE of the command
    uint8_t cs;          // its chip select
    uint8_t width;       // bytes per bus cycle
    uint8_t ecc, spare;  // ECC_EN, SPARE_EN at the command
    uint8_t auto_rs;
    uint8_t absent;  // no device on the chip select
    uint8_t addr_cycles;
    uint8_t id_count;    // RD_ID_CNT
    uint32_t dies;       // bit per die taking part
    uint32_t col, page;  // die column and page
    uint32_t page_cycles, spare_cycles, host_spare_cycles;
    uint32_t xfer_len, xfer_pos;  // host bytes through NDDB
    Cycles c;
    uint64_t t_rdy;   // RDY due
    uint64_t t_next;  // the event due
    uint32_t last_status, polls;
    uint64_t last_poll_ns;
    NandDieState die[2];
    uint8_t buf[kBufBytes];
};

std::string hex(uint32_t v, int digits = 8) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

// ---------------------------------------------------------------------------
// ECC: the SmartMedia Hamming code, 22 parity bits over 256 bytes in three
// bytes (line parities LP0..LP15 in bytes 0 and 1, column parities CP0..CP5
// in bits 7..2 of byte 2), stored inverted so that erased data has the
// erased code FF FF FF.
// ---------------------------------------------------------------------------

void ecc_compute(const uint8_t* d, uint8_t out[3]) {
    uint32_t lp = 0;      // bit 2k + 1: parity of bytes whose index has bit k set, 2k: clear
    uint8_t columns = 0;  // XOR of every byte: the parity of each bit position
    for (uint32_t i = 0; i < 256; ++i) {
        columns ^= d[i];
        if (__builtin_parity(d[i]))
            for (uint32_t k = 0; k < 8; ++k) lp ^= 1u << (2 * k + ((i >> k) & 1));
    }
    uint32_t cp = 0;
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t b = 0; b < 8; ++b)
            if (columns >> b & 1) cp ^= 1u << (2 * k + ((b >> k) & 1));
    out[0] = static_cast<uint8_t>(~lp);
    out[1] = static_cast<uint8_t>(~(lp >> 8));
    out[2] = static_cast<uint8_t>(~(cp << 2));
}

// 0 the data is good, 1 one bit corrected (in the data or the code), 2 not
// correctable.
int ecc_correct(uint8_t* d, const uint8_t stored[3]) {
    uint8_t now[3];
    ecc_compute(d, now);
    uint32_t s = uint32_t(stored[0] ^ now[0]) | uint32_t(stored[1] ^ now[1]) << 8 |
                 uint32_t((stored[2] ^ now[2]) >> 2) << 16;
    if (s == 0) return 0;
    bool one_of_each = true;
    for (uint32_t pair = 0; pair < 11; ++pair) {
        uint32_t two = s >> (2 * pair) & 3;
        if (two != 1 && two != 2) one_of_each = false;
    }
    if (one_of_each) {
        uint32_t byte = 0, bit = 0;
        for (uint32_t k = 0; k < 8; ++k) byte |= (s >> (2 * k + 1) & 1) << k;
        for (uint32_t k = 0; k < 3; ++k) bit |= (s >> (16 + 2 * k + 1) & 1) << k;
        d[byte] ^= static_cast<uint8_t>(1u << bit);
        return 1;
    }
    return __builtin_popcount(s) == 1 ? 1 : 2;
}

// ---------------------------------------------------------------------------
// The controller
// ---------------------------------------------------------------------------

class Dfc final : public StatefulDevice<State> {
public:
    explicit Dfc(const DeviceSpec& desc) : StatefulDevice(desc), cfg_(nand_config(desc)) {}

    uint32_t size() const override { return 0x1000; }

    void lay_out(const std::filesystem::path& module_dir) const override {
        nand_lay_out(module_dir, cfg_);
    }

    void attach_state(void* state) override {
        StatefulDevice::attach_state(state);
        array_ = std::make_unique<NandArray>(module().dir(), cfg_);
        die_ = std::make_unique<NandDie>(cfg_, *array_);
    }

    void reset() override {
        std::memset(&st(), 0, sizeof(State));
        st().t_rdy = kNever;
        st().t_next = kNever;
    }

    uint32_t read32(uint32_t offset) override {
        State& s = st();
        const uint64_t now = os::vclock_now_ns();
        if (offset != NDSR) s.polls = 0;
        switch (offset) {
        case NDCR: return s.ndcr;
        case NDTR0CS0: return s.ndtr0;
        case NDTR1CS0: return s.ndtr1;
        case NDSR: {
            advance(now);
            uint32_t v = s.ndsr;
            fast_forward(v, now);
            return v;
        }
        case NDPCR:
        case NDBDR0:
        case NDBDR1: return 0;
        case NDDB: advance(now); return read_data(now);
        case NDCB0: return s.ndcb[0];
        case NDCB1: return s.ndcb[1];
        case NDCB2: return s.ndcb[2];
        default:
            report("reg:" + hex(offset), "read of register offset " + hex(offset, 2) +
                                             ", which the model does not have (reads 0)");
            return 0;
        }
    }

    void write32(uint32_t offset, uint32_t value) override {
        State& s = st();
        const uint64_t now = os::vclock_now_ns();
        s.polls = 0;
        advance(now);
        switch (offset) {
        case NDCR: write_control(value); return;
        case NDTR0CS0: s.ndtr0 = value; return;
        case NDTR1CS0: s.ndtr1 = value; return;
        case NDSR: s.ndsr &= ~(value & NDSR_BITS); return;
        case NDDB: write_data(value, now); return;
        case NDCB0: write_command(value, now); return;
        default:
            report("wreg:" + hex(offset), "write of " + hex(value) + " to register offset " +
                                              hex(offset, 2) +
                                              ", which the model does not take (ignored)");
        }
    }

    void power_cut() override {
        const uint64_t now = os::vclock_now_ns();
        advance(now);
        for (uint32_t d = 0; d < cfg_.dies(); ++d) die_->power_cut(d, st().die[d], now);
        reset();
    }

private:
    // -- reports -----------------------------------------------------------

    // Once per key. A key "kind:value" counts towards its kind: after
    // kReportsPerKind values of one kind a line says that no more are
    // shown, so a driver writing ever new values grows neither the trace
    // nor the set of keys without bound.
    void report(const std::string& key, const std::string& text) {
        if (reported_.count(key)) return;
        std::string kind = key.substr(0, key.find(':'));
        unsigned& n = kinds_[kind];
        if (n > kReportsPerKind) return;
        if (++n > kReportsPerKind) {
            if (module_attached())
                module().append_log("trace.log", "pxa3xx-dfc: further reports of this kind (" +
                                                     kind + ") are not shown\n");
            return;
        }
        reported_.insert(key);
        if (module_attached()) module().append_log("trace.log", "pxa3xx-dfc: " + text + "\n");
    }

    uint64_t ns(uint64_t cycles) const {
        return (cycles * 1000 + cfg_.clock_mhz / 2) / cfg_.clock_mhz;
    }

    // -- time --------------------------------------------------------------

    // Everything due by `now` happens, in order.
    void advance(uint64_t now) {
        State& s = st();
        for (;;) {
            for (uint32_t d = 0; d < cfg_.dies(); ++d) die_->settle(d, s.die[d], now);
            if (s.t_rdy <= now) {
                s.ndsr |= NDSR_RDY;
                s.t_rdy = kNever;
            }
            if (s.phase == kWaitDevice) {
                uint64_t ready = dies_ready(now);
                if (ready <= now) {
                    begin(ready);
                    continue;
                }
            }
            if (s.phase == kRunning && s.t_next <= now) {
                uint64_t t = s.t_next;
                s.t_next = kNever;
                fire(t);
                continue;
            }
            return;
        }
    }

    uint64_t dies_ready(uint64_t now) const {
        uint64_t ready = now;
        for (uint32_t d = 0; d < cfg_.dies(); ++d)
            if (st().dies >> d & 1) ready = std::max(ready, NandDie::ready_at(st().die[d], now));
        return ready;
    }

    uint64_t next_event(uint64_t now) const {
        const State& s = st();
        uint64_t next = s.t_rdy;
        if (s.phase == kRunning) next = std::min(next, s.t_next);
        if (s.phase == kWaitDevice) next = std::min(next, dies_ready(now));
        return next;
    }

    void fast_forward(uint32_t v, uint64_t now) {
        State& s = st();
        // Only a tight loop is skipped: reads with time between them see the
        // events when they happen.
        bool tight = now - s.last_poll_ns <= kTightPollNs;
        s.last_poll_ns = now;
        if (s.polls == 0 || v != s.last_status || !tight) {
            s.last_status = v;
            s.polls = 1;
            return;
        }
        if (++s.polls < kFastForwardPolls) return;
        uint64_t next = next_event(now);
        if (next == kNever || next <= now) return;
        os::vclock_advance_ns(next - now);
        s.last_poll_ns = next;  // the skipped time is the loop's own, no gap
    }

    // -- registers ---------------------------------------------------------

    void write_control(uint32_t value) {
        State& s = st();
        s.ndcr = value;
        if (!(value & NDCR_ND_RUN)) {
            // The controller drops what it was doing; the devices finish
            // what they started.
            if (s.phase != kIdle) {
                s.phase = kIdle;
                s.t_next = kNever;
            }
            s.words = 0;
            return;
        }
        if (s.phase == kIdle || (s.phase == kCommand && s.words == 0)) {
            s.phase = kCommand;
            s.words = 0;
            s.ndsr |= NDSR_WRCMDREQ;
        }
    }

    void write_command(uint32_t value, uint64_t now) {
        State& s = st();
        if (s.phase != kCommand) {
            if (s.phase == kIdle)
                report("cmd-idle", "command word " + hex(value) +
                                       " written while ND_RUN is clear: the controller takes "
                                       "none (ignored)");
            else
                report("cmd-busy", "command word " + hex(value) +
                                       " written while a command runs (a command while busy; "
                                       "ignored)");
            return;
        }
        s.ndcb[s.words++] = value;
        if (s.words < 3) return;
        s.words = 0;
        decode();
        bool waits = s.type == kRead || s.type == kProgram || s.type == kErase;
        if (waits && dies_ready(now) > now) {
            report("busy-device", "a command to a device that is still busy (NDCB0 " +
                                      hex(s.ndcb[0]) +
                                      "): the model starts it when the device is ready");
            s.phase = kWaitDevice;
            advance(now);
            return;
        }
        begin(now);
    }

    uint32_t read_data(uint64_t now) {
        State& s = st();
        if (s.phase != kHostRead) {
            report("nddb-read", "NDDB read outside a transfer (reads 0)");
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(s.buf[s.xfer_pos + i]) << (8 * i);
        s.xfer_pos += 4;
        if (s.xfer_pos >= s.xfer_len) {
            s.phase = kRunning;
            s.event = kDone;
            s.t_next = now + ns(s.c.ch);
        }
        return v;
    }

    void write_data(uint32_t value, uint64_t now) {
        State& s = st();
        if (s.phase != kHostWrite) {
            report("nddb-write", "NDDB written outside a transfer (ignored)");
            return;
        }
        for (int i = 0; i < 4; ++i) s.buf[s.xfer_pos + i] = static_cast<uint8_t>(value >> (8 * i));
        s.xfer_pos += 4;
        if (s.xfer_pos >= s.xfer_len) program(now);
    }

    // -- commands ----------------------------------------------------------

    // The command in NDCB0..2 as the controller and the devices take it.
    void decode() {
        State& s = st();
        const NandPart& p = cfg_.part;
        const uint32_t w0 = s.ndcb[0];
        const uint8_t cmd1 = static_cast<uint8_t>(w0);
        const uint8_t cmd2 = static_cast<uint8_t>(w0 >> 8);
        const bool dbc = w0 >> 19 & 1;
        s.addr_cycles = static_cast<uint8_t>(w0 >> 16 & 7);
        s.type = static_cast<uint8_t>(w0 >> 21 & 7);
        s.cs = static_cast<uint8_t>(w0 >> 24 & 1);
        s.auto_rs = static_cast<uint8_t>(w0 >> 25 & 1);
        const uint32_t ndcr = s.ndcr;
        s.width = ndcr & NDCR_DWIDTH_C ? 2 : 1;
        s.ecc = ndcr & NDCR_ECC_EN ? 1 : 0;
        s.spare = ndcr & NDCR_SPARE_EN ? 1 : 0;
        s.id_count = static_cast<uint8_t>(ndcr >> 16 & 7);
        s.page_cycles = ndcr & NDCR_PAGE_SZ ? 2048 : 512;
        s.spare_cycles = s.page_cycles == 2048 ? 64 : 16;
        s.host_spare_cycles =
            s.spare ? (s.ecc ? (s.page_cycles == 2048 ? 40 : 8) : s.spare_cycles) : 0;
        s.c = cycles();
        const bool transfer = s.type == kRead || s.type == kProgram;
        const bool array_op = transfer || s.type == kErase;

        if (w0 & (1u << 20 | 0xFCu << 24))
            report("ndcb0:" + hex(w0),
                   "NDCB0 " + hex(w0) + " sets bits the model does not have (20, 31..26)");
        if (s.ndcb[2] >> 8)
            report(
                "ndcb2:" + hex(s.ndcb[2]),
                "NDCB2 " + hex(s.ndcb[2]) + ": page counts and bits above 7..0 are not modelled");
        check_control(array_op, transfer);
        check_timing();

        // The devices on the chip select and byte lanes.
        s.absent = s.cs >= p.chip_selects ? 1 : 0;
        s.dies = 0;
        if (!s.absent) {
            uint32_t base = s.cs * p.lanes;
            s.dies = 1u << base;
            if (s.width == 2 && p.lanes == 2 && s.type != kReadId) s.dies |= 1u << (base + 1);
        } else {
            report("cs" + std::to_string(s.cs), "a command on chip select " + std::to_string(s.cs) +
                                                    ", which has no device: nothing answers");
        }

        // What the device makes of the command bytes.
        struct Expect {
            uint8_t cmd1;
            int cmd2;  // -1: none
            uint32_t cycles;
        };
        const bool large = p.column_cycles == 2;
        Expect e{};
        switch (s.type) {
        case kRead:
            e = {CMD_READ, large ? CMD_READ_CONFIRM : -1, uint32_t(p.column_cycles + p.row_cycles)};
            break;
        case kProgram:
            e = {CMD_PROGRAM, CMD_PROGRAM_CONFIRM, uint32_t(p.column_cycles + p.row_cycles)};
            break;
        case kErase: e = {CMD_ERASE, CMD_ERASE_CONFIRM, p.row_cycles}; break;
        case kReadId: e = {CMD_READ_ID, -1, 1}; break;
        case kStatus: e = {CMD_READ_STATUS, -1, 0}; break;
        case kReset: e = {CMD_RESET, -1, 0}; break;
        default:
            report("type" + std::to_string(s.type),
                   "CMD_TYPE " + std::to_string(s.type) + " (NDCB0 " + hex(w0) +
                       ") is not modelled: the command ends at once");
            s.dies = 0;
            return;
        }
        bool takes = cmd1 == e.cmd1 && (e.cmd2 < 0 ? !dbc : dbc && cmd2 == e.cmd2);
        if (!takes) {
            report("cmd:" + hex(w0),
                   "NDCB0 " + hex(w0) + ": the " + p.part + " takes CMD_TYPE " +
                       std::to_string(s.type) + " as command " + hex(e.cmd1, 2) +
                       (e.cmd2 >= 0 ? "/" + hex(static_cast<uint32_t>(e.cmd2), 2) : "") + " (DBC " +
                       (e.cmd2 >= 0 ? "set" : "clear") +
                       "); other commands are not modelled: the device ignores it");
            s.dies = 0;
        }
        if (s.addr_cycles != e.cycles)
            report("addr:" + hex(w0), "NDCB0 " + hex(w0) + ": ADDR_CYC " +
                                          std::to_string(s.addr_cycles) + ", but the " + p.part +
                                          " takes " + std::to_string(e.cycles) +
                                          " address cycles here; missing bytes read as 0");

        // Column and row, as the device latches its address cycles.
        uint8_t a[5] = {static_cast<uint8_t>(s.ndcb[1]), static_cast<uint8_t>(s.ndcb[1] >> 8),
                        static_cast<uint8_t>(s.ndcb[1] >> 16),
                        static_cast<uint8_t>(s.ndcb[1] >> 24), static_cast<uint8_t>(s.ndcb[2])};
        uint32_t n = std::min<uint32_t>(s.addr_cycles, 5);
        uint32_t at = 0;
        s.col = 0;
        if (transfer)
            for (uint32_t i = 0; i < p.column_cycles; ++i, ++at)
                if (at < n) s.col |= uint32_t(a[at]) << (8 * i);
        s.col &= large ? 0xFFF : 0xFF;
        uint32_t row = 0;
        for (uint32_t i = 0; i < p.row_cycles; ++i, ++at)
            if (at < n) row |= uint32_t(a[at]) << (8 * i);
        if (array_op && row >= cfg_.die_pages())
            report("row:" + hex(row), "row " + hex(row) + " is beyond the " + p.part + "'s " +
                                          std::to_string(cfg_.die_pages()) +
                                          " pages: its high bits are not decoded");
        s.page = row & (cfg_.die_pages() - 1);
    }

    void check_control(bool array_op, bool transfer) {
        const State& s = st();
        const uint32_t v = s.ndcr;
        const NandPart& p = cfg_.part;
        std::string what;
        auto add = [&what](const std::string& w) { what += (what.empty() ? "" : "; ") + w; };
        if (v & NDCR_DMA_EN) add("DMA_EN (DMA is not modelled)");
        if (v & NDCR_DWIDTH_M) add("DWIDTH_M (16-bit devices are not modelled)");
        if ((v & NDCR_INT_MASKS) != NDCR_INT_MASKS) add("interrupts unmasked (not modelled)");
        if (v & NDCR_ND_MODE) add("ND_MODE other than NAND (not modelled)");
        if (array_op) {
            uint32_t page = v & NDCR_PAGE_SZ ? 2048 : 512;
            uint32_t ppb = v & NDCR_PG_PER_BLK ? 64 : 32;
            bool ra = v & NDCR_RA_START;
            if (page != p.page_bytes)
                add("PAGE_SZ " + std::to_string(page) + " on the " + p.part + " with " +
                    std::to_string(p.page_bytes) + "-byte pages");
            if (ppb != p.pages_per_block)
                add("PG_PER_BLK " + std::to_string(ppb) + " on the " + p.part + " with " +
                    std::to_string(p.pages_per_block) + " pages a block");
            if (ra != (p.column_cycles == 2))
                add(std::string("RA_START ") + (ra ? "1" : "0") + " on the " + p.part +
                    ", whose row starts at address cycle " + std::to_string(p.column_cycles + 1));
        }
        if (transfer && (v & NDCR_DWIDTH_C) && p.lanes == 1)
            add(std::string("DWIDTH_C with one 8-bit ") + p.part +
                ": the high byte lane has no device and reads ones");
        if (!what.empty())
            report("ndcr:" + hex(v) + (array_op ? "a" : "") + (transfer ? "t" : ""),
                   "NDCR " + hex(v) + ": " + what);
    }

    Cycles cycles() const {
        const State& s = st();
        auto f = [](uint32_t reg, int shift, uint32_t mask) { return (reg >> shift & mask) + 1; };
        Cycles c;
        c.ch = f(s.ndtr0, 19, 7);
        c.cs = f(s.ndtr0, 16, 7);
        c.w = f(s.ndtr0, 8, 7) + f(s.ndtr0, 11, 7);  // tWP + tWH
        c.r = f(s.ndtr0, 0, 7) + f(s.ndtr0, 3, 7);   // tRP + tRH
        c.tr = f(s.ndtr1, 16, 0xFFFF);
        c.whr = f(s.ndtr1, 4, 0xF);
        c.ar = f(s.ndtr1, 0, 0xF);
        return c;
    }

    // The programmed timings the command uses, against the device's minimums.
    void check_timing() {
        const State& s = st();
        const NandInterfaceTiming& m = cfg_.part.minimum;
        auto check = [&](const char* reg, uint32_t value, const char* name, int shift,
                         uint32_t mask, uint32_t min_ns) {
            uint64_t cycles = (value >> shift & mask) + 1;
            if (cycles * 1000 >= uint64_t(min_ns) * cfg_.clock_mhz) return;
            char text[200];
            std::snprintf(text, sizeof text,
                          "%s %s gives %s %.1f ns at %u MHz, below the %s's minimum of %u ns", reg,
                          hex(value).c_str(), name, double(cycles) * 1000 / cfg_.clock_mhz,
                          cfg_.clock_mhz, cfg_.part.part, min_ns);
            report(std::string("t:") + reg + hex(value) + name, text);
        };
        const uint32_t t0 = s.ndtr0, t1 = s.ndtr1;
        check("NDTR0CS0", t0, "tCH", 19, 7, m.tCH);
        check("NDTR0CS0", t0, "tCS", 16, 7, m.tCS);
        check("NDTR0CS0", t0, "tWH", 11, 7, m.tWH);
        check("NDTR0CS0", t0, "tWP", 8, 7, m.tWP);
        bool reads = s.type == kRead || s.type == kReadId || s.type == kStatus ||
                     ((s.type == kProgram || s.type == kErase) && s.auto_rs);
        if (reads) {
            check("NDTR0CS0", t0, "tRH", 3, 7, m.tRH);
            check("NDTR0CS0", t0, "tRP", 0, 7, m.tRP);
        }
        if (s.type == kRead) check("NDTR1CS0", t1, "tR", 16, 0xFFFF, m.tR);
        if (s.type == kReadId) check("NDTR1CS0", t1, "tAR", 0, 0xF, m.tAR);
        if (s.type == kStatus || ((s.type == kProgram || s.type == kErase) && s.auto_rs))
            check("NDTR1CS0", t1, "tWHR", 4, 0xF, m.tWHR);
    }

    uint32_t data_cycles() const {
        const State& s = st();
        return s.page_cycles + (s.spare || s.ecc ? s.spare_cycles : 0);
    }

    // The die on byte lane `lane` of the command, or -1.
    int lane_die(uint32_t lane) const {
        const State& s = st();
        uint32_t d = s.cs * cfg_.part.lanes + lane;
        return d < 2 && (s.dies >> d & 1) ? static_cast<int>(d) : -1;
    }

    // Starts the decoded command at `start`.
    void begin(uint64_t start) {
        State& s = st();
        const Cycles& c = s.c;
        const uint32_t dbc = s.ndcb[0] >> 19 & 1;
        s.phase = kRunning;
        s.t_next = kNever;
        switch (s.type) {
        case kRead: {
            uint64_t end = start + ns(c.cs + uint64_t(c.w) * (1 + s.addr_cycles + dbc));
            uint64_t load = end + ns(c.tr);
            bool any = false;
            uint64_t ready = end;
            for (uint32_t d = 0; d < cfg_.dies(); ++d) {
                if (!(s.dies >> d & 1)) continue;
                die_->start_read(d, s.die[d], s.page, end);
                ready = std::max(ready, NandDie::ready_at(s.die[d], end));
                any = true;
            }
            if (any && ready == kNever) {
                s.t_rdy = kNever;
                return;
            }
            if (any) {
                s.t_rdy = ready;
                if (ready + kTrrNs > load) {
                    report("tR-wait", "a read's programmed tR (NDTR1CS0 " + hex(s.ndtr1) +
                                          ") ends before the device is ready: the model "
                                          "waits for the device");
                    load = ready + kTrrNs;
                }
            }
            s.event = kReadData;
            s.t_next = load + ns(uint64_t(c.r) * data_cycles());
            return;
        }
        case kProgram:
            s.event = kWriteRequest;
            s.t_next = start + ns(c.cs + uint64_t(c.w) * (1 + s.addr_cycles));
            return;
        case kErase: {
            uint64_t end = start + ns(c.cs + uint64_t(c.w) * (1 + s.addr_cycles + dbc));
            for (uint32_t d = 0; d < cfg_.dies(); ++d)
                if (s.dies >> d & 1)
                    die_->start_erase(d, s.die[d], s.page / cfg_.part.pages_per_block, end);
            status_after(end);
            return;
        }
        case kReadId:
            s.event = kReadData;
            s.t_next = start + ns(c.cs + uint64_t(c.w) * (1 + s.addr_cycles) + c.ar +
                                  uint64_t(c.r) * s.id_count);
            return;
        case kStatus:
            s.event = kReadData;
            s.t_next = start + ns(c.cs + c.w + c.whr + c.r);
            return;
        case kReset: {
            uint64_t end = start + ns(c.cs + c.w);
            uint64_t ready = end;
            bool any = false;
            for (uint32_t d = 0; d < cfg_.dies(); ++d) {
                if (!(s.dies >> d & 1)) continue;
                die_->reset(d, s.die[d], end);
                ready = std::max(ready, NandDie::ready_at(s.die[d], end));
                any = true;
            }
            s.t_rdy = any ? ready : kNever;
            s.event = kDone;
            s.t_next = ready == kNever ? kNever : ready + ns(c.ch);
            return;
        }
        default:
            s.event = kDone;
            s.t_next = start;
            return;
        }
    }

    // A program or erase sent by `end`: RDY when the devices are ready, then
    // (AUTO_RS) their status read.
    void status_after(uint64_t end) {
        State& s = st();
        uint64_t ready = end;
        bool any = false;
        for (uint32_t d = 0; d < cfg_.dies(); ++d) {
            if (!(s.dies >> d & 1)) continue;
            ready = std::max(ready, NandDie::ready_at(s.die[d], end));
            any = true;
        }
        s.t_rdy = any ? ready : kNever;
        s.event = kStatusRead;
        if (ready == kNever) {
            s.t_next = kNever;
            return;
        }
        const Cycles& c = s.c;
        s.t_next = ready + ns((s.auto_rs ? c.w + c.whr + c.r : 0) + c.ch);
    }

    void fire(uint64_t t) {
        State& s = st();
        switch (s.event) {
        case kReadData: fill_buffer(t); return;
        case kWriteRequest:
            std::memset(s.buf, 0xFF, sizeof s.buf);
            s.xfer_len = (s.page_cycles + s.host_spare_cycles) * s.width;
            s.xfer_pos = 0;
            s.ndsr |= NDSR_WRDREQ;
            s.phase = kHostWrite;
            return;
        case kStatusRead: {
            bool fail = s.absent;
            for (uint32_t d = 0; d < cfg_.dies(); ++d)
                if (s.dies >> d & 1) fail |= s.die[d].fail != 0;
            if (s.auto_rs && fail)
                s.ndsr |= s.cs ? NDSR_CS1_BBD : NDSR_CS0_BBD;
            else
                s.ndsr |= s.cs ? NDSR_CS1_CMDD : NDSR_CS0_CMDD;
            complete();
            return;
        }
        case kDone:
            s.ndsr |= s.cs ? NDSR_CS1_CMDD : NDSR_CS0_CMDD;
            complete();
            return;
        default: complete(); return;
        }
    }

    // The command is over: with ND_RUN still set the controller asks for the
    // next one.
    void complete() {
        State& s = st();
        s.phase = kIdle;
        s.event = kNone;
        s.words = 0;
        if (s.ndcr & NDCR_ND_RUN) {
            s.phase = kCommand;
            s.ndsr |= NDSR_WRCMDREQ;
        }
    }

    void fill_buffer(uint64_t t) {
        State& s = st();
        std::memset(s.buf, 0xFF, sizeof s.buf);
        s.xfer_pos = 0;
        switch (s.type) {
        case kRead: {
            const uint32_t n = data_cycles();
            uint8_t lane_bytes[2048 + 64];
            for (uint32_t lane = 0; lane < s.width; ++lane) {
                int d = lane_die(lane);
                if (d < 0) continue;
                die_->read_register(static_cast<uint32_t>(d), s.page, s.col, lane_bytes, n);
                for (uint32_t k = 0; k < n; ++k) s.buf[k * s.width + lane] = lane_bytes[k];
            }
            if (s.ecc) check_ecc();
            s.xfer_len = (s.page_cycles + s.host_spare_cycles) * s.width;
            break;
        }
        case kReadId: {
            std::memset(s.buf, 0, kIdBytes);
            if (s.absent)
                std::memset(s.buf, 0xFF, kIdBytes);
            else if (s.dies)
                for (uint32_t i = 0; i < s.id_count && i < 5; ++i)
                    s.buf[i] = static_cast<uint8_t>(cfg_.part.id_bytes >> (8 * i));
            s.xfer_len = kIdBytes;
            break;
        }
        case kStatus: {
            std::memset(s.buf, 0, kIdBytes);
            for (uint32_t lane = 0; lane < s.width; ++lane) {
                int d = lane_die(lane);
                s.buf[lane] = d < 0 ? 0xFF : NandDie::status(s.die[d], t);
            }
            s.xfer_len = kIdBytes;
            break;
        }
        default: s.xfer_len = kIdBytes; break;
        }
        s.ndsr |= NDSR_RDDREQ;
        s.phase = kHostRead;
    }

    uint32_t ecc_at() const {
        const State& s = st();
        return (s.page_cycles + (s.page_cycles == 2048 ? 40 : 8)) * s.width;
    }

    void check_ecc() {
        State& s = st();
        const uint32_t steps = s.page_cycles * s.width / 256;
        const uint32_t at = ecc_at();
        int worst = 0;
        for (uint32_t k = 0; k < steps; ++k) {
            int r = ecc_correct(s.buf + 256 * k, s.buf + at + 3 * k);
            if (r == 1) s.ndsr |= NDSR_SBERR;
            worst = std::max(worst, r);
        }
        if (worst == 2) s.ndsr |= NDSR_DBERR;
    }

    // The host has written the whole transfer: the controller sends it to
    // the devices (with its ECC), the devices program it.
    void program(uint64_t now) {
        State& s = st();
        const Cycles& c = s.c;
        if (s.ecc) {
            const uint32_t steps = s.page_cycles * s.width / 256;
            const uint32_t at = ecc_at();
            for (uint32_t k = 0; k < steps; ++k) ecc_compute(s.buf + 256 * k, s.buf + at + 3 * k);
        }
        const uint32_t n = data_cycles();
        uint64_t end = now + ns(uint64_t(c.w) * (n + 1));  // the data, then the confirm command
        uint8_t lane_bytes[2048 + 64];
        for (uint32_t lane = 0; lane < s.width; ++lane) {
            int d = lane_die(lane);
            if (d < 0) continue;
            for (uint32_t k = 0; k < n; ++k) lane_bytes[k] = s.buf[k * s.width + lane];
            die_->start_program(static_cast<uint32_t>(d), s.die[d], s.page, s.col, lane_bytes, n,
                                end);
        }
        s.phase = kRunning;
        status_after(end);
    }

    NandConfig cfg_;
    std::unique_ptr<NandArray> array_;
    std::unique_ptr<NandDie> die_;
    std::set<std::string> reported_;         // per process
    std::map<std::string, unsigned> kinds_;  // values reported per kind
};

}  // namespace

std::unique_ptr<Device> make_pxa3xx_dfc(const DeviceSpec& desc) {
    return std::make_unique<Dfc>(desc);
}

}  // namespace sim::devices
