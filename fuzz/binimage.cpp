// Flashwright's BIN image reader over a whole file: the header, the checking
// pass and a second read of the records, each judged against a reading of the
// same bytes in memory; and the placement of the image start.
#include <cstring>
#include <fstream>
#include <vector>

#include "flashwright/flashwright.h"
#include "fuzz_module.h"

namespace {

uint32_t word_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Expected {
    int status = BIN_OK;
    uint32_t start = 0, length = 0;
    std::vector<BinRecord> records;  // up to the end record, which is not kept
};

// What the file holds, read from memory.
Expected read_image(const uint8_t* data, size_t size) {
    Expected e;
    if (size < 7 || std::memcmp(data, "B000FF\n", 7) != 0) {
        e.status = BIN_NOT_BIN;
        return e;
    }
    if (size < 15) {
        e.status = BIN_EOF;
        return e;
    }
    e.start = word_at(data + 7);
    e.length = word_at(data + 11);
    size_t pos = 15;
    for (;;) {
        if (size - pos < 12) {
            e.status = BIN_EOF;
            return e;
        }
        BinRecord r = {word_at(data + pos), word_at(data + pos + 4), word_at(data + pos + 8)};
        pos += 12;
        if (r.address == 0 && r.checksum == 0) return e;
        if (r.length > size - pos) {
            e.status = BIN_EOF;
            return e;
        }
        uint32_t sum = 0;
        for (uint32_t i = 0; i < r.length; ++i) sum += data[pos + i];
        pos += r.length;
        if (sum != r.checksum) {
            e.status = BIN_BAD_CRC;
            return e;
        }
        e.records.push_back(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Module& mod = fuzz::module();
    {
        std::ofstream out(mod.fs_root() / "image.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Expected want = read_image(data, size);

    HANDLE file = CreateFileW(u"\\image.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FUZZ_CHECK(file != INVALID_HANDLE_VALUE);
    DWORD start = 0, length = 0;
    int status = BinReadHeader(file, &start, &length);
    std::vector<BYTE> chunk(CHUNK_SIZE);  // exactly as large as the reader may use
    volatile DWORD abort_flag = 0;
    if (status == BIN_OK) {
        FUZZ_CHECK(start == want.start && length == want.length);
        status = BinCheckRecords(file, chunk.data(), &abort_flag, nullptr, nullptr);
    }
    FUZZ_CHECK_MSG(status == want.status, "status " + std::to_string(status) + ", expected " +
                                              std::to_string(want.status));

    // A good image reads the same a second time, record by record.
    if (status == BIN_OK) {
        FUZZ_CHECK(BinRewindToRecords(file));
        for (const BinRecord& r : want.records) {
            BinRecord got;
            FUZZ_CHECK(BinReadRecord(file, &got) == BIN_OK);
            FUZZ_CHECK(got.address == r.address && got.length == r.length &&
                       got.checksum == r.checksum);
            FUZZ_CHECK(!BinIsEndRecord(&got));
            FUZZ_CHECK(SetFilePointer(file, static_cast<LONG>(r.length), nullptr, FILE_CURRENT) !=
                       INVALID_SET_FILE_POINTER);
        }
        BinRecord end;
        FUZZ_CHECK(BinReadRecord(file, &end) == BIN_OK && BinIsEndRecord(&end));
    }
    CloseHandle(file);

    // Placement: boot-area images start at offset 0, OS images at the given
    // offset, anything else is an offset already.
    if (size >= 15) {
        uint32_t s = want.start ? want.start : word_at(data + 7);
        uint32_t delta = ImageAddressDelta(s, 0x80000);
        switch (ImagePlacement(s)) {
        case IMAGE_AT_ZERO: FUZZ_CHECK(s + delta == 0); break;
        case IMAGE_AT_OS: FUZZ_CHECK(s + delta == 0x80000); break;
        case IMAGE_AS_OFFSET: FUZZ_CHECK(delta == 0); break;
        default: FUZZ_CHECK(false);
        }
    }
    return 0;
}
