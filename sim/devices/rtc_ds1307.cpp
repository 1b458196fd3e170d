// The real-time clock chip on the module's I2C bus (a DS1307-style part,
// Maxim DS1307 datasheet "64 x 8, Serial, I2C Real-Time Clock"), a target of
// the I2C unit (i2c_target.h), at 7-bit address 0x68 on the module's board.
//
// Registers, as the module's clock uses them (BCD, tens in the upper bits):
//
//   0x00 seconds        bits 6..0; bit 7 is storage here (see below)
//   0x01 minutes        bits 6..0; bit 7 = oscillator-fail / time-not-valid
//                       flag, set at the chip's first power-up
//   0x02 hours          bits 5..0, 24-hour day
//   0x03 day of week    bits 2..0, 1..7, advanced at midnight
//   0x04 day of month   bits 5..0
//   0x05 month          bits 4..0
//   0x06 year           bits 7..0, 00..99 (every fourth year a leap year)
//   0x07 control        storage
//   0x08-0x3F           battery-backed RAM (56 bytes)
//
// Bus protocol (datasheet "Data Write - Slave Receiver Mode", "Data Read -
// Slave Transmitter Mode"): the first byte of a write transfer sets the
// register pointer, each further byte is stored at the pointer, which then
// advances; a read transfer returns the register at the pointer and advances
// it. The pointer wraps from 0x3F to 0x00. A read transfer sees the time as
// it was at its START (the chip copies the counters into a user buffer on
// every START; the unit tells it of the STARTs addressed to it, which are
// the ones before a read), so a read across a seconds tick stays
// consistent. A byte written is stored on its acknowledge; writing the
// seconds register restarts the one-second divider chain.
//
// Time: the counters run on the module's virtual clock. The chip keeps its
// registers as of an anchor time and advances them by the whole seconds
// since; a write re-anchors. Its battery keeps the contents while the module
// is off: they are saved in the module directory (rtc.toml; rtc-0xNN.toml
// for a chip attached at another address NN) at the end of every transfer
// that addressed the chip and whenever the tool changes them, and loaded at
// the module's power-on, as the time at virtual time 0 (the
// module's clock starts again with its power; the first process to touch
// the hardware may do so later). A power-off through the module tool
// (tessaro boot, halt) saves the chip as of the module's clock then, so the
// time up to the power-off counts. Deliberate simplification: the time the
// module is off is not counted (the simulation has no clock that runs then).
//
// Not modelled: the clock-halt bit (bit 7 of register 0 is plain storage:
// the oscillator always runs), the 12-hour mode (bit 6 of register 2 is
// storage; hours always count 0..23), the square-wave output of the control
// register, the datasheet's 2100 non-leap year. Registers holding a value
// the counters cannot hold (a digit above 9, month 0 or 13, hour 24, ...)
// stop counting until written with a valid time: the datasheet leaves the
// chip's behaviour then undefined.
#include "rtc_ds1307.h"

#include <toml++/toml.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "../core/module.h"
#include "pxa_i2c.h"

namespace sim::devices {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint8_t kFlag = 0x80;  // register 1 bit 7

// First power-up: 00:00:00, day 1, 1 January of year 00, flag set.
constexpr uint8_t kPowerUp[kRtcTimeRegisters] = {0x00, kFlag, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00};

// The chip's run-time state, in the module's shared hardware state.
struct RtcState {
    uint8_t regs[kRtcRegisters];        // registers as of anchor_ns (0..7 then RAM)
    uint8_t buffer[kRtcTimeRegisters];  // the user buffer a read transfer sees
    uint64_t anchor_ns;                 // virtual time at which regs[0..7] held the time
    uint8_t pointer;                    // register pointer
    uint8_t fault;                      // RtcFault
    uint8_t addressed;                  // 1 while a transfer addressed to the chip runs
    uint8_t reading;                    // 1: the transfer reads (address byte 0xD1)
    uint8_t pointer_set;                // 1 once a write transfer set the pointer
    uint8_t used;                       // 1: a transfer since the last STOP addressed the chip
    uint8_t pad[2];
};

bool bcd(uint8_t v, unsigned& out) {
    if ((v & 0xF) > 9 || (v >> 4) > 9) return false;
    out = (v >> 4) * 10 + (v & 0xF);
    return true;
}

uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

unsigned month_days(unsigned yy, unsigned month) {
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && yy % 4 == 0 ? 29 : days[month - 1];
}

constexpr uint64_t kCenturyDays = 100 * 365 + 25;

// Days from 1 January of year 00 to the date.
uint64_t day_number(unsigned yy, unsigned month, unsigned day) {
    uint64_t n = yy * 365ull + (yy + 3) / 4;
    for (unsigned m = 1; m < month; ++m) n += month_days(yy, m);
    return n + day - 1;
}

void date_of(uint64_t n, unsigned& yy, unsigned& month, unsigned& day) {
    n %= kCenturyDays;
    yy = 0;
    for (;;) {
        unsigned len = yy % 4 == 0 ? 366 : 365;
        if (n < len) break;
        n -= len;
        ++yy;
    }
    month = 1;
    while (n >= month_days(yy, month)) n -= month_days(yy, month++);
    day = static_cast<unsigned>(n) + 1;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        out += (i ? " " : "") + std::string(buf);
    }
    return out;
}

