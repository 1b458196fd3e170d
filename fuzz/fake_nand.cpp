#include "fake_nand.h"

#include <algorithm>
#include <cstring>

#include "flash/nandctl.h"

DWORD NandDeviceType;
DWORD NandClockMHz = 104;

namespace fuzz {

namespace {

FakeNand nand;
bool installed;
bool ecc_on, spare_on;

constexpr uint32_t kSparePerPage = 16;

struct Device {
    uint16_t id;
    DWORD type;
    uint32_t block_bytes, page_bytes, blocks, table_offset, table_bytes;
};
// Controller views: the pairs have twice a chip's page.
const Device kDevices[] = {
    {0x75EC, 1, 0x8000, 1024, 2048, 0x3E00, 512},
    {0x76EC, 2, 0x8000, 1024, 4096, 0x3E00, 512},
    {0xD3EC, 3, 0x20000, 2048, 8192, 0x1F800, 2048},
    {0xF1EC, 4, 0x20000, 2048, 1024, 0x1F800, 2048},
    {0xDCAD, 5, 0x20000, 2048, 8192, 0x1F800, 2048},
};

bool is_pair() { return nand.id == 0x75EC || nand.id == 0x76EC; }

uint64_t flash_bytes() { return uint64_t(nand.block_bytes) * nand.blocks; }

// A fault counted down to this value has had its hits.
constexpr uint32_t kUsedUp = 0xFFFFFFFFu;

// The fault of this kind that hits this operation on the block, counted.
bool hit(NandFault::Kind kind, uint32_t block) {
    for (NandFault& f : nand.faults) {
        if (f.kind != kind || f.block != block || f.times == kUsedUp) continue;
        if (f.after != 0) {
            --f.after;
            ++f.passed;
            continue;
        }
        if (f.times != 0 && --f.times == 0) f.times = kUsedUp;
        return true;
    }
    return false;
}

void note_bad(uint32_t block) {
    if (std::find(nand.reported_bad.begin(), nand.reported_bad.end(), block) ==
        nand.reported_bad.end())
        nand.reported_bad.push_back(block);
}

std::vector<uint8_t>& block_data(uint32_t block) {
    auto& b = nand.data[block];
    if (b.empty()) b.assign(nand.block_bytes, 0xFF);
    return b;
}

std::vector<uint8_t>& block_spare(uint32_t block) {
    auto& b = nand.spare[block];
    if (b.empty()) b.assign(nand.block_bytes / nand.page_bytes * kSparePerPage, 0xFF);
    return b;
}

// Block 0 of a pair moves at most half a block, and a request that starts
// there and ends past the block is refused.
bool cut_block0(DWORD offset, DWORD& length) {
    if (!is_pair() || offset >= nand.block_bytes) return true;
    if (length > nand.block_bytes - offset) return false;
    if (length > nand.block_bytes / 2) length = nand.block_bytes / 2;
    return true;
}

// The pages of [offset, offset + length) in turn, as the controller walks
// them; `op` returns a page's result, and a failed block (NAND_BAD_BLOCK)
// before the last page stops the walk with NAND_TIMEOUT.
template <class F>
NandResult walk(DWORD offset, DWORD length, F&& op) {
    NandResult result = 0;
    DWORD done = 0;
    while (done < length) {
        DWORD at = offset + done;
        DWORD n = std::min<DWORD>(length - done, nand.page_bytes - at % nand.page_bytes);
        NandResult r = op(at, n, done);
        result |= r;
        done += n;
        if ((r & NAND_BAD_BLOCK) && done < length) return result | NAND_TIMEOUT;
        if (r & NAND_TIMEOUT) return result;
    }
    return result;
}

}  // namespace

void FakeNand::peek(uint32_t offset, uint8_t* out, uint32_t n) const {
    while (n != 0) {
        uint32_t at = offset % block_bytes, k = std::min(n, block_bytes - at);
        auto it = data.find(offset / block_bytes);
        if (it == data.end())
            std::memset(out, 0xFF, k);
        else
            std::memcpy(out, it->second.data() + at, k);
        offset += k;
        out += k;
        n -= k;
    }
}

void FakeNand::poke(uint32_t offset, const uint8_t* in, uint32_t n) {
    while (n != 0) {
        uint32_t at = offset % block_bytes, k = std::min(n, block_bytes - at);
        std::memcpy(block_data(offset / block_bytes).data() + at, in, k);
        offset += k;
        in += k;
        n -= k;
    }
}

bool FakeNand::always(NandFault::Kind kind, uint32_t block) const {
    for (const NandFault& f : faults)
        if (f.kind == kind && f.block == block && f.times == 0 && f.after == 0 && f.passed == 0)
            return true;
    return false;
}

bool FakeNand::any_fault_on(uint32_t block) const {
    for (const NandFault& f : faults)
        if (f.block == block) return true;
    return false;
}

FakeNand& fake_nand_install(uint16_t id) {
    nand.data.clear();
    nand.spare.clear();
    nand.faults.clear();
    nand.reported_bad.clear();
    nand.id = id;
    nand.block_bytes = nand.page_bytes = nand.blocks = 0;
    nand.table_offset = nand.table_bytes = 0;
    for (const Device& d : kDevices) {
        if (d.id != id) continue;
        nand.block_bytes = d.block_bytes;
        nand.page_bytes = d.page_bytes;
        nand.blocks = d.blocks;
        nand.table_offset = d.table_offset;
        nand.table_bytes = d.table_bytes;
    }
    installed = false;
    ecc_on = spare_on = false;
    NandDeviceType = 0;
    return nand;
}

FakeNand& fake_nand() { return nand; }

}  // namespace fuzz

