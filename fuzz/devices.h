// Fuzzed sequences of register accesses for the device-model targets: each
// access is 7 input bytes, an operation (read, write, or a pause on the
// virtual clock), a register chosen through the target's table, and a value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct Access {
    enum Kind { read, write, pause } kind;
    uint16_t where;  // the target maps it to a physical address
    uint32_t value;  // write: the value; pause: microseconds
};

// The accesses of an input, at most `limit` of them; a partial last one is
// dropped.
template <class F>
void for_each_access(const uint8_t* data, size_t size, size_t limit, F&& f) {
    for (size_t i = 0; i + 7 <= size && limit > 0; i += 7, --limit) {
        Access a;
        uint8_t k = data[i] % 8;
        a.kind = k < 3 ? Access::read : k < 7 ? Access::write : Access::pause;
        a.where = static_cast<uint16_t>(data[i + 1] | data[i + 2] << 8);
        a.value = uint32_t(data[i + 3]) | uint32_t(data[i + 4]) << 8 | uint32_t(data[i + 5]) << 16 |
                  uint32_t(data[i + 6]) << 24;
        f(a);
    }
}

}  // namespace fuzz