bool parse_bytes(const std::string& text, uint8_t* out, size_t n) {
    std::istringstream in(text);
    size_t i = 0;
    for (std::string word; in >> word;) {
        if (i == n || word.size() > 2) return false;
        unsigned v = 0;
        for (char c : word) {
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        out[i++] = static_cast<uint8_t>(v);
    }
    return i == n;
}

// Re-anchors at the last whole second: regs[0..7] become the time then, and
// the divider chain keeps its phase.
void settle(RtcState& s, uint64_t now_ns) {
    if (now_ns <= s.anchor_ns) return;
    uint64_t seconds = (now_ns - s.anchor_ns) / kNsPerSecond;
    if (seconds == 0) return;
    std::array<uint8_t, kRtcTimeRegisters> r;
    for (unsigned i = 0; i < kRtcTimeRegisters; ++i) r[i] = s.regs[i];
    r = rtc_advance(r, seconds);
    for (unsigned i = 0; i < kRtcTimeRegisters; ++i) s.regs[i] = r[i];
    s.anchor_ns += seconds * kNsPerSecond;
}

}  // namespace

const char* rtc_fault_name(RtcFault f) {
    switch (f) {
    case RtcFault::absent: return "absent";
    case RtcFault::stuck: return "stuck";
    default: return "none";
    }
}

bool rtc_fault_parse(const std::string& word, RtcFault& f) {
    if (word == "none")
        f = RtcFault::none;
    else if (word == "absent")
        f = RtcFault::absent;
    else if (word == "stuck")
        f = RtcFault::stuck;
    else
        return false;
    return true;
}

std::array<uint8_t, kRtcTimeRegisters> rtc_advance(const std::array<uint8_t, kRtcTimeRegisters>& r,
                                                   uint64_t seconds) {
    unsigned sec, min, hour, day, month, yy;
    if (seconds == 0 || !bcd(r[0] & 0x7F, sec) || !bcd(r[1] & 0x7F, min) ||
        !bcd(r[2] & 0x3F, hour) || !bcd(r[4] & 0x3F, day) || !bcd(r[5] & 0x1F, month) ||
        !bcd(r[6], yy))
        return r;
    if (sec > 59 || min > 59 || hour > 23 || month < 1 || month > 12 || day < 1 ||
        day > month_days(yy, month))
        return r;
    uint64_t days = day_number(yy, month, day);
    uint64_t in_day = hour * 3600ull + min * 60ull + sec + seconds;
    uint64_t new_days = days + in_day / 86400;
    in_day %= 86400;
    std::array<uint8_t, kRtcTimeRegisters> out = r;
    date_of(new_days, yy, month, day);
    out[0] = static_cast<uint8_t>((r[0] & 0x80) | to_bcd(static_cast<unsigned>(in_day % 60)));
    out[1] = static_cast<uint8_t>((r[1] & 0x80) | to_bcd(static_cast<unsigned>(in_day / 60 % 60)));
    out[2] = static_cast<uint8_t>((r[2] & 0xC0) | to_bcd(static_cast<unsigned>(in_day / 3600)));
    unsigned dow = r[3] & 7;
    if (dow >= 1)  // a day of week of 0 is no day: it does not count
        out[3] = static_cast<uint8_t>((r[3] & 0xF8) | ((dow - 1 + (new_days - days)) % 7 + 1));
    out[4] = static_cast<uint8_t>((r[4] & 0xC0) | to_bcd(day));
    out[5] = static_cast<uint8_t>((r[5] & 0xE0) | to_bcd(month));
    out[6] = to_bcd(yy);
    return out;
}