using fuzz::nand;

int NandInit(int reinitialise) {
    (void)reinitialise;
    fuzz::installed = true;
    for (const fuzz::Device& d : fuzz::kDevices)
        if (d.id == nand.id) NandDeviceType = d.type;
    return NandDeviceType == 0 ? 1 : 0;
}

int NandReadId(DWORD* id) {
    if (!fuzz::installed) return 1;
    *id = nand.id;
    return 0;
}

int NandReset(void) { return fuzz::installed ? 0 : 1; }

DWORD NandPageSize(void) { return NandDeviceType ? nand.page_bytes : 0; }
DWORD NandBlockSize(void) { return NandDeviceType ? nand.block_bytes : 0; }
DWORD NandBlockCount(void) { return NandDeviceType ? nand.blocks : 0; }
DWORD NandSpareSize(void) { return fuzz::spare_on ? fuzz::kSparePerPage : 0; }

void NandSetEcc(int on) { fuzz::ecc_on = on != 0; }
void NandSetSpare(int on) { fuzz::spare_on = on != 0; }

NandResult NandRead(DWORD* buffer, DWORD offset, DWORD length) {
    length &= ~3u;
    if (NandDeviceType == 0) return NAND_TIMEOUT;
    if (uint64_t(offset) + length > fuzz::flash_bytes()) return NAND_TIMEOUT;
    if (!fuzz::cut_block0(offset, length)) return NAND_TIMEOUT;
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
    return fuzz::walk(offset, length, [&](DWORD at, DWORD n, DWORD done) -> NandResult {
        uint32_t block = at / nand.block_bytes;
        if (fuzz::hit(fuzz::NandFault::read_fails, block)) {
            std::memset(out + done, 0x5A, n);
            return NAND_TIMEOUT;
        }
        nand.peek(at, out + done, n);
        if (fuzz::hit(fuzz::NandFault::read_ecc, block)) {
            out[done] ^= 0x10;
            return NAND_ECC_ERROR;
        }
        return 0;
    });
}

NandResult NandProgram(const DWORD* buffer, DWORD offset, DWORD length) {
    length &= ~3u;
    if (NandDeviceType == 0) return NAND_TIMEOUT;
    if (uint64_t(offset) + length > fuzz::flash_bytes()) return NAND_TIMEOUT;
    if (!fuzz::cut_block0(offset, length)) return NAND_TIMEOUT;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(buffer);
    return fuzz::walk(offset, length, [&](DWORD at, DWORD n, DWORD done) -> NandResult {
        uint32_t block = at / nand.block_bytes;
        if (fuzz::hit(fuzz::NandFault::program_times, block)) return NAND_TIMEOUT;
        if (fuzz::hit(fuzz::NandFault::program_bad, block)) {
            fuzz::note_bad(block);
            return NAND_BAD_BLOCK;
        }
        std::vector<uint8_t>& cells = fuzz::block_data(block);
        for (DWORD i = 0; i < n; ++i) cells[(at + i) % nand.block_bytes] &= in[done + i];
        return 0;
    });
}

namespace {

NandResult spare_access(uint8_t* out, const uint8_t* in, DWORD offset, DWORD length) {
    length &= ~3u;
    if (NandDeviceType == 0 || length > fuzz::kSparePerPage) return NAND_TIMEOUT;
    if (uint64_t(offset) >= fuzz::flash_bytes()) return NAND_TIMEOUT;
    uint32_t block = offset / nand.block_bytes;
    uint32_t page = offset % nand.block_bytes / nand.page_bytes;
    if (out) {
        if (fuzz::hit(fuzz::NandFault::read_fails, block)) return NAND_TIMEOUT;
        auto it = nand.spare.find(block);
        for (DWORD i = 0; i < length; ++i)
            out[i] = it == nand.spare.end() ? 0xFF : it->second[page * fuzz::kSparePerPage + i];
        return 0;
    }
    if (fuzz::hit(fuzz::NandFault::program_times, block)) return NAND_TIMEOUT;
    if (fuzz::hit(fuzz::NandFault::program_bad, block)) {
        fuzz::note_bad(block);
        return NAND_BAD_BLOCK;
    }
    std::vector<uint8_t>& cells = fuzz::block_spare(block);
    for (DWORD i = 0; i < length; ++i) cells[page * fuzz::kSparePerPage + i] &= in[i];
    return 0;
}

}  // namespace

NandResult NandReadSpare(DWORD* buffer, DWORD offset, DWORD length) {
    return spare_access(reinterpret_cast<uint8_t*>(buffer), nullptr, offset, length);
}

NandResult NandWriteSpare(const DWORD* buffer, DWORD offset, DWORD length) {
    return spare_access(nullptr, reinterpret_cast<const uint8_t*>(buffer), offset, length);
}

NandResult NandEraseBlock(DWORD offset) {
    if (NandDeviceType == 0 || uint64_t(offset) >= fuzz::flash_bytes()) return NAND_TIMEOUT;
    uint32_t block = offset / nand.block_bytes;
    if (fuzz::hit(fuzz::NandFault::erase_times, block)) return NAND_TIMEOUT;
    if (fuzz::hit(fuzz::NandFault::erase_bad, block)) {
        // A failing erase leaves the cells as they were.
        fuzz::note_bad(block);
        return NAND_BAD_BLOCK;
    }
    nand.data.erase(block);
    nand.spare.erase(block);
    return 0;
}

void NandControllerResetForTest(void) {
    NandDeviceType = 0;
    NandClockMHz = 104;
    fuzz::installed = false;
    fuzz::ecc_on = fuzz::spare_on = false;
}
