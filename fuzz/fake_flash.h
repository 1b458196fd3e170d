// A flash backend for the fuzz targets of code above the flash library: the
// FlashOps entries over bytes in memory, with every erase and program logged.
// The bounds are the real backends' (an operation that passes FlashSize is
// refused, with nothing changed); erasing sets the bytes of the range to 0xFF,
// programming stores them (the targets judge what was asked, not the
// physics of the chips).
#pragma once

#include <cstdint>
#include <vector>

#include "flash/flash.h"

namespace fuzz {

struct FlashOp {
    enum Kind { erase, write } kind;
    uint32_t offset, length;
    bool refused;                // out of the flash's bounds: nothing changed
    std::vector<uint8_t> bytes;  // write: the data
};

struct FakeFlash {
    std::vector<uint8_t> bytes;  // FlashSize bytes, or none (not stored)
    std::vector<FlashOp> ops;
    uint32_t block = 0x20000;  // erase-block size everywhere
};

// Makes the fake the flash library's backend, ready (FlashInit returns at
// once), of `kind` and `size` bytes, no operation logged. The first install
// of a size erases every byte; later ones keep the bytes (a target restores
// what it changed: refilling a large flash per input would cost more than
// the input's run). Without `store` no bytes are kept: reads give erased
// flash, writes are only logged (for targets that judge the log).
FakeFlash& fake_flash_install(DWORD kind, uint32_t size, bool store = true);
FakeFlash& fake_flash();

}  // namespace fuzz
