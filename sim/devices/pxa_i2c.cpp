// The processor's I2C bus interface unit (Intel PXA27x Processor Family
// Developer's Manual, chapter "I2C Bus Interface Unit"; the PXA3xx unit has
// the same registers), at 0x40301680, as a bus master:
//
//   0x00 IBMR  bus monitor (read only): bit 0 SDA, bit 1 SCL
//   0x08 IDBR  data buffer: the byte to send, or the byte received
//   0x10 ICR   control: START, STOP, ACKNAK, TB, MA, SCLE, IUE, ..., UR, FM
//   0x18 ISR   status: RWM, ACKNAK, UB, IBB, ..., ALD, ITE, IRF, ..., BED;
//              SSD..BED (bits 4..10) are cleared by writing ones
//   0x20 ISAR  the unit's own slave address (7 bits)
//
// Master transfers, as the manual's "Master Operations" lay them out: the
// program puts a byte in IDBR and sets TB in ICR (with START to send a START
// or repeated START and the byte as address, with STOP to send a STOP after
// the byte). The byte then takes its bus time on the virtual clock (9 SCL
// clocks: 90 us at 100 kHz, 22.5 us with FM at 400 kHz); once that time has
// passed, the unit clears TB and sets ITE (a byte sent) or IRF (a byte
// received, now in IDBR). Status reads before then show the bit clear. The
// unit knows the chips on its bus only by address (i2c_target.h): the
// address byte goes to the target attached at its 7-bit address, the bytes
// after it to the target that acknowledged it, until a STOP or a repeated
// START. In master transmit, a byte nobody acknowledges (no target at the
// address, or one that does not answer) sets ACKNAK and BED with ITE. In
// master receive (the address byte had R/W = 1) each TB receives one byte
// and sends ACKNAK as the acknowledge; a byte from nobody reads 0xFF (the
// bus's pull-ups). UR holds the unit in reset (status cleared, any transfer
// dropped, the bus let go); without IUE the unit does nothing. MA sends a
// STOP without a byte.
//
// The unit works only while its clock runs (clock manager: PXA27x CKEN bit
// 14, PXA3xx D0CKEN_B bit 4) and its two lines reach the bus (pin function
// 1 of pins 117/118 on the PXA27x, in GAFR3_U; of pins 32/33 on the PXA3xx,
// in their MFPRs at 0x414/0x418). Otherwise a byte transfer starts but never
// ends: the awaited status bit never comes. A stuck bus (a target holding a
// line low, such as the clock chip with its fault "stuck") does the same.
// Parameter "pins" says whether the pin functions are looked
// at: "auto" (default) on the PXA27x and the PXA320, not on the PXA300 and
// PXA310, where the boot loader hands pads 32/33 to the unit (the module
// programs' helpers set pin functions there in the PXA27x layout, which
// these processors do not have); "required" on every processor; "preset"
// never. A module without a clock-manager or GPIO/MFP model has its clock
// running and its pins set. The pins are sampled at each START.
//
// A program that polls the status in a loop without sleeping would spend
// 900 bus accesses on a byte; after two status reads in a row that show no
// change, the virtual clock moves on to the end of the byte on the bus, or
// by 1 ms per further read when no byte will end (a stuck bus, no clock, a
// unit in reset or idle), so a time-out taken from GetTickCount still ends.
// Only back-to-back reads (at most kTightPollNs apart) count: a program that
// sleeps between polls spends its time itself, and a counted time-out of n
// polls 1 ms apart then takes n ms, not twice that.
//
// Not modelled: interrupts (the enable bits are storage), slave mode (ISAR
// is storage; the unit never answers another master), general call,
// arbitration loss (the unit is the bus's only master), clock stretching by
// a target, the bus monitor's levels during a transfer (IBMR reads both
// lines high, both low while the bus is stuck).
#include "pxa_i2c.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "../core/module.h"
#include "../core/vclock.h"
#include "clock_manager.h"
#include "hardware.h"

