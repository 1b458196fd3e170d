#include "fake_flash.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {

FakeFlash flash_state;

bool in_bounds(DWORD offset, DWORD length) {
    return offset <= FlashSize && length <= FlashSize - offset;
}

BOOL fake_erase(DWORD offset, DWORD length) {
    bool ok = in_bounds(offset, length);
    flash_state.ops.push_back({FlashOp::erase, offset, length, !ok, {}});
    if (!ok) return 0;
    if (!flash_state.bytes.empty()) std::fill_n(flash_state.bytes.begin() + offset, length, 0xFF);
    return 1;
}

DWORD fake_block_size(DWORD offset) { return offset < FlashSize ? flash_state.block : 0; }

BOOL fake_read(void* buffer, DWORD offset, DWORD length) {
    if (!in_bounds(offset, length)) return 0;
    if (flash_state.bytes.empty()) {
        // Without a stored image the bytes are what the logged operations
        // left there, in their order: erased cells read 0xFF.
        uint8_t* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0xFF, length);
        for (const FlashOp& op : flash_state.ops) {
            if (op.refused) continue;
            uint64_t from = std::max<uint64_t>(op.offset, offset);
            uint64_t to =
                std::min<uint64_t>(uint64_t(op.offset) + op.length, uint64_t(offset) + length);
            for (uint64_t a = from; a < to; ++a)
                out[a - offset] = op.kind == FlashOp::erase ? 0xFF : op.bytes[a - op.offset];
        }
    } else
        std::memcpy(buffer, flash_state.bytes.data() + offset, length);
    return 1;
}

DWORD fake_read_word(DWORD offset) {
    DWORD w = 0xFFFFFFFFu;
    if (in_bounds(offset, 4) && !flash_state.bytes.empty())
        std::memcpy(&w, flash_state.bytes.data() + offset, 4);
    return w;
}

BOOL fake_write(const void* buffer, DWORD offset, DWORD length) {
    bool ok = in_bounds(offset, length);
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    flash_state.ops.push_back(
        {FlashOp::write, offset, length, !ok, std::vector<uint8_t>(b, b + length)});
    if (!ok) return 0;
    if (!flash_state.bytes.empty()) std::memcpy(flash_state.bytes.data() + offset, buffer, length);
    return 1;
}

BOOL fake_write_word(DWORD offset, DWORD value) { return fake_write(&value, offset, 4); }

DWORD fake_page_size(void) { return 2048; }

}  // namespace

FakeFlash& fake_flash_install(DWORD kind, uint32_t size, bool store) {
    FlashResetForTest();
    FlashKind = kind;
    FlashReady = 1;
    FlashSize = size;
    FlashErase = fake_erase;
    FlashBlockSize = fake_block_size;
    FlashRead = fake_read;
    FlashReadWord = fake_read_word;
    FlashPageSize = kind == FLASH_KIND_NAND ? fake_page_size : NULL;
    FlashWriteWord = fake_write_word;
    FlashWrite = fake_write;
    if (!store)
        flash_state.bytes.clear();
    else if (flash_state.bytes.size() != size)
        flash_state.bytes.assign(size, 0xFF);
    flash_state.ops.clear();
    return flash_state;
}

FakeFlash& fake_flash() { return flash_state; }

}  // namespace fuzz
