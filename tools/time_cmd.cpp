// tessaro time and tessaro rtc:
//
//   tessaro time DIR get                        the module's system time (UTC)
//   tessaro time DIR set "YYYY-MM-DD hh:mm:ss"  sets it, as SetSystemTime on
//                                               the module does
//   tessaro rtc DIR get [--json]                the clock chip's registers 0..7
//                                               in hex and the time they encode
//   tessaro rtc DIR set "YYYY-MM-DD hh:mm:ss"   writes that time into the chip
//   tessaro rtc DIR set --regs HEX x 8          writes registers 0..7 as given
//   tessaro rtc DIR fault absent|stuck|none     injects a chip fault (kept
//                                               until "none")
//   tessaro rtc DIR flag on|off                 sets or clears the chip's
//                                               time-not-valid flag, as its
//                                               oscillator stopping would set
//                                               it (the next time written
//                                               clears it)
//
// The flag is the chip's own state, in its registers, not an injected fault:
// "fault none" leaves it, and the time synchroniser's next write clears it.
//
// "time set" is the platform's SetSystemTime: like any change of the system
// time it starts the programs registered for the time change (clockmate
// then writes the new time into the chip, as on the module).
//
// The time in "rtc get" is read as the module's time synchroniser reads the
// registers (BCD; years 70..99 are 1970..1999, 00..69 2000..2069; bit 7 of
// register 1 marks the time as not valid). "rtc set" encodes a time as the
// synchroniser writes one (register 3 the day of week, 1 = Sunday; the flag
// cleared) and keeps the control register; it takes the years that reading
// gives back, 1970 to 2069.
#include "time_cmd.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ce.h"
#include "core/module.h"
#include "devices/rtc_ds1307.h"
#include "json.h"
#include "os/notifications.h"
#include "os/systime.h"

namespace tessaro_tool {

namespace {

using Regs = std::array<uint8_t, sim::devices::kRtcTimeRegisters>;

struct TimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "YYYY-MM-DD hh:mm:ss", every field with exactly its digits, a valid date
// and time of day; wDayOfWeek is filled in.
SYSTEMTIME parse_time(const std::string& text) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd";
    auto bad = [&](const char* why) -> TimeError {
        return TimeError("bad time \"" + text + "\": " + why);
    };
    if (text.size() != sizeof shape - 1) throw bad("expected \"YYYY-MM-DD hh:mm:ss\"");
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            throw bad("expected \"YYYY-MM-DD hh:mm:ss\"");
    }
    auto num = [&](size_t at, size_t n) {
        return static_cast<WORD>(std::stoi(text.substr(at, n)));
    };
    SYSTEMTIME st = {};
    st.wYear = num(0, 4);
    st.wMonth = num(5, 2);
    st.wDay = num(8, 2);
    st.wHour = num(11, 2);
    st.wMinute = num(14, 2);
    st.wSecond = num(17, 2);
    uint64_t ft;
    if (!sim::os::systemtime_to_filetime(st, ft)) throw bad("no such date or time of day");
    SYSTEMTIME full;
    sim::os::filetime_to_systemtime(ft, full);  // for the day of the week
    return full;
}

std::string format_time(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", y, mo, d, h, mi, s);
    return buf;
}