// ---------------------------------------------------------------------------
// The chip
// ---------------------------------------------------------------------------

namespace {

class Ds1307 final : public StatefulI2cTarget<RtcState> {
public:
    explicit Ds1307(const I2cTargetSpec& spec) : StatefulI2cTarget(spec) {
        spec.only({});
        char name[32];
        if (spec.address() == kRtcAddress)
            std::snprintf(name, sizeof name, "rtc.toml");
        else
            std::snprintf(name, sizeof name, "rtc-0x%02X.toml", spec.address());
        file_name_ = name;
    }

    // The module's power-on: the battery-backed contents, as the time at the
    // module's power-on, virtual time 0. Missing or unreadable: the chip's
    // first power-up, with the oscillator-fail flag set.
    void reset() override {
        RtcState& s = st();
        s = RtcState{};
        bool good = false;
        std::error_code ec;
        std::filesystem::path file = battery_file();
        if (std::filesystem::exists(file, ec)) {
            try {
                toml::table t = toml::parse_file(file.string());
                uint8_t regs[kRtcTimeRegisters], ram[kRtcRegisters - kRtcTimeRegisters];
                RtcFault fault;
                auto r = t["registers"].value<std::string>();
                auto m = t["ram"].value<std::string>();
                auto f = t["fault"].value<std::string>();
                if (r && m && f && parse_bytes(*r, regs, sizeof regs) &&
                    parse_bytes(*m, ram, sizeof ram) && rtc_fault_parse(*f, fault)) {
                    std::copy(regs, regs + kRtcTimeRegisters, s.regs);
                    std::copy(ram, ram + sizeof ram, s.regs + kRtcTimeRegisters);
                    s.fault = static_cast<uint8_t>(fault);
                    good = true;
                }
            } catch (const toml::parse_error&) {
            }
        }
        if (!good) {
            // The battery never held the chip (or its record is unreadable):
            // the oscillator starts now, and the chip says its time is not
            // valid.
            std::copy(kPowerUp, kPowerUp + kRtcTimeRegisters, s.regs);
            save(0);
        }
    }

    // --- Bus side ---------------------------------------------------------------

    bool start(I2cDirection direction, uint64_t now_ns) override {
        RtcState& s = st();
        std::array<uint8_t, kRtcTimeRegisters> now = time_now(now_ns);
        std::copy(now.begin(), now.end(), s.buffer);
        s.pointer_set = 0;
        if (fault() == RtcFault::absent) {
            s.addressed = 0;
            s.reading = 0;
            return false;
        }
        s.addressed = 1;
        s.reading = direction == I2cDirection::read;
        s.used = 1;
        return true;
    }

    bool write(uint8_t byte, uint64_t now_ns) override {
        RtcState& s = st();
        if (!s.addressed || s.reading) return false;
        if (!s.pointer_set) {
            s.pointer = byte % kRtcRegisters;
            s.pointer_set = 1;
            return true;
        }
        store(s.pointer, byte, now_ns);
        s.pointer = static_cast<uint8_t>((s.pointer + 1) % kRtcRegisters);
        return true;
    }

    uint8_t read(uint64_t) override {
        RtcState& s = st();
        if (!s.addressed || !s.reading) return 0xFF;
        uint8_t p = s.pointer;
        uint8_t v = p < kRtcTimeRegisters ? s.buffer[p] : s.regs[p];
        s.pointer = static_cast<uint8_t>((p + 1) % kRtcRegisters);
        return v;
    }

    // The battery keeps what the transfer did.
    void stop(uint64_t now_ns) override {
        RtcState& s = st();
        s.addressed = 0;
        s.reading = 0;
        s.pointer_set = 0;
        if (s.used) save(now_ns);
        s.used = 0;
    }

    bool holds_bus() const override { return fault() == RtcFault::stuck; }

    // --- Tool side --------------------------------------------------------------

