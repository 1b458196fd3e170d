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
#include "devices/hardware.h"
#include "devices/rtc_ds1307.h"
#include "fuzz_module.h"

using sim::devices::Hardware;
using sim::devices::kRtcTimeRegisters;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Module& mod = fuzz::module();
    std::vector<std::string_view> parts = fuzz::split_parts(data, size);
    std::filesystem::path file = mod.dir() / "rtc.toml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(parts[0].data(), static_cast<std::streamsize>(parts[0].size()));
    }
    // The power-on reads the fuzzed file as the chip's battery-backed record.
    Hardware& hw = Hardware::get();
    hw.power_on_reset();
    sim::devices::RtcFault fault = sim::devices::rtc_fault();
    FUZZ_CHECK(static_cast<int>(fault) <= 2);

    // What the chip saved reads back the same after the next power-on.
    std::array<uint8_t, kRtcTimeRegisters> now = sim::devices::rtc_read_registers();
    hw.power_on_reset();
    std::array<uint8_t, kRtcTimeRegisters> again = sim::devices::rtc_read_registers();
    FUZZ_CHECK(again == now);
    FUZZ_CHECK(sim::devices::rtc_fault() == fault);

    if (parts.size() > 1 && parts[1].size() >= 16) {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, parts[1].data(), 8);
        std::memcpy(&b, parts[1].data() + 8, 8);
        a &= (1ull << 40) - 1;  // some 35,000 years: every field wraps many times
        b &= (1ull << 40) - 1;
        auto two = sim::devices::rtc_advance(sim::devices::rtc_advance(now, a), b);
        auto one = sim::devices::rtc_advance(now, a + b);
        FUZZ_CHECK(one == two);
    }
    return 0;
}