std::string format_time(const SYSTEMTIME& st) {
    return format_time(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// One register in hex: 1 or 2 digits, optionally after 0x.
bool parse_hex_byte(std::string w, uint8_t& out) {
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w = w.substr(2);
    if (w.empty() || w.size() > 2) return false;
    unsigned v = 0;
    for (char c : w) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16 +
            static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    out = static_cast<uint8_t>(v);
    return true;
}

Regs parse_regs(const std::vector<std::string>& words) {
    std::vector<std::string> items;
    for (const std::string& w : words) {
        std::string s = w;
        for (char& c : s)
            if (c == ',') c = ' ';
        std::istringstream in(s);
        for (std::string item; in >> item;) items.push_back(item);
    }
    if (items.size() != sim::devices::kRtcTimeRegisters)
        throw TimeError("--regs needs the 8 registers 0..7 in hex, got " +
                        std::to_string(items.size()));
    Regs regs;
    for (size_t i = 0; i < items.size(); ++i)
        if (!parse_hex_byte(items[i], regs[i]))
            throw TimeError("bad register value \"" + items[i] + "\" for register " +
                            std::to_string(i) + ": expected 00 to FF in hex");
    return regs;
}

uint8_t bcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

void cmd_time(const std::string& dir, const std::string& what, const std::string& value) {
    if (what == "get") {
        if (!value.empty()) throw TimeError("time get takes no value");
        sim::attach_module(dir);
        SYSTEMTIME st;
        GetSystemTime(&st);
        std::printf("%s\n", format_time(st).c_str());
    } else if (what == "set") {
        if (value.empty()) throw TimeError("time set needs a time \"YYYY-MM-DD hh:mm:ss\"");
        SYSTEMTIME st = parse_time(value);
        sim::attach_module(dir);
        // The change starts the programs registered for it: with a database
        // that cannot be read none would start, so the time stays as it is.
        std::string problem = sim::os::notifications_problem();
        if (!problem.empty()) throw TimeError(problem + "; the time is not set");
        if (!SetSystemTime(&st))
            throw TimeError("the module refused the time (error " + std::to_string(GetLastError()) +
                            ")");
    } else {
        throw TimeError("unknown time action \"" + what + "\": expected get or set");
    }
}

void print_rtc(const Regs& r, sim::devices::RtcFault fault) {
    std::printf("registers");
    for (uint8_t b : r) std::printf(" %02X", b);
    std::printf("\n");
    // Decoded as the time synchroniser decodes them.
    unsigned sec = 10 * ((r[0] >> 4) & 7) + (r[0] & 0xF);
    unsigned min = 10 * ((r[1] >> 4) & 7) + (r[1] & 0xF);
    unsigned hour = 10 * ((r[2] >> 4) & 3) + (r[2] & 0xF);
    unsigned day = 10 * ((r[4] >> 4) & 3) + (r[4] & 0xF);
    unsigned month = 10 * ((r[5] >> 4) & 1) + (r[5] & 0xF);
    unsigned yy = 10 * (r[6] >> 4) + (r[6] & 0xF);
    unsigned year = yy < 70 ? 2000 + yy : 1900 + yy;
    std::string time = format_time(year, month, day, hour, min, sec);
    if (r[1] & 0x80)
        std::printf("time      not valid (flag set in register 1); the counters hold %s\n",
                    time.c_str());
    else
        std::printf("time      %s\n", time.c_str());
    std::printf("fault     %s\n", sim::devices::rtc_fault_name(fault));
}

// rtc get --json: the registers as hex texts ("0x80"), the time they
// encode, whether the flag marks it not valid, and the injected fault.
void print_rtc_json(const Regs& r, sim::devices::RtcFault fault) {
    unsigned sec = 10 * ((r[0] >> 4) & 7) + (r[0] & 0xF);
    unsigned min = 10 * ((r[1] >> 4) & 7) + (r[1] & 0xF);
    unsigned hour = 10 * ((r[2] >> 4) & 3) + (r[2] & 0xF);
    unsigned day = 10 * ((r[4] >> 4) & 3) + (r[4] & 0xF);
    unsigned month = 10 * ((r[5] >> 4) & 1) + (r[5] & 0xF);
    unsigned yy = 10 * (r[6] >> 4) + (r[6] & 0xF);
    unsigned year = yy < 70 ? 2000 + yy : 1900 + yy;
    Json j;
    j.begin_object();
    j.key("registers").begin_array();
    for (uint8_t b : r) {
        char t[8];
        std::snprintf(t, sizeof t, "0x%02X", b);
        j.str(t);
    }
    j.end_array();
    j.field("time", format_time(year, month, day, hour, min, sec));
    j.field("valid", !(r[1] & 0x80));
    j.field("day_of_week", unsigned(r[3]));
    j.field("fault", sim::devices::rtc_fault_name(fault));
    j.end_object();
    j.print();
}

void cmd_rtc(const std::string& dir, const std::string& what, const std::string& value,
             const std::vector<std::string>& regs_words, bool regs_given, bool json) {
    using namespace sim::devices;
    if (what != "set" && regs_given) throw TimeError("--regs goes with rtc set only");
    if (what != "get" && json) throw TimeError("--json goes with rtc get only");
    if (what == "get") {
        if (!value.empty()) throw TimeError("rtc get takes no value");
        sim::attach_module(dir);
        Regs r = rtc_read_registers();
        if (json)
            print_rtc_json(r, rtc_fault());
        else
            print_rtc(r, rtc_fault());
    } else if (what == "set") {
        Regs r;
        if (regs_given) {
            if (!value.empty()) throw TimeError("rtc set takes a time or --regs, not both");
            r = parse_regs(regs_words);
            sim::attach_module(dir);
        } else {
            if (value.empty())
                throw TimeError("rtc set needs a time \"YYYY-MM-DD hh:mm:ss\" or --regs HEX x 8");
            SYSTEMTIME st = parse_time(value);
            if (st.wYear < 1970 || st.wYear > 2069)
                throw TimeError("bad time \"" + value +
                                "\": the clock holds the years 1970 to 2069");
            sim::attach_module(dir);
            r = rtc_read_registers();  // register 7 is kept
            unsigned yy = st.wYear % 100;
            r[0] = bcd(st.wSecond);
            r[1] = bcd(st.wMinute);  // flag cleared
            r[2] = bcd(st.wHour);
            r[3] = static_cast<uint8_t>(st.wDayOfWeek + 1);
            r[4] = bcd(st.wDay);
            r[5] = bcd(st.wMonth);
            r[6] = bcd(yy);
        }
        rtc_write_registers(r);
    } else if (what == "fault") {
        RtcFault f;
        if (value == "flag")
            throw TimeError(
                "the time-not-valid flag is the chip's state, not a fault: tessaro rtc DIR flag "
                "on|off");
        if (!rtc_fault_parse(value, f))
            throw TimeError("unknown rtc fault \"" + value + "\": expected absent, stuck or none");
        sim::attach_module(dir);
        rtc_set_fault(f);
    } else if (what == "flag") {
        if (value != "on" && value != "off")
            throw TimeError("bad flag state \"" + value + "\": expected on or off");
        sim::attach_module(dir);
        rtc_set_flag(value == "on");
    } else {
        throw TimeError("unknown rtc action \"" + what + "\": expected get, set, fault or flag");
    }
}

}  // namespace

void add_time_commands(CLI::App& app, std::function<int()>& action) {
    struct Args {
        std::string dir, what, value;
        std::vector<std::string> regs;
        bool json = false;
    };
    static Args time_args, rtc_args;

    auto* time = app.add_subcommand(
        "time",
        "Get or set the module's system time (UTC); set starts the programs registered "
        "for the time change, as on the module");
    time->add_option("DIR", time_args.dir, "module directory")->required();
    time->add_option("ACTION", time_args.what, "get or set")->required();
    time->add_option("TIME", time_args.value, "\"YYYY-MM-DD hh:mm:ss\" for set");
    time->callback([&action] {
        action = [] { return cmd_time(time_args.dir, time_args.what, time_args.value), 0; };
    });

    auto* rtc = app.add_subcommand(
        "rtc",
        "Show or set the real-time clock chip on the I2C bus, inject a fault, or set its "
        "time-not-valid flag");
    rtc->add_option("DIR", rtc_args.dir, "module directory")->required();
    rtc->add_option("ACTION", rtc_args.what, "get, set, fault or flag")->required();
    rtc->add_option("VALUE", rtc_args.value,
                    "set: \"YYYY-MM-DD hh:mm:ss\"; fault: absent, stuck or none; flag: on or off "
                    "(the time-not-valid flag)");
    auto* regs =
        rtc->add_option("--regs", rtc_args.regs, "set: registers 0..7 in hex")->expected(1, 8);
    rtc->add_flag("--json", rtc_args.json, "get: print one JSON object");
    rtc->callback([&action, regs] {
        bool given = regs->count() > 0;
        action = [given] {
            return cmd_rtc(rtc_args.dir, rtc_args.what, rtc_args.value, rtc_args.regs, given,
                           rtc_args.json),
                   0;
        };
    });
}

}  // namespace tessaro_tool