namespace sim::devices {

namespace {

constexpr uint32_t IBMR = 0x00;
constexpr uint32_t IDBR = 0x08;
constexpr uint32_t ICR = 0x10;
constexpr uint32_t ISR = 0x18;
constexpr uint32_t ISAR = 0x20;

constexpr uint32_t kIsrWriteOneClear = 0x7F0;  // SSD, ALD, ITE, IRF, GCAD, SAD, BED
constexpr unsigned kQuietReads = 1;            // reads like the one before
// Status reads at most this far apart are one polling loop (a few bus
// accesses between them); a Sleep between two reads puts far more.
constexpr uint64_t kTightPollNs = 10000;

// The pin function registers of the I2C lines.
constexpr uint32_t kGafr3U = 0x070;  // PXA27x GAFR3_U: pins 112..127
constexpr uint32_t kMfpr32 = 0x414;  // PXA3xx MFPR of pad 32 (PXA320 and PXA300 alike)
constexpr uint32_t kMfpr33 = 0x418;

// ---------------------------------------------------------------------------
// Bus log
// ---------------------------------------------------------------------------

std::mutex log_lock;
bool logging = false;
std::vector<I2cEvent> log_entries;

void note(I2cEvent::Kind kind, uint8_t byte = 0, bool ack = false) {
    std::lock_guard<std::mutex> guard(log_lock);
    if (logging) log_entries.push_back(I2cEvent{kind, byte, ack});
}

struct State {
    uint32_t icr;
    uint32_t isr;  // the latched status bits (ITE, IRF, BED, ACKNAK)
    uint32_t idbr;
    uint32_t isar;
    uint64_t deadline_ns;   // end of the byte on the bus
    uint32_t done_bits;     // status the byte sets when it ends
    uint32_t done_data;     // IDBR after a byte received
    uint32_t last_isr;      // the last status read, to see a polling loop
    uint32_t quiet_reads;   // back-to-back status reads that showed no change
    uint64_t last_read_ns;  // when the status was last read
    uint8_t pending;        // a byte is on the bus
    uint8_t stalled;        // ... and it will never end
    uint8_t owner;          // the unit holds the bus: between START and STOP
    uint8_t receive;        // master receive (RWM)
    uint8_t received;       // the pending byte is one received
    uint8_t lines_ok;       // the pins carried the I2C function at START
    uint8_t current;        // 1 + index of the target addressed; 0: none
    uint8_t pad;
};
// The targets' states follow the unit's, each at a multiple of this.
constexpr size_t kTargetAlign = 16;
constexpr size_t align_up(size_t v) { return (v + kTargetAlign - 1) & ~(kTargetAlign - 1); }

enum class PinRule { automatic, required, preset };

class PxaI2c final : public StatefulDevice<State> {
public:
    explicit PxaI2c(const DeviceSpec& desc)
        : StatefulDevice(desc), targets_(build_i2c_targets(desc)) {
        std::string pins = desc.text("pins", "auto");
        if (pins == "auto")
            rule_ = PinRule::automatic;
        else if (pins == "required")
            rule_ = PinRule::required;
        else if (pins == "preset")
            rule_ = PinRule::preset;
        else
            desc.fail("pins", "must be \"auto\", \"required\" or \"preset\"");
    }

    uint32_t size() const override { return 0x24; }

    size_t state_size() const override {
        size_t size = align_up(sizeof(State));
        for (auto& t : targets_) size += align_up(std::max<size_t>(t->state_size(), 1));
        return size;
    }

    void attach_state(void* state) override {
        StatefulDevice::attach_state(state);
        auto* bytes = static_cast<unsigned char*>(state) + align_up(sizeof(State));
        for (auto& t : targets_) {
            t->attach_state(bytes);
            bytes += align_up(std::max<size_t>(t->state_size(), 1));
        }
    }

    std::string layout() const override {
        std::string out;
        char buf[16];
        for (auto& t : targets_) {
            std::snprintf(buf, sizeof buf, "@%02X;", t->address());
            out += t->model() + buf;
        }
        return out;
    }

    void reset() override {
        st() = State{};
        // The chips on the bus come up with the module's power.
        for (auto& t : targets_) t->reset();
    }

    uint32_t read32(uint32_t offset) override {
        if (offset != ISR) st().quiet_reads = 0;
        switch (offset) {
        case IBMR: return stuck() ? 0 : 3;
        case IDBR: settle(); return st().idbr;
        case ICR: settle(); return st().icr;
        case ISR: return read_status();
        case ISAR: return st().isar;
        default: return 0;
        }
    }

    void write32(uint32_t offset, uint32_t value) override {
        st().quiet_reads = 0;
        switch (offset) {
        case IDBR:
            settle();
            st().idbr = value & 0xFF;
            break;
        case ICR:
            settle();
            write_control(value & 0xFFFF);
            break;
        case ISR:
            settle();
            st().isr &= ~(value & kIsrWriteOneClear);
            break;
        case ISAR: st().isar = value & 0x7F; break;
        default: break;  // IBMR is read only
        }
    }

    // The first target of a model, or null.
    I2cTarget* target(const std::string& model) {
        for (auto& t : targets_)
            if (t->model() == model) return t.get();
        return nullptr;
    }

private:
    // A target holds a line low.
    bool stuck() const {
        for (auto& t : targets_)
            if (t->holds_bus()) return true;
        return false;
    }

    // 1 + the index of the target at a 7-bit address; 0: nobody is there.
    uint8_t target_at(uint8_t address) const {
        for (size_t i = 0; i < targets_.size(); ++i)
            if (targets_[i]->address() == address) return static_cast<uint8_t>(i + 1);
        return 0;
    }

