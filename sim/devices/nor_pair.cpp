// NOR flash at physical 0: two 16-bit chips of the Intel command set side by
// side on the 32-bit bus. The low half of every bus word goes to one chip
// (the "low" chip), the high half to the other; each chip has its own state
// machine, so a command word whose halves differ puts the two chips in
// different modes, and every read returns both chips' answers at once.
//
// Families, by the device identifier (read identifier, word 1):
//   variant 1  0x0017/0x0018/0x0019  28F640J3/28F128J3/28F256J3 StrataFlash:
//              128 KB blocks, 32-byte write buffer, non-volatile lock bits
//              (unlocked when new), "Clear Block Lock-Bits" clears all blocks
//   variant 2  0x8801/0x8802/0x8803  28F640K3/28F128K3/28F256K3 StrataFlash:
//              128 KB blocks, 64-byte write buffer, volatile locks, every
//              block locked at power-on
//   variant 3  0x881A/0x881B/0x891C/0x8922  P30 bottom-boot parts: four 32 KB
//              parameter blocks at the bottom, then 128 KB blocks, 64-byte
//              write buffer, volatile locks, every block locked at power-on
// (sizes per chip; on the bus every block is twice as large). Each default
// can be overridden in the [[device]] table: device-id, size-exponent,
// parameter-blocks, write-buffer-bytes, word-program-us, buffer-program-us,
// block-erase-ms, parameter-erase-ms, locked-at-power-on,
// non-volatile-locks, unlock-clears-all, voltage-low, and [[device.fault]]
// tables (block = any bus offset in the block, kind, chip = low/high/both).
//
// Modelled, per chip:
//   - read array, read identifier (0x90: manufacturer 0x0089 at word 0 and
//     device identifier at word 1 of each block, block lock status at word 2,
//     bit 0 = locked), read query (0x98: the CFI table below), read status
//     (0x70, and automatically after every program, erase or lock command);
//     commands at any address, block commands select the block by address;
//   - status register: bit 7 ready, 5 erase / clear-lock error, 4 program /
//     set-lock error, 3 voltage low, 1 block locked; bits 5..1 stay set until
//     Clear status (0x50); bits 4 and 5 together: command-sequence error;
//   - block erase (0x20/0xD0): all ones at the erase deadline; word program
//     (0x40 or 0x10, data): new = old AND data; buffered program (0xE8,
//     count N-1, N data words inside one buffer-aligned window of the block,
//     0xD0); a count above the buffer, a word outside the window or another
//     block, or a missing confirm is a command-sequence error;
//   - lock (0x60/0x01, also 0x60/0x2F), unlock (0x60/0xD0); programming or
//     erasing a locked block fails with bits 1 and 4 (or 5);
//   - busy on the module's virtual clock: an operation sets a deadline, the
//     chip reads status with bit 7 clear until then and ignores every write;
//     contents change when the operation ends (seen at the chip's next
//     access);
//   - voltage low (VPEN/VPP below its lock-out): program, erase and the J3's
//     lock-bit commands fail with bit 3 (and 4 or 5);
//   - faults per block and chip, declared in the profile (nor_pair.h);
//   - a power cut (hardware.h) during an erase leaves the block half erased:
//     a mix of erased words, words the erase algorithm had pre-programmed to
//     zero and words partly erased; during programming, the words before the
//     cut point programmed, the word at it partly, the rest untouched.
//
// Polling is fast-forwarded: the program polls the status without sleeping
// while it programs (up to 1 or 2 s), and each access costs only the bus
// time (100 ns), so one 200 us program would take ~2000 host-side reads and
// a whole image hundreds of millions. After kFastForwardPolls (two)
// back-to-back reads (no more than kTightPollNs apart: a program that sleeps
// between polls is not skipped) of the same busy status the clock jumps to
// the earliest deadline of the busy chips (for a chip that never becomes
// ready: 1 ms per further read): the second read shows the loop will not
// see a change before then. The program sees the same statuses at the same
// virtual times, only fewer reads of the unchanged one.
//
// Not modelled:
//   - erase / program suspend and resume (0xB0/0xD0; the CFI table reports
//     no suspend support, a deliberate deviation from the parts);
//   - OTP / protection registers (0xC0), configuration (0xB8), lock-down
//     (0x2F locks like 0x01; lock status bit 1 never reads set), the J3's
//     STS pin configuration, read-while-write partitions of the P30;
//   - burst and synchronous reads, page mode, byte (x8) mode;
//   - the time lock-bit commands take (they complete at once), the time an
//     operation takes to fail on a locked block or low voltage (at once);
//   - extended status (XSR): after 0xE8 the buffer always reads available;
//   - the aliasing of the chips above their size on the chip select: the
//     device decodes exactly its size;
//   - error bits that block later commands (the chips carry on).
#include "nor_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "../core/host_file.h"
#include "../core/module.h"
#include "../core/shared_file.h"
#include "../core/text.h"
#include "../core/vclock.h"
#include "hardware.h"

