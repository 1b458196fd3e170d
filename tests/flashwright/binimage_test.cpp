// Flashwright's BIN image reader and address translation, in the test
// process: ByteSum, the placement of an image by its start address, and the
// checking pass that must refuse a broken file before anything is erased.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "flashwright/flashwright.h"
#include "support/module_fixture.h"

namespace {

struct Record {
    uint32_t address;
    std::string data;
    int checksum_delta = 0;  // added to the true sum
    bool force_checksum = false;
    uint32_t checksum = 0;
};

void put(std::string& s, uint32_t w) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
}

uint32_t sum_of(const std::string& d) {
    uint32_t s = 0;
    for (unsigned char c : d) s += c;
    return s;
}

std::string bin_image(uint32_t start, uint32_t length, const std::vector<Record>& records,
                      bool end_record = true, uint32_t entry = 0) {
    std::string s = "B000FF\n";
    put(s, start);
    put(s, length);
    for (const Record& r : records) {
        put(s, r.address);
        put(s, static_cast<uint32_t>(r.data.size()));
        put(s, r.force_checksum ? r.checksum : sum_of(r.data) + r.checksum_delta);
        s += r.data;
    }
    if (end_record) {
        put(s, 0);
        put(s, entry);
        put(s, 0);
    }
    return s;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

class BinImage : public tessaro_test::ModuleTest {
protected:
    // Writes the bytes to a module file and opens it as the worker does.
    HANDLE open_image(const std::string& bytes) {
        std::ofstream(mod().fs_root() / "image.bin", std::ios::binary) << bytes;
        HANDLE h = CreateFileW(u"\\image.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return h;
    }
    // Header then records: the first failure, or BIN_OK.
    int check(const std::string& bytes) {
        HANDLE h = open_image(bytes);
        DWORD start = 0, length = 0;
        int status = BinReadHeader(h, &start, &length);
        if (status == BIN_OK) status = BinCheckRecords(h, chunk_.data(), nullptr, nullptr, nullptr);
        CloseHandle(h);
        return status;
    }
    std::vector<BYTE> chunk_ = std::vector<BYTE>(CHUNK_SIZE);
};

TEST(ByteSum, SumsUnsignedBytesWithWrapAround) {
    EXPECT_EQ(ByteSum(nullptr, 0), 0u);
    const BYTE high[] = {0xFF, 0x80, 0x01};
    EXPECT_EQ(ByteSum(high, 3), 0x180u);  // unsigned: 0xFF is 255, not -1
    // 0x01010102 bytes of 0xFF sum to 0xFF * 0x01010102 = 0x1_0000_00FE.
    std::vector<BYTE> many(0x01010102, 0xFF);
    EXPECT_EQ(ByteSum(many.data(), static_cast<DWORD>(many.size())), 0xFEu);
}

TEST(ImagePlacementTable, EachStartAddressRange) {
    struct Case {
        DWORD start;
        int placement;
    };
    const Case cases[] = {
        {0xBCA00000, IMAGE_AT_ZERO},
        {0xBCA01000, IMAGE_AT_ZERO},
        {0xBFFFFFFE, IMAGE_AT_ZERO},
        {0xBFFFFFFF, IMAGE_AS_OFFSET},
        // The cached view of the same memory as 0xBCA00000.
        {0x9CA00000, IMAGE_AT_ZERO},
        {0x9FFFFFFF, IMAGE_AT_ZERO},
        {0x80000000, IMAGE_AT_OS},
        {0x80001000, IMAGE_AT_OS},
        {0x9C9FFFFF, IMAGE_AT_OS},
        {0xA0000000, IMAGE_AT_OS},
        {0xBC9FFFFF, IMAGE_AT_OS},
        {0x00000000, IMAGE_AS_OFFSET},
        {0x00040000, IMAGE_AS_OFFSET},
        {0x7FFFFFFF, IMAGE_AS_OFFSET},
        {0xC0000000, IMAGE_AS_OFFSET},
        {0xFFFFFFFF, IMAGE_AS_OFFSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << c.start);
        EXPECT_EQ(ImagePlacement(c.start), c.placement);
    }
}

TEST(ImagePlacementTable, DeltaPlacesEveryRecordRelativeToTheStart) {
    struct Case {
        DWORD start, q, record, offset;
    };
    const Case cases[] = {
        {0x80001000, 0x80000, 0x80001000, 0x80000},   {0x80001000, 0x80000, 0x80003400, 0x82400},
        {0x80001000, 0x200000, 0x80001010, 0x200010}, {0xA0000000, 0x80000, 0xA0010000, 0x90000},
        {0xBCA00000, 0x80000, 0xBCA20000, 0x20000},   {0xBCA01000, 0x80000, 0xBCA01000, 0x0},
        {0x9CA00000, 0x80000, 0x9CA04000, 0x4000},    {0x00040000, 0x80000, 0x00041000, 0x41000},
        {0xBFFFFFFF, 0x80000, 0x00001000, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << c.start);
        EXPECT_EQ(c.record + ImageAddressDelta(c.start, c.q), c.offset);
    }
}

TEST_F(BinImage, HeaderGivesStartAndLength) {
    HANDLE h = open_image(bin_image(0x80001000, 0x12345, {}));
    DWORD start = 0, length = 0;
    EXPECT_EQ(BinReadHeader(h, &start, &length), BIN_OK);
    EXPECT_EQ(start, 0x80001000u);
    EXPECT_EQ(length, 0x12345u);
    EXPECT_TRUE(BinRewindToRecords(h));
    BYTE rec[12];
    EXPECT_EQ(BinRead(h, rec, 12), 12u);
    EXPECT_EQ(BinWord(rec + 4), 0u);
    CloseHandle(h);
}

TEST_F(BinImage, CheckingPassFindsEveryFault) {
    const std::string good =
        bin_image(0x80001000, 0x20000, {{0x80001000, pattern(40000, 1)}, {0x80012000, "abc"}});
    std::string bad_sig = good;
    bad_sig[1] = 'X';
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"good image with a multi-chunk record", good, BIN_OK},
        {"empty file", "", BIN_NOT_BIN},
        {"short signature", "B000F", BIN_NOT_BIN},
        {"wrong signature", bad_sig, BIN_NOT_BIN},
        {"ends inside the header", good.substr(0, 14), BIN_EOF},
        {"ends after the header", good.substr(0, 15), BIN_EOF},
        {"ends inside a record header", good.substr(0, 20), BIN_EOF},
        {"ends inside the data of a record", good.substr(0, 15 + 12 + 39999), BIN_EOF},
        {"ends before the end record", good.substr(0, good.size() - 12), BIN_EOF},
        {"ends inside the end record", good.substr(0, good.size() - 1), BIN_EOF},
        {"checksum of the second record off by one",
         bin_image(0x80001000, 0x20000, {{0x80001000, pattern(40000, 1)}, {0x80012000, "abc", 1}}),
         BIN_BAD_CRC},
        {"empty record with checksum 0", bin_image(0x1000, 4, {{0x1000, ""}}), BIN_OK},
        {"empty record with a checksum", bin_image(0x1000, 4, {{0x1000, "", 5}}), BIN_BAD_CRC},
        {"address 0 with a checksum is data", bin_image(0, 3, {{0, "xyz"}}), BIN_OK},
        {"end record's length field (entry point) is not read",
         bin_image(0x1000, 1, {{0x1000, "a"}}, true, 0xDEADBEEF), BIN_OK},
        {"a huge record length is an end of file, not an allocation",
         bin_image(0x1000, 1, {{0x1000, "a", 0, true, 0x61}}).substr(0, 15) +
             std::string("\x00\x10\x00\x00\xff\xff\xff\xff\x01\x00\x00\x00", 12) + "abc",
         BIN_EOF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.bytes), c.status);
    }
}