    // Registers 0..7 as the time runs on: regs[0..7] advanced by the whole
    // seconds since anchor_ns.
    std::array<uint8_t, kRtcTimeRegisters> time_now(uint64_t now_ns) const {
        const RtcState& s = st();
        std::array<uint8_t, kRtcTimeRegisters> r;
        for (unsigned i = 0; i < kRtcTimeRegisters; ++i) r[i] = s.regs[i];
        if (now_ns <= s.anchor_ns) return r;
        return rtc_advance(r, (now_ns - s.anchor_ns) / kNsPerSecond);
    }

    // Stores one register as a bus write does.
    void store(uint8_t reg, uint8_t value, uint64_t now_ns) {
        RtcState& s = st();
        reg %= kRtcRegisters;
        if (reg < kRtcTimeRegisters) {
            settle(s, now_ns);
            // Writing the seconds resets the divider chain: the next second
            // starts now.
            if (reg == 0) s.anchor_ns = now_ns;
        }
        s.regs[reg] = value;
    }

    RtcFault fault() const { return static_cast<RtcFault>(st().fault); }
    void set_fault(RtcFault f) { st().fault = static_cast<uint8_t>(f); }

    // Writes the battery-backed contents, the time as of `now_ns`.
    void save(uint64_t now_ns) {
        RtcState& s = st();
        settle(s, now_ns);
        char head[192];
        std::snprintf(head, sizeof head,
                      "# The battery-backed contents of the module's real-time clock chip (I2C "
                      "0x%02X):\n"
                      "# registers 0..7 (hex) as of the chip's last use, RAM 0x08..0x3F, injected "
                      "fault.\n",
                      address());
        std::string text = head;
        text += "registers = \"" + hex_bytes(s.regs, kRtcTimeRegisters) + "\"\n";
        text += "ram = \"" +
                hex_bytes(s.regs + kRtcTimeRegisters, kRtcRegisters - kRtcTimeRegisters) + "\"\n";
        text += "fault = \"" + std::string(rtc_fault_name(fault())) + "\"\n";
        try {
            write_file_atomic(battery_file(), text);
        } catch (const ModuleError&) {
            // A module directory that cannot be written loses the battery,
            // not the running time: the chip goes on as it is.
        }
    }

private:
    std::filesystem::path battery_file() const { return module().dir() / file_name_; }

    std::string file_name_;
};

// The attached module's chip, for one use under the bus lock.
void use_chip(const std::function<void(Ds1307&, uint64_t now_ns)>& use) {
    i2c_use_target("ds1307", [&](I2cTarget& t, uint64_t now_ns) {
        // i2c_use_target gives a target of model "ds1307": only make_ds1307
        // makes those.
        use(static_cast<Ds1307&>(t), now_ns);
    });
}

}  // namespace

std::unique_ptr<I2cTarget> make_ds1307(const I2cTargetSpec& spec) {
    return std::make_unique<Ds1307>(spec);
}

// ---------------------------------------------------------------------------
// The attached module's chip
// ---------------------------------------------------------------------------

std::array<uint8_t, kRtcTimeRegisters> rtc_read_registers() {
    std::array<uint8_t, kRtcTimeRegisters> regs{};
    use_chip([&](Ds1307& chip, uint64_t now) {
        regs = chip.time_now(now);
        chip.save(now);
    });
    return regs;
}

void rtc_write_registers(const std::array<uint8_t, kRtcTimeRegisters>& regs) {
    use_chip([&](Ds1307& chip, uint64_t now) {
        for (unsigned i = 0; i < kRtcTimeRegisters; ++i)
            chip.store(static_cast<uint8_t>(i), regs[i], now);
        chip.save(now);
    });
}

void rtc_set_flag(bool set) {
    use_chip([&](Ds1307& chip, uint64_t now) {
        uint8_t minutes = chip.time_now(now)[1];
        chip.store(1, static_cast<uint8_t>((minutes & 0x7F) | (set ? kFlag : 0)), now);
        chip.save(now);
    });
}

RtcFault rtc_fault() {
    RtcFault f = RtcFault::none;
    use_chip([&](Ds1307& chip, uint64_t) { f = chip.fault(); });
    return f;
}

void rtc_set_fault(RtcFault f) {
    use_chip([&](Ds1307& chip, uint64_t now) {
        chip.set_fault(f);
        chip.save(now);
    });
}

}  // namespace sim::devices