namespace sim::devices {

// ---------------------------------------------------------------------------
// Families
// ---------------------------------------------------------------------------

namespace {

// Intel StrataFlash Memory (J3) datasheet (order 290667), "Program, Erase and
// Lock-Bit Configuration Performance": word program 210 us, write-buffer
// program of 32 bytes 218 us, block erase 1.0 s typical.
constexpr NorTiming kJ3Timing = {210, 218, 1000, 1000};
constexpr const char* kJ3Source = "Intel StrataFlash Memory (J3) datasheet 290667";
// Intel StrataFlash Memory (K3/K18) datasheet (order 290737), "Program and
// Erase Characteristics": word program 110 us, 32-word buffer 300 us, 128 KB
// block erase 1.0 s typical.
constexpr NorTiming kK3Timing = {110, 300, 1000, 1000};
constexpr const char* kK3Source = "Intel StrataFlash Memory (K3/K18) datasheet 290737";
// Intel StrataFlash Embedded Memory (P30) datasheet (order 306666), "Program
// and Erase Characteristics": single word 40 us, 32-word buffer 256 us,
// 128 KB main block 1.2 s, 32 KB parameter block 0.4 s typical.
constexpr NorTiming kP30Timing = {40, 256, 1200, 400};
constexpr const char* kP30Source = "Intel StrataFlash Embedded Memory (P30) datasheet 306666";

const NorFamily kFamilies[] = {
    {0x0017, 1, "28F640J3", 0x17, 0, 32, false, true, true, kJ3Timing, kJ3Source},
    {0x0018, 1, "28F128J3", 0x18, 0, 32, false, true, true, kJ3Timing, kJ3Source},
    {0x0019, 1, "28F256J3", 0x19, 0, 32, false, true, true, kJ3Timing, kJ3Source},
    {0x8801, 2, "28F640K3", 0x17, 0, 64, true, false, false, kK3Timing, kK3Source},
    {0x8802, 2, "28F128K3", 0x18, 0, 64, true, false, false, kK3Timing, kK3Source},
    {0x8803, 2, "28F256K3", 0x19, 0, 64, true, false, false, kK3Timing, kK3Source},
    {0x881A, 3, "28F640P30B", 0x17, 4, 64, true, false, false, kP30Timing, kP30Source},
    {0x881B, 3, "28F128P30B", 0x18, 4, 64, true, false, false, kP30Timing, kP30Source},
    {0x891C, 3, "28F256P30B", 0x19, 4, 64, true, false, false, kP30Timing, kP30Source},
    {0x8922, 3, "28F256P30B (65 nm)", 0x19, 4, 64, true, false, false, kP30Timing, kP30Source},
};

}  // namespace

NorFamily nor_family(uint32_t device_id) {
    for (const NorFamily& f : kFamilies)
        if (f.device_id == device_id) return f;
    NorFamily f = kFamilies[1];  // a 28F128J3 that answers with this id
    f.device_id = static_cast<uint16_t>(device_id);
    f.variant = 0;
    f.part = "unknown part";
    return f;
}

const char* nor_fault_name(NorFaultKind kind) {
    switch (kind) {
    case NorFaultKind::kEraseFails: return "erase-fails";
    case NorFaultKind::kProgramFails: return "program-fails";
    case NorFaultKind::kProgramDoesNotStick: return "program-does-not-stick";
    case NorFaultKind::kLockStuck: return "lock-stuck";
    case NorFaultKind::kNeverReady: return "never-ready";
    }
    return "?";
}

uint64_t NorConfig::buffer_program_ns(uint32_t words) const {
    uint64_t full = uint64_t(timing.buffer_program_us) * 1000;
    uint64_t ns = full * words / std::max<uint32_t>(buffer_words(), 1);
    return std::max(ns, word_program_ns());
}

uint64_t NorConfig::erase_ns(uint32_t index) const {
    uint32_t ms =
        index < family.parameter_blocks ? timing.parameter_erase_ms : timing.block_erase_ms;
    return uint64_t(ms) * 1000000;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxBlocks = 1024;     // per chip: 64 MB of 128 KB blocks and more
constexpr uint32_t kMaxBufferWords = 32;  // 64-byte write buffer

const char* const kParameters[] = {
    "model",
    "base",
    "device-id",
    "size-exponent",
    "parameter-blocks",
    "write-buffer-bytes",
    "word-program-us",
    "buffer-program-us",
    "block-erase-ms",
    "parameter-erase-ms",
    "locked-at-power-on",
    "non-volatile-locks",
    "unlock-clears-all",
    "voltage-low",
    "fault",
};

}  // namespace

NorConfig nor_config(const DeviceSpec& desc) {
    for (auto&& [key, node] : desc.table()) {
        (void)node;
        std::string k(key.str());
        if (std::find_if(std::begin(kParameters), std::end(kParameters),
                         [&](const char* p) { return k == p; }) == std::end(kParameters))
            desc.fail(k.c_str(), "is not a parameter of nor-pair");
    }
    if (desc.base() != 0) desc.fail("base", "must be 0: the pair sits on the boot chip select");

    NorConfig c;
    c.family = nor_family(desc.word("device-id", 0x0018, 0, 0xFFFF));
    NorFamily& f = c.family;
    f.size_exponent = static_cast<uint8_t>(desc.word("size-exponent", f.size_exponent, 18, 26));
    f.parameter_blocks = desc.word("parameter-blocks", f.parameter_blocks, 0, 8);
    if (f.parameter_blocks % 4)
        desc.fail("parameter-blocks", "must be 0, 4 or 8 (whole main blocks)");
    f.write_buffer_bytes = desc.word("write-buffer-bytes", f.write_buffer_bytes, 4, 64);
    if (f.write_buffer_bytes & (f.write_buffer_bytes - 1))
        desc.fail("write-buffer-bytes", "must be a power of two");
    f.locked_at_power_on = desc.flag("locked-at-power-on", f.locked_at_power_on);
    f.non_volatile_locks = desc.flag("non-volatile-locks", f.non_volatile_locks);
    f.unlock_clears_all = desc.flag("unlock-clears-all", f.unlock_clears_all);
    c.timing = f.typical;
    c.timing.word_program_us = desc.word("word-program-us", f.typical.word_program_us, 1, 1000000);
    c.timing.buffer_program_us =
        desc.word("buffer-program-us", f.typical.buffer_program_us, 1, 1000000);
    c.timing.block_erase_ms = desc.word("block-erase-ms", f.typical.block_erase_ms, 1, 60000);
    c.timing.parameter_erase_ms =
        desc.word("parameter-erase-ms", f.typical.parameter_erase_ms, 1, 60000);
    c.voltage_low = desc.flag("voltage-low", false);
    if (c.size() <= c.parameter_bytes())
        desc.fail("size-exponent", "leaves no room for a main block");
    if (c.block_count() > kMaxBlocks) desc.fail("size-exponent", "gives too many blocks");

    if (const toml::node* n = desc.table().get("fault")) {
        const toml::array* list = n->as_array();
        if (!list) desc.fail("fault", "must be a list of [[device.fault]] tables");
        int index = 0;
        for (const toml::node& item : *list) {
            ++index;
            std::string where = "fault " + std::to_string(index);
            auto bad = [&](const std::string& why) {
                desc.fail("fault", "(" + where + ") " + why);
            };
            const toml::table* t = item.as_table();
            if (!t) bad("is not a table");
            for (auto&& [key, node] : *t) {
                (void)node;
                std::string k(key.str());
                if (k != "block" && k != "kind" && k != "chip")
                    bad("has an unknown key '" + k + "': expected block, kind and chip");
            }
            auto block = (*t)["block"].value_exact<int64_t>();
            if (!block) bad("needs 'block', a bus offset inside the block");
            if (*block < 0 || *block >= static_cast<int64_t>(c.size()))
                bad("block " + hex(static_cast<uint32_t>(*block)) + " is outside the flash (" +
                    hex(c.size()) + " bytes)");
            auto kind = (*t)["kind"].value<std::string>();
            if (!kind) bad("needs 'kind'");
            NorFault fault{c.block_index(static_cast<uint32_t>(*block)), 3,
                           NorFaultKind::kEraseFails};
            bool known = false;
            for (NorFaultKind k : {NorFaultKind::kEraseFails, NorFaultKind::kProgramFails,
                                   NorFaultKind::kProgramDoesNotStick, NorFaultKind::kLockStuck,
                                   NorFaultKind::kNeverReady})
                if (*kind == nor_fault_name(k)) fault.kind = k, known = true;
            if (!known)
                bad("kind \"" + *kind +
                    "\" is not one of erase-fails, program-fails, program-does-not-stick, "
                    "lock-stuck, never-ready");
            std::string chip = "both";
            if (const toml::node* cn = t->get("chip")) {
                auto v = cn->value<std::string>();
                if (!v) bad("chip must be \"low\", \"high\" or \"both\"");
                chip = *v;
            }
            if (chip == "low")
                fault.chips = 1;
            else if (chip == "high")
                fault.chips = 2;
            else if (chip == "both")
                fault.chips = 3;
            else
                bad("chip \"" + chip + "\" is not low, high or both");
            c.faults.push_back(fault);
        }
    }
    return c;
}

std::unique_ptr<NorConfig> nor_config_of(const Profile& profile) {
    const toml::array* list = profile.table()["device"].as_array();
    if (!list) return nullptr;
    int index = 0;
    for (const toml::node& node : *list) {
        ++index;
        const toml::table* t = node.as_table();
        if (!t || (*t)["model"].value<std::string>() != "nor-pair") continue;
        DeviceSpec desc(*t, index);
        return std::make_unique<NorConfig>(nor_config(desc));
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------

namespace {

// Status register bits (J3 datasheet, "Status Register Definitions").
constexpr uint16_t SR_READY = 0x80;          // SR.7 write state machine ready
constexpr uint16_t SR_ERASE_ERROR = 0x20;    // SR.5 erase / clear lock-bits error
constexpr uint16_t SR_PROGRAM_ERROR = 0x10;  // SR.4 program / set lock-bit error
constexpr uint16_t SR_VOLTAGE_LOW = 0x08;    // SR.3 VPEN/VPP below lock-out
constexpr uint16_t SR_LOCKED = 0x02;         // SR.1 block locked
constexpr uint16_t SR_SEQUENCE_ERROR = SR_ERASE_ERROR | SR_PROGRAM_ERROR;

// Command bytes (low byte of each chip's half; the high byte is ignored).
constexpr uint8_t CMD_READ_ARRAY = 0xFF;
constexpr uint8_t CMD_READ_IDENTIFIER = 0x90;
constexpr uint8_t CMD_READ_QUERY = 0x98;
constexpr uint8_t CMD_READ_STATUS = 0x70;
constexpr uint8_t CMD_CLEAR_STATUS = 0x50;
constexpr uint8_t CMD_BLOCK_ERASE = 0x20;
constexpr uint8_t CMD_PROGRAM = 0x40;
constexpr uint8_t CMD_PROGRAM_ALT = 0x10;
constexpr uint8_t CMD_WRITE_TO_BUFFER = 0xE8;
constexpr uint8_t CMD_LOCK_SETUP = 0x60;
constexpr uint8_t CMD_CONFIRM = 0xD0;  // erase / buffer confirm, unlock, resume
constexpr uint8_t CMD_LOCK_BLOCK = 0x01;
constexpr uint8_t CMD_LOCK_DOWN = 0x2F;

constexpr uint32_t kFastForwardPolls = 2;
// Reads at most this far apart count as one polling loop.
constexpr uint64_t kTightPollNs = 10000;
constexpr uint64_t kNeverReadyStepNs = 1000000;  // 1 ms per poll of a chip that never ends

enum Mode : uint8_t { kReadArray, kReadIdentifier, kReadQuery, kReadStatus };
enum Pending : uint8_t {
    kNoCycle,
    kProgramData,
    kEraseConfirm,
    kLockCommand,
    kBufferCount,
    kBufferData,
    kBufferConfirm,
};
enum Op : uint8_t { kIdle, kErasing, kProgramming };

struct Chip {
    uint8_t mode;
    uint8_t pending;     // the command waits for this bus cycle
    uint8_t status;      // sticky bits 5..1
    uint8_t op;          // operation in flight
    uint8_t op_result;   // status bits the operation ends with
    uint8_t op_applies;  // the operation changes the contents when it ends
    uint8_t never_ready;
    uint8_t reserved;
    uint32_t op_block;    // erase: block index
    uint32_t op_word;     // program: first bus word
    uint32_t op_words;    // program: words from op_word
    uint32_t op_present;  // program: which of them carry data
    uint64_t start_ns;
    uint64_t deadline_ns;
    uint32_t buf_block;   // write to buffer: block of the command
    uint32_t buf_count;   // words announced
    uint32_t buf_filled;  // words received
    uint32_t buf_window;  // first bus word of the window
    uint16_t data[kMaxBufferWords];
};

struct State {
    Chip chip[2];
    uint32_t last_status;       // the last busy status word read, for the fast-forward
    uint32_t polls;             // consecutive reads of it
    uint64_t last_poll_ns;      // when it was read
    uint8_t locks[kMaxBlocks];  // volatile lock bits (bit 0 low chip, bit 1 high)
};

uint32_t mix32(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

unsigned log2_ceil(uint64_t v) {
    unsigned n = 0;
    while ((uint64_t(1) << n) < v) ++n;
    return n;
}

class NorPair final : public StatefulDevice<State> {
public:
    explicit NorPair(const DeviceSpec& desc) : StatefulDevice(desc), cfg_(nor_config(desc)) {
        build_query_table();
    }
    ~NorPair() override {
        os::unmap_shared({image_, cfg_.size(), false});
        if (locks_file_) os::unmap_shared({locks_file_, kMaxBlocks, false});
    }

    const NorConfig& config() const { return cfg_; }
    uint32_t size() const override { return cfg_.size(); }

    // A new module's chips come erased (and unlocked).
    void lay_out(const std::filesystem::path& module_dir) const override {
        std::string err = nor_lay_out_image(module_dir, cfg_);
        if (!err.empty()) throw ConfigError(err);
    }

    void attach_state(void* state) override {
        StatefulDevice::attach_state(state);
        const std::filesystem::path dir = module().dir();
        std::string err = nor_check_image(dir, cfg_);
        if (!err.empty()) throw ConfigError("nor-pair: " + err);
        os::SharedMapping m = os::map_shared_file(dir / kNorImageFile, cfg_.size());
        if (!m.base)
            throw ConfigError("nor-pair: cannot map the flash image " +
                              (dir / kNorImageFile).string() + ": " + std::strerror(errno));
        image_ = static_cast<uint8_t*>(m.base);
        if (cfg_.family.non_volatile_locks) {
            os::SharedMapping l = os::map_shared_file(dir / kNorLocksFile, kMaxBlocks);
            if (!l.base)
                throw ConfigError("nor-pair: cannot map the lock bits " +
                                  (dir / kNorLocksFile).string() + ": " + std::strerror(errno));
            locks_file_ = static_cast<uint8_t*>(l.base);
            locks_ = locks_file_;
        } else {
            locks_ = st().locks;
        }
    }

    void reset() override {
        State& s = st();
        std::memset(s.chip, 0, sizeof s.chip);  // read array, no command, status clear
        s.last_status = 0;
        s.polls = 0;
        if (!cfg_.family.non_volatile_locks) std::memset(s.locks, 0, sizeof s.locks);
        if (cfg_.family.locked_at_power_on)
            for (uint32_t b = 0; b < cfg_.block_count(); ++b) locks_[b] = 3;
    }

    uint32_t read32(uint32_t offset) override {
        State& s = st();
        uint32_t w = offset >> 2;
        if (s.chip[0].mode == kReadArray && s.chip[1].mode == kReadArray) {
            // No operation runs in read-array mode: every one switches to
            // read status and ignores writes until it ends.
            const uint8_t* p = image_ + (offset & ~3u);
            return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        }
        uint64_t now = os::vclock_now_ns();
        bool busy_read = false;
        uint32_t v = read_chip(0, w, now, busy_read) | uint32_t(read_chip(1, w, now, busy_read))
                                                           << 16;
        if (busy_read)
            fast_forward(v, now);
        else
            s.polls = 0;
        return v;
    }

    void write32(uint32_t offset, uint32_t value) override {
        st().polls = 0;
        uint64_t now = os::vclock_now_ns();
        uint32_t w = offset >> 2;
        write_chip(0, w, static_cast<uint16_t>(value), now);
        write_chip(1, w, static_cast<uint16_t>(value >> 16), now);
    }

    void power_cut() override {
        uint64_t now = os::vclock_now_ns();
        for (int c = 0; c < 2; ++c) {
            Chip& ch = st().chip[c];
            if (ch.op != kIdle && !ch.never_ready) {
                if (now >= ch.deadline_ns)
                    finish(c);
                else if (ch.op_applies)
                    leave_half_done(c, now);
            }
            std::memset(&ch, 0, sizeof ch);
        }
        st().polls = 0;
    }

    // What the chip `c` answers a read with, and what it waits for.
    std::string chip_state(int c) {
        const Chip& ch = st().chip[c];
        static const char* const modes[] = {"read array", "read identifier", "read query",
                                            "read status"};
        static const char* const pendings[] = {"",
                                               "program data",
                                               "erase confirm",
                                               "lock command",
                                               "buffer word count",
                                               "buffer data",
                                               "buffer confirm"};
        std::string out = ch.mode < 4 ? modes[ch.mode] : "unknown mode";
        if (ch.pending != kNoCycle && ch.pending < 7)
            out += std::string(", waiting for the ") + pendings[ch.pending] + " cycle";
        if (ch.op == kErasing) out += ", erasing";
        if (ch.op == kProgramming) out += ", programming";
        if (ch.status & 0x3E) {
            char bits[32];
            std::snprintf(bits, sizeof bits, ", error bits 0x%02X", ch.status & 0x3E);
            out += bits;
        }
        return out;
    }

    std::vector<uint8_t> lock_state() {
        std::vector<uint8_t> out(cfg_.block_count());
        for (uint32_t b = 0; b < out.size(); ++b)
            out[b] = static_cast<uint8_t>(locked(0, b) | locked(1, b) << 1);
        return out;
    }

private:
    // -- contents ----------------------------------------------------------

    uint16_t cell(int c, uint32_t w) const {
        const uint8_t* p = image_ + 4 * size_t(w) + 2 * c;
        return static_cast<uint16_t>(p[0] | p[1] << 8);
    }
    void set_cell(int c, uint32_t w, uint16_t v) {
        uint8_t* p = image_ + 4 * size_t(w) + 2 * c;
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }

    bool has_fault(NorFaultKind kind, int c, uint32_t block) const {
        for (const NorFault& f : cfg_.faults)
            if (f.kind == kind && f.block == block && (f.chips >> c & 1)) return true;
        return false;
    }
    bool locked(int c, uint32_t block) const {
        return (locks_[block] >> c & 1) || has_fault(NorFaultKind::kLockStuck, c, block);
    }
    uint32_t block_of_word(uint32_t w) const { return cfg_.block_index(w * 4); }

    // -- reads -------------------------------------------------------------

    static bool busy(const Chip& ch, uint64_t now) {
        return ch.op != kIdle && (ch.never_ready || now < ch.deadline_ns);
    }
    // An operation whose deadline has passed ends at the chip's next access.
    void settle(int c, uint64_t now) {
        Chip& ch = st().chip[c];
        if (ch.op != kIdle && !ch.never_ready && now >= ch.deadline_ns) finish(c);
    }

    uint16_t status_of(const Chip& ch, uint64_t now) const {
        return static_cast<uint16_t>((busy(ch, now) ? 0 : SR_READY) | ch.status);
    }

    uint16_t read_chip(int c, uint32_t w, uint64_t now, bool& busy_read) {
        settle(c, now);
        Chip& ch = st().chip[c];
        switch (ch.mode) {
        case kReadArray: return cell(c, w);
        case kReadIdentifier: {
            // Identifier codes at words 0..2 of every block (J3: "Read
            // Identifier Codes" table; P30: block base + 0..2).
            uint32_t b = block_of_word(w);
            switch (w - cfg_.block_start(b) / 4) {
            case 0: return 0x0089;  // Intel
            case 1: return cfg_.family.device_id;
            case 2: return locked(c, b) ? 1 : 0;
            default: return 0;
            }
        }
        case kReadQuery: {
            uint32_t rel = w - cfg_.block_start(block_of_word(w)) / 4;
            return rel < query_.size() ? query_[rel] : 0;
        }
        default:
            if (busy(ch, now)) busy_read = true;
            return status_of(ch, now);
        }
    }

    void fast_forward(uint32_t v, uint64_t now) {
        State& s = st();
        // Only a tight loop is skipped: reads with time between them (a
        // program sleeping between polls) see the chip finish when it does.
        bool tight = now - s.last_poll_ns <= kTightPollNs;
        s.last_poll_ns = now;
        if (s.polls == 0 || v != s.last_status || !tight) {
            s.last_status = v;
            s.polls = 1;
            return;
        }
        if (++s.polls < kFastForwardPolls) return;
        uint64_t next = UINT64_MAX;
        for (const Chip& ch : s.chip)
            if (busy(ch, now) && !ch.never_ready) next = std::min(next, ch.deadline_ns);
        uint64_t step = next != UINT64_MAX ? next - now : kNeverReadyStepNs;
        os::vclock_advance_ns(step);
        s.last_poll_ns = now + step;  // the skipped time is the loop's own, no gap
    }

    // -- writes ------------------------------------------------------------

    void sequence_error(Chip& ch) {
        ch.status |= SR_SEQUENCE_ERROR;
        ch.pending = kNoCycle;
        ch.mode = kReadStatus;
    }

    void write_chip(int c, uint32_t w, uint16_t v, uint64_t now) {
        settle(c, now);
        Chip& ch = st().chip[c];
        // The write state machine ignores commands while it runs (suspend
        // is not modelled).
        if (busy(ch, now)) return;
        const uint8_t cmd = static_cast<uint8_t>(v);
        switch (ch.pending) {
        case kProgramData:
            ch.pending = kNoCycle;
            program_word(c, w, v, now);
            return;
        case kEraseConfirm:
            ch.pending = kNoCycle;
            if (cmd == CMD_CONFIRM)
                erase_block(c, block_of_word(w), now);
            else
                sequence_error(ch);
            return;
        case kLockCommand:
            ch.pending = kNoCycle;
            if (cmd == CMD_LOCK_BLOCK || cmd == CMD_LOCK_DOWN)
                set_lock(c, block_of_word(w));
            else if (cmd == CMD_CONFIRM)
                clear_lock(c, block_of_word(w));
            else
                sequence_error(ch);
            return;
        case kBufferCount:
            // The count is N-1; it must fit the buffer and be written to
            // the block of the command.
            if (uint32_t(v) + 1 > cfg_.buffer_words() || block_of_word(w) != ch.buf_block) {
                sequence_error(ch);
                return;
            }
            ch.buf_count = uint32_t(v) + 1;
            ch.buf_filled = 0;
            ch.op_present = 0;
            ch.pending = kBufferData;
            return;
        case kBufferData: {
            uint32_t words = cfg_.buffer_words();
            if (ch.buf_filled == 0) {
                // The first data word fixes the buffer-aligned window.
                ch.buf_window = w & ~(words - 1);
                for (auto& d : ch.data) d = 0xFFFF;
            }
            if (block_of_word(w) != ch.buf_block || w < ch.buf_window ||
                w >= ch.buf_window + words) {
                sequence_error(ch);
                return;
            }
            ch.data[w - ch.buf_window] &= v;
            ch.op_present |= 1u << (w - ch.buf_window);
            if (++ch.buf_filled == ch.buf_count) ch.pending = kBufferConfirm;
            return;
        }
        case kBufferConfirm:
            ch.pending = kNoCycle;
            if (cmd == CMD_CONFIRM)
                program_buffer(c, now);
            else
                sequence_error(ch);
            return;
        default: break;
        }
        switch (cmd) {
        case CMD_READ_ARRAY: ch.mode = kReadArray; break;
        case CMD_READ_IDENTIFIER: ch.mode = kReadIdentifier; break;
        case CMD_READ_QUERY: ch.mode = kReadQuery; break;
        case CMD_READ_STATUS: ch.mode = kReadStatus; break;
        // The read mode stays as it was.
        case CMD_CLEAR_STATUS: ch.status = 0; break;
        case CMD_BLOCK_ERASE:
            ch.pending = kEraseConfirm;
            ch.mode = kReadStatus;
            break;
        case CMD_PROGRAM:
        case CMD_PROGRAM_ALT:
            ch.pending = kProgramData;
            ch.mode = kReadStatus;
            break;
        case CMD_WRITE_TO_BUFFER:
            ch.pending = kBufferCount;
            ch.buf_block = block_of_word(w);
            ch.mode = kReadStatus;
            break;
        case CMD_LOCK_SETUP:
            ch.pending = kLockCommand;
            ch.mode = kReadStatus;
            break;
        default: break;  // suspend, resume, OTP, configuration: not modelled
        }
    }

    // Starts an operation; `error` the status bit of its kind (4 or 5).
    bool may_start(int c, uint32_t block, uint8_t error) {
        Chip& ch = st().chip[c];
        ch.mode = kReadStatus;
        if (cfg_.voltage_low) {
            ch.status |= SR_VOLTAGE_LOW | error;
            return false;
        }
        if (locked(c, block)) {
            ch.status |= SR_LOCKED | error;
            return false;
        }
        return true;
    }

    void start(int c, uint8_t op, uint32_t block, uint64_t now, uint64_t ns) {
        Chip& ch = st().chip[c];
        ch.op = op;
        ch.op_block = block;
        ch.start_ns = now;
        ch.deadline_ns = now + ns;
        ch.op_result = 0;
        ch.op_applies = 1;
        ch.never_ready = has_fault(NorFaultKind::kNeverReady, c, block);
        if (op == kErasing && has_fault(NorFaultKind::kEraseFails, c, block)) {
            ch.op_result = SR_ERASE_ERROR;
            ch.op_applies = 0;
        }
        if (op == kProgramming && has_fault(NorFaultKind::kProgramFails, c, block)) {
            ch.op_result = SR_PROGRAM_ERROR;
            ch.op_applies = 0;
        }
        if (op == kProgramming && has_fault(NorFaultKind::kProgramDoesNotStick, c, block))
            ch.op_applies = 0;
    }

    void program_word(int c, uint32_t w, uint16_t v, uint64_t now) {
        uint32_t block = block_of_word(w);
        if (!may_start(c, block, SR_PROGRAM_ERROR)) return;
        Chip& ch = st().chip[c];
        ch.op_word = w;
        ch.op_words = 1;
        ch.op_present = 1;
        ch.data[0] = v;
        start(c, kProgramming, block, now, cfg_.word_program_ns());
    }

    void program_buffer(int c, uint64_t now) {
        Chip& ch = st().chip[c];
        if (!may_start(c, ch.buf_block, SR_PROGRAM_ERROR)) return;
        ch.op_word = ch.buf_window;
        ch.op_words = cfg_.buffer_words();
        start(c, kProgramming, ch.buf_block, now, cfg_.buffer_program_ns(ch.buf_filled));
    }

    void erase_block(int c, uint32_t block, uint64_t now) {
        if (!may_start(c, block, SR_ERASE_ERROR)) return;
        start(c, kErasing, block, now, cfg_.erase_ns(block));
    }

    void set_lock(int c, uint32_t block) {
        Chip& ch = st().chip[c];
        ch.mode = kReadStatus;
        // Only the J3's non-volatile lock bits need the programming voltage.
        if (cfg_.voltage_low && cfg_.family.non_volatile_locks) {
            ch.status |= SR_VOLTAGE_LOW | SR_PROGRAM_ERROR;
            return;
        }
        locks_[block] |= static_cast<uint8_t>(1 << c);
    }

    void clear_lock(int c, uint32_t block) {
        Chip& ch = st().chip[c];
        ch.mode = kReadStatus;
        if (cfg_.voltage_low && cfg_.family.non_volatile_locks) {
            ch.status |= SR_VOLTAGE_LOW | SR_ERASE_ERROR;
            return;
        }
        // J3 "Clear Block Lock-Bits" clears every block's bit at once; the
        // K3 and P30 unlock the addressed block. A lock-stuck block keeps
        // reading locked either way.
        uint8_t keep = static_cast<uint8_t>(~(1 << c));
        if (cfg_.family.unlock_clears_all)
            for (uint32_t b = 0; b < cfg_.block_count(); ++b) locks_[b] &= keep;
        else
            locks_[block] &= keep;
    }

    void finish(int c) {
        Chip& ch = st().chip[c];
        if (ch.op_applies) {
            if (ch.op == kErasing) {
                uint32_t first = cfg_.block_start(ch.op_block) / 4;
                uint32_t n = cfg_.block_size(ch.op_block) / 4;
                for (uint32_t w = first; w < first + n; ++w) set_cell(c, w, 0xFFFF);
            } else {
                for (uint32_t i = 0; i < ch.op_words; ++i)
                    if (ch.op_present >> i & 1)
                        set_cell(c, ch.op_word + i, cell(c, ch.op_word + i) & ch.data[i]);
            }
        }
        ch.status |= ch.op_result;
        ch.op = kIdle;
    }

    // The contents a power cut leaves behind, `now` before the deadline.
    void leave_half_done(int c, uint64_t now) {
        Chip& ch = st().chip[c];
        uint64_t span = ch.deadline_ns - ch.start_ns;
        // Progress in 1/65536ths, kept away from the ends so that a cut always
        // shows both kinds of words.
        uint32_t done = static_cast<uint32_t>((now - ch.start_ns) * 65536 / (span ? span : 1));
        done = std::clamp<uint32_t>(done, 2048, 65536 - 2048);
        uint64_t seed = ch.start_ns ^ (uint64_t(c) << 63);
        if (ch.op == kErasing) {
            // The erase algorithm programs the block to zeros, then erases in
            // pulses: cells reach one at different times.
            uint32_t first = cfg_.block_start(ch.op_block) / 4;
            uint32_t n = cfg_.block_size(ch.op_block) / 4;
            for (uint32_t w = first; w < first + n; ++w) {
                uint32_t h = mix32(seed + w);
                uint32_t r = h & 0xFFFF;
                if (r < done)
                    set_cell(c, w, 0xFFFF);
                else if (r < done + (65536 - done) / 2)
                    set_cell(c, w, 0x0000);
                else
                    set_cell(c, w, static_cast<uint16_t>(cell(c, w) | (h >> 16)));
            }
        } else {
            // The words are programmed in order: those before the cut point
            // are done, the one at it has some of its bits cleared.
            uint32_t present = 0;
            for (uint32_t i = 0; i < ch.op_words; ++i) present += ch.op_present >> i & 1;
            uint32_t cut = static_cast<uint32_t>(uint64_t(present) * done / 65536);
            uint32_t k = 0;
            for (uint32_t i = 0; i < ch.op_words; ++i) {
                if (!(ch.op_present >> i & 1)) continue;
                uint32_t w = ch.op_word + i;
                uint16_t old = cell(c, w);
                if (k < cut) {
                    set_cell(c, w, old & ch.data[i]);
                } else if (k == cut) {
                    uint16_t clearing = old & static_cast<uint16_t>(~ch.data[i]);
                    uint16_t some = clearing & static_cast<uint16_t>(mix32(seed + w));
                    set_cell(c, w, old & static_cast<uint16_t>(~some));
                }
                ++k;
            }
        }
    }

    // -- query table -------------------------------------------------------

    // The CFI query table of one chip in x16 mode, one byte per word (CFI
    // publication 100; J3 datasheet "CFI Query Identification String" ..
    // "Primary Vendor-Specific Extended Query").
    void build_query_table() {
        const NorFamily& f = cfg_.family;
        bool j3 = f.write_buffer_bytes <= 32 && f.parameter_blocks == 0 && f.variant != 2 &&
                  f.variant != 3;
        query_.assign(0x50, 0);
        auto& q = query_;
        q[0x10] = 'Q';
        q[0x11] = 'R';
        q[0x12] = 'Y';
        q[0x13] = 0x01;
        q[0x14] = 0x00;  // primary command set: Intel/Sharp extended
        q[0x17] = 0x00;
        q[0x18] = 0x00;  // no alternate command set
        // Supply voltages: Vcc 2.7-3.6 V; the P30's core 1.7-2.0 V with a
        // 9 V Vpp for factory programming; the J3 and K3 need no Vpp.
        q[0x1B] = f.variant == 3 ? 0x17 : 0x27;
        q[0x1C] = f.variant == 3 ? 0x20 : 0x36;
        q[0x1D] = f.variant == 3 ? 0x85 : 0x00;
        q[0x1E] = f.variant == 3 ? 0x95 : 0x00;
        // Typical times as 2^n (us, us, ms), maxima 2^n times those.
        q[0x1F] = static_cast<uint16_t>(log2_ceil(cfg_.timing.word_program_us));
        q[0x20] = static_cast<uint16_t>(log2_ceil(cfg_.timing.buffer_program_us));
        q[0x21] = static_cast<uint16_t>(log2_ceil(cfg_.timing.block_erase_ms));
        q[0x22] = 0x00;  // no chip erase
        q[0x23] = 0x02;
        q[0x24] = 0x02;
        q[0x25] = 0x02;
        q[0x26] = 0x00;
        q[0x27] = f.size_exponent;   // device size 2^n bytes
        q[0x28] = j3 ? 0x02 : 0x01;  // x8/x16 asynchronous, or x16
        q[0x29] = 0x00;
        q[0x2A] = static_cast<uint16_t>(log2_ceil(f.write_buffer_bytes));
        q[0x2B] = 0x00;
        uint32_t main_blocks = cfg_.block_count() - f.parameter_blocks;
        unsigned regions = 0;
        auto region = [&](uint32_t count, uint32_t bytes) {
            unsigned at = 0x2D + 4 * regions++;
            q[at] = static_cast<uint16_t>((count - 1) & 0xFF);
            q[at + 1] = static_cast<uint16_t>((count - 1) >> 8);
            q[at + 2] = static_cast<uint16_t>((bytes / 256) & 0xFF);
            q[at + 3] = static_cast<uint16_t>((bytes / 256) >> 8);
        };
        if (f.parameter_blocks) region(f.parameter_blocks, kNorParameterBlock / 2);
        region(main_blocks, kNorMainBlock / 2);
        q[0x2C] = static_cast<uint16_t>(regions);
        unsigned p = 0x2D + 4 * regions;  // primary extended query
        q[0x15] = static_cast<uint16_t>(p);
        q[0x16] = 0x00;
        q[p] = 'P';
        q[p + 1] = 'R';
        q[p + 2] = 'I';
        q[p + 3] = '1';
        q[p + 4] = j3 ? '1' : '3';
        // Optional features (p+5..p+8): none advertised, as suspend is not
        // modelled; suspend functions (p+9): none; block status register
        // (p+10..p+11): bit 0 lock status.
        q[p + 10] = 0x01;
        q[p + 12] = 0x33;  // Vcc optimum 3.3 V
        q[p + 13] = 0x00;
    }

    NorConfig cfg_;
    std::vector<uint16_t> query_;
    uint8_t* image_ = nullptr;
    uint8_t* locks_file_ = nullptr;
    uint8_t* locks_ = nullptr;
};

}  // namespace

std::unique_ptr<Device> make_nor_pair(const DeviceSpec& desc) {
    return std::make_unique<NorPair>(desc);
}

std::vector<std::string> nor_chip_states() {
    Hardware& hw = Hardware::get();
    auto* nor = static_cast<NorPair*>(hw.find("nor-pair"));
    if (!nor) return {};
    hw.lock();
    std::vector<std::string> out = {nor->chip_state(0), nor->chip_state(1)};
    hw.unlock();
    return out;
}

std::vector<uint8_t> nor_lock_state() {
    Hardware& hw = Hardware::get();
    // The model name names the class.
    auto* nor = static_cast<NorPair*>(hw.find("nor-pair"));
    if (!nor) return {};
    hw.lock();
    std::vector<uint8_t> out = nor->lock_state();
    hw.unlock();
    return out;
}

// ---------------------------------------------------------------------------
// The image file
// ---------------------------------------------------------------------------

static_assert(kNorLockFileBytes == kMaxBlocks, "one lock byte per block a pair can have");

namespace {

// Writes `size` bytes of `fill` as the whole of `file`.
std::string lay_out_file(const std::filesystem::path& file, uintmax_t size, char fill) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot create " + file.string();
    std::vector<char> block(1 << 20, fill);
    for (uintmax_t at = 0; at < size;) {
        size_t n = static_cast<size_t>(std::min<uintmax_t>(block.size(), size - at));
        out.write(block.data(), static_cast<std::streamsize>(n));
        at += n;
    }
    out.flush();
    if (!out) return "cannot write " + file.string();
    return "";
}

std::string check_file(const std::filesystem::path& file, uintmax_t size, const char* what) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string need = std::to_string(size) + " bytes (" + hex(size, 0) + ")";
    fs::file_status st = fs::status(file, ec);
    if (!fs::exists(st)) return file.string() + " is missing: " + what + " need " + need + " there";
    if (!fs::is_regular_file(st))
        return file.string() + " is not a file: " + what + " need " + need + " there";
    uintmax_t have = fs::file_size(file, ec);
    if (ec) return "cannot read the size of " + file.string() + ": " + ec.message();
    if (have != size)
        return file.string() + " holds " + std::to_string(have) + " bytes: " + what + " need " +
               need;
    return "";
}

}  // namespace

std::string nor_lay_out_image(const std::filesystem::path& module_dir, const NorConfig& nor) {
    os::host::Lock guard(module_dir / "module.lock");
    // Erased flash reads all ones; new chips come with every block unlocked.
    std::string err = lay_out_file(module_dir / kNorImageFile, nor.size(), static_cast<char>(0xFF));
    if (err.empty() && nor.family.non_volatile_locks)
        err = lay_out_file(module_dir / kNorLocksFile, kNorLockFileBytes, 0);
    return err;
}

std::string nor_check_image(const std::filesystem::path& module_dir, const NorConfig& nor) {
    std::string err = check_file(module_dir / kNorImageFile, nor.size(), "the module's NOR chips");
    if (err.empty() && nor.family.non_volatile_locks)
        err = check_file(module_dir / kNorLocksFile, kNorLockFileBytes, "the chips' lock bits");
    return err;
}

}  // namespace sim::devices
