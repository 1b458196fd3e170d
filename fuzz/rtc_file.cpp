// The clock chip's battery-backed record (rtc.toml): a fuzzed file is read
// at power-up as the chip's contents, or, when it is not a whole record, the
// chip starts as on its first power-up; either way the record it saves then
// reads back to the same registers. And the chip's calendar: advancing the
// registers read from the file by a and then by b seconds is advancing them
// by a + b.
//
// Input: the file, then optionally "\n--\n" and 16 bytes, the two advances.
#include <array>
#include <cstring>
#include <fstream>

#include "core/module.h"
#include "devices/rtc_ds1307.h"
#include "fuzz_module.h"

using sim::devices::kRtcRegisters;
using sim::devices::kRtcTimeRegisters;
using sim::devices::Rtc;
using sim::devices::RtcState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sim::Module &mod = fuzz::module();
    std::vector<std::string_view> parts = fuzz::split_parts(data, size);
    std::filesystem::path file = mod.dir() / "rtc.toml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(parts[0].data(), static_cast<std::streamsize>(parts[0].size()));
    }
    RtcState s;
    Rtc::power_up(s, file, 0);
    FUZZ_CHECK(s.fault <= 2);

    // What was saved reads back the same.
    uint64_t later = 5000000000ull;  // 5 s
    std::array<uint8_t, kRtcTimeRegisters> now = Rtc::time_now(s, later);
    Rtc::save(s, file, later);
    RtcState t;
    Rtc::power_up(t, file, later);
    FUZZ_CHECK(std::memcmp(t.regs, now.data(), kRtcTimeRegisters) == 0);
    FUZZ_CHECK(std::memcmp(t.regs + kRtcTimeRegisters, s.regs + kRtcTimeRegisters,
                           kRtcRegisters - kRtcTimeRegisters) == 0);
    FUZZ_CHECK(t.fault == s.fault);

    if (parts.size() > 1 && parts[1].size() >= 16) {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, parts[1].data(), 8);
        std::memcpy(&b, parts[1].data() + 8, 8);
        a &= (1ull << 40) - 1;  // some 35,000 years: every field wraps many times
        b &= (1ull << 40) - 1;
        std::array<uint8_t, kRtcTimeRegisters> r;
        std::memcpy(r.data(), s.regs, kRtcTimeRegisters);
        auto two = sim::devices::rtc_advance(sim::devices::rtc_advance(r, a), b);
        auto one = sim::devices::rtc_advance(r, a + b);
        FUZZ_CHECK(one == two);
    }
    return 0;
}