    // The addressed target's part of the transfer ends.
    void end_target(uint64_t now) {
        State& s = st();
        if (s.current) targets_[s.current - 1]->stop(now);
        s.current = 0;
    }

    // --- Clock and pins --------------------------------------------------------

    void find_neighbours() {
        if (looked_) return;
        looked_ = true;
        Hardware* hw = Hardware::built();
        if (!hw) return;
        for (auto& d : hw->devices()) {
            if (ClockManager* cm = d->clock_manager()) {
                clock_ = cm;
                clock_bit_ = d->model() == "pxa27x-clock" ? 14 : 36;
            }
            if (d->model() == "pxa27x-gpio" || d->model() == "pxa3xx-mfp") pins_ = d.get();
        }
        product_ = module_attached() ? (module().profile().cpu_main_id() >> 4) & 0x3F : 17;
    }

    bool clock_running() {
        find_neighbours();
        return !clock_ || clock_->clock_enabled(clock_bit_);
    }

    bool pins_set() {
        find_neighbours();
        bool check = rule_ == PinRule::required ||
                     (rule_ == PinRule::automatic && (product_ == 17 || product_ == 2));
        if (!check || !pins_) return true;
        if (pins_->model() == "pxa27x-gpio") {
            // Pin 117 in bits 11..10 of GAFR3_U, pin 118 in bits 13..12.
            uint32_t gafr = pins_->read32(kGafr3U);
            return ((gafr >> 10) & 3) == 1 && ((gafr >> 12) & 3) == 1;
        }
        return (pins_->read32(kMfpr32) & 7) == 1 && (pins_->read32(kMfpr33) & 7) == 1;
    }

    bool will_end() { return !st().stalled && clock_running() && !stuck(); }

    // --- Transfers -------------------------------------------------------------

    // Ends the byte on the bus if its time has come.
    void settle() {
        State& s = st();
        if (!s.pending || os::vclock_now_ns() < s.deadline_ns || !will_end()) return;
        s.pending = 0;
        s.isr = (s.isr & ~ISR_ACKNAK) | s.done_bits;
        if (s.received) s.idbr = s.done_data;
        s.icr &= ~ICR_TB;
    }

    uint32_t status() const {
        const State& s = st();
        uint32_t v = s.isr;
        if (s.owner || s.pending) v |= ISR_UB;
        if (s.owner && s.receive) v |= ISR_RWM;
        if (stuck()) v |= ISR_IBB;
        return v;
    }

    uint32_t read_status() {
        State& s = st();
        settle();
        uint32_t v = status();
        uint64_t now = os::vclock_now_ns();
        bool tight = now - s.last_read_ns <= kTightPollNs;
        s.last_read_ns = now;
        if (v == s.last_isr && tight) {
            if (++s.quiet_reads >= kQuietReads) {
                // A polling loop: let the byte's time pass at once, or let
                // time pass for a bit that will never come.
                if (s.pending && will_end()) {
                    if (s.deadline_ns > now) os::vclock_advance_ns(s.deadline_ns - now);
                    settle();
                    v = status();
                    s.quiet_reads = 0;
                } else {
                    os::vclock_advance_ms(1);
                }
                // The skipped time is the loop's own: the next read of the
                // loop follows this one with no gap.
                s.last_read_ns = os::vclock_now_ns();
            }
        } else {
            s.quiet_reads = 0;
        }
        s.last_isr = v;
        return v;
    }

    // Lets the bus go: the target addressed sees a STOP (or the transfer
    // just ends, on a reset).
    void release_bus(bool send_stop) {
        State& s = st();
        if (s.owner && send_stop) note(I2cEvent::stop);
        end_target(os::vclock_now_ns());
        s.owner = 0;
        s.receive = 0;
    }

    void write_control(uint32_t v) {
        State& s = st();
        if (v & ICR_UR) {
            // Held in reset: status cleared, the transfer and the bus dropped.
            release_bus(false);
            s.icr = v;
            s.isr = 0;
            s.idbr = 0;
            s.pending = 0;
            s.stalled = 0;
            return;
        }
        if (!(v & ICR_IUE)) {
            release_bus(false);
            s.pending = 0;
            s.stalled = 0;
            s.icr = v & ~ICR_TB;
            return;
        }
        if (v & ICR_MA) {
            if (!s.pending) release_bus(true);
            s.icr = v & ~(ICR_MA | (s.pending ? 0 : ICR_TB));
            return;
        }
        // TB stays set while a byte is on the bus; a new TB waits for none.
        s.icr = v | (s.pending ? ICR_TB : 0);
        if ((v & ICR_TB) && !s.pending) begin_byte(v);
    }