// Where a record lands and the limit it crosses, for an OS image placed at
// 0x80000 (S = 0x80001000, so a record at address a lands at a - 0x7FF81000)
// with a span of 0x20000 bytes in 32 MB of flash.
TEST(RecordPlacement, EveryByteInsideTheSpanAndTheFlash) {
    const BinBounds bounds = {0x80000u - 0x80001000u, 0x80000, 0x20000, 0x2000000};
    struct Case {
        const char* name;
        DWORD address, length;
        int status;
        DWORD offset;
    };
    const Case cases[] = {
        {"at the start", 0x80001000, 0x100, BIN_OK, 0x80000},
        {"the whole span", 0x80001000, 0x20000, BIN_OK, 0x80000},
        {"ends at the span's end", 0x80020F00, 0x100, BIN_OK, 0x9FF00},
        {"one byte past the span's end", 0x80020F00, 0x101, BIN_OUTSIDE_IMAGE, 0x9FF00},
        {"starts at the span's end", 0x80021000, 1, BIN_OUTSIDE_IMAGE, 0xA0000},
        {"one byte before the span", 0x80000FFF, 2, BIN_OUTSIDE_IMAGE, 0x7FFFF},
        {"over the boot loader", 0x7FF82000, 0x1000, BIN_OUTSIDE_IMAGE, 0x1000},
        {"longer than the span", 0x80001000, 0x20001, BIN_OUTSIDE_IMAGE, 0x80000},
        {"past the end of the flash", 0x82000000, 0x1000, BIN_PAST_FLASH, 0x207F000},
        {"runs past the end of the flash", 0x81F80F00, 0x200, BIN_PAST_FLASH, 0x1FFFF00},
        {"wraps past 4 GB", 0x7FF80FF0, 0x20, BIN_PAST_FLASH, 0xFFFFFFF0},
        {"a length that wraps", 0x80001000, 0xFFFFFFFF, BIN_PAST_FLASH, 0x80000},
        {"no data places nothing", 0x12345678, 0, BIN_OK, 0x12345678u - 0x7FF81000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BinRecord record = {c.address, c.length, 0};
        DWORD offset = 0;
        EXPECT_EQ(BinPlaceRecord(&record, &bounds, &offset), c.status);
        EXPECT_EQ(offset, c.offset);
    }
    // A span of length 0 holds no byte.
    const BinBounds empty = {0, 0x80000, 0, 0x2000000};
    BinRecord one = {0x80000, 1, 0};
    DWORD offset = 0;
    EXPECT_EQ(BinPlaceRecord(&one, &empty, &offset), BIN_OUTSIDE_IMAGE);
}

TEST_F(BinImage, TheCheckingPassStopsAtTheFirstRecordThatDoesNotFit) {
    // The second record lies past the span; its data is cut short as well,
    // but the pass stops at its header.
    const BinBounds bounds = {0, 0x40000, 0x1000, 0x2000000};
    std::string bytes = bin_image(
        0x40000, 0x1000, {{0x40000, pattern(16, 1)}, {0x41000, pattern(16, 2)}, {0x40100, "z"}});
    bytes.resize(15 + 12 + 16 + 12 + 4);
    HANDLE h = open_image(bytes);
    DWORD start = 0, length = 0;
    ASSERT_EQ(BinReadHeader(h, &start, &length), BIN_OK);
    BinStray stray = {};
    EXPECT_EQ(BinCheckRecords(h, chunk_.data(), nullptr, &bounds, &stray), BIN_OUTSIDE_IMAGE);
    CloseHandle(h);
    EXPECT_EQ(stray.number, 2u);
    EXPECT_EQ(stray.record.address, 0x41000u);
    EXPECT_EQ(stray.record.length, 16u);
    EXPECT_EQ(stray.offset, 0x41000u);
}

}  // namespace