    void begin_byte(uint32_t v) {
        State& s = st();
        uint64_t now = os::vclock_now_ns();
        s.pending = 1;
        s.deadline_ns = now + ((v & ICR_FM) ? kI2cFastByteNs : kI2cByteNs);
        s.received = 0;
        s.done_bits = 0;
        if ((v & ICR_START) || !s.owner) s.lines_ok = pins_set();
        if (!s.lines_ok || !clock_running() || stuck()) {
            // Nothing reaches the bus, and the byte never ends.
            s.stalled = 1;
            return;
        }
        s.stalled = 0;
        uint8_t byte = static_cast<uint8_t>(s.idbr);
        if (v & ICR_START) {
            note(s.owner ? I2cEvent::restart : I2cEvent::start);
            s.owner = 1;
            s.receive = byte & 1;
            uint8_t at = target_at(static_cast<uint8_t>(byte >> 1));
            bool ack = at && targets_[at - 1]->start(
                                 s.receive ? I2cDirection::read : I2cDirection::write, now);
            // A repeated START to another address, or one the target does not
            // acknowledge, ends the transfer for the target addressed before.
            if (s.current && (!ack || s.current != at)) end_target(now);
            s.current = ack ? at : 0;
            note(I2cEvent::address, byte, ack);
            s.done_bits = ISR_ITE | (ack ? 0 : ISR_ACKNAK | ISR_BED);
        } else if (s.owner && s.receive) {
            bool master_ack = !(v & ICR_ACKNAK);
            uint8_t got = s.current ? targets_[s.current - 1]->read(now) : 0xFF;
            note(I2cEvent::read, got, master_ack);
            s.received = 1;
            s.done_data = got;
            s.done_bits = ISR_IRF | (master_ack ? 0 : ISR_ACKNAK);
        } else {
            // Master transmit; a byte without START on an idle bus reaches
            // no target, and nobody acknowledges it.
            bool ack = s.current && targets_[s.current - 1]->write(byte, now);
            note(I2cEvent::write, byte, ack);
            s.done_bits = ISR_ITE | (ack ? 0 : ISR_ACKNAK | ISR_BED);
        }
        if (v & ICR_STOP) release_bus(true);
    }

    std::vector<std::unique_ptr<I2cTarget>> targets_;  // the chips on the bus
    PinRule rule_ = PinRule::automatic;
    // The neighbours in this process's view of the hardware, found on first use.
    bool looked_ = false;
    ClockManager* clock_ = nullptr;
    unsigned clock_bit_ = 14;
    Device* pins_ = nullptr;
    unsigned product_ = 17;
};

}  // namespace

std::unique_ptr<Device> make_pxa_i2c(const DeviceSpec& desc) {
    return std::make_unique<PxaI2c>(desc);
}

std::string describe(const I2cEvent& e) {
    char buf[24];
    const char* ack = e.ack ? "ack" : "nak";
    switch (e.kind) {
    case I2cEvent::start: return "S";
    case I2cEvent::restart: return "Sr";
    case I2cEvent::stop: return "P";
    case I2cEvent::address: std::snprintf(buf, sizeof buf, "A %02X %s", e.byte, ack); break;
    case I2cEvent::write: std::snprintf(buf, sizeof buf, "W %02X %s", e.byte, ack); break;
    case I2cEvent::read: std::snprintf(buf, sizeof buf, "R %02X %s", e.byte, ack); break;
    }
    return buf;
}

void i2c_log_start() {
    std::lock_guard<std::mutex> guard(log_lock);
    log_entries.clear();
    logging = true;
}

std::vector<I2cEvent> i2c_log_take() {
    std::lock_guard<std::mutex> guard(log_lock);
    logging = false;
    std::vector<I2cEvent> out;
    out.swap(log_entries);
    return out;
}

// ---------------------------------------------------------------------------
// The attached module's targets
// ---------------------------------------------------------------------------

void i2c_use_target(const std::string& model,
                    const std::function<void(I2cTarget& target, uint64_t now_ns)>& use) {
    Hardware& hw = Hardware::get();
    // find() looks up by model name, and only make_pxa_i2c makes a "pxa-i2c".
    auto* unit = static_cast<PxaI2c*>(hw.find("pxa-i2c"));
    if (!unit)
        throw std::runtime_error(
            "the module has no I2C unit: its profile attaches no pxa-i2c device");
    I2cTarget* target = unit->target(model);
    if (!target)
        throw std::runtime_error("the module's I2C unit has no " + model +
                                 " on its bus: its pxa-i2c device attaches no such target");
    hw.lock();
    struct Unlock {
        Hardware& hw;
        ~Unlock() { hw.unlock(); }
    } unlock{hw};
    use(*target, os::vclock_now_ns());
}

}  // namespace sim::devices
