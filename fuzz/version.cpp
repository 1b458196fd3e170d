// Flashwright's bootloader version over fuzzed flash: the version marker
// scan, the ROM image's table of contents and the ethernet bootloader's
// banner, placed at 0x8000 (inside both the marker's and the banner's
// ranges). Whatever the flash holds, the date text ends within its buffer
// and a marker, when there is one, gives its record.
#include "flashwright/version.h"

#include <cstring>

#include "fake_flash.h"
#include "flashwright/region.h"
#include "fuzz_module.h"

namespace {

constexpr uint32_t kFlashSize = 0x100000;
constexpr uint32_t kAt = FLASH_STRING_START;
constexpr uint32_t kSpan = FLASH_STRING_SIZE;  // what an input may cover

uint32_t word_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::module();
    fuzz::FakeFlash& flash = fuzz::fake_flash_install(FLASH_KIND_NOR, kFlashSize);
    size_t n = std::min<size_t>(size, kSpan);
    std::fill_n(flash.bytes.begin() + kAt, kSpan, 0xFF);
    std::memcpy(flash.bytes.data() + kAt, data, n);

    VersionRecord record = {0, 0, 0};
    // The date text with room to spare: writing past DATE_TEXT_CHARS shows
    // as changed guard characters.
    WCHAR date[DATE_TEXT_CHARS + 16];
    std::fill_n(date, DATE_TEXT_CHARS + 16, WCHAR(0x5A5A));
    GetBootloaderVersion(&record, date);
    for (int i = DATE_TEXT_CHARS; i < DATE_TEXT_CHARS + 16; ++i) FUZZ_CHECK(date[i] == 0x5A5A);
    FUZZ_CHECK(std::find(date, date + DATE_TEXT_CHARS, WCHAR(0)) != date + DATE_TEXT_CHARS);

    // The first marker on a word boundary whose end word matches is the one.
    VersionRecord marker = {0, 0, 0};
    bool has = false;
    for (uint32_t i = 0; i + VERSION_MARKER_SIZE <= n && !has; i += 4) {
        if (word_at(data + i) == VERSION_MARKER_START &&
            word_at(data + i + 16) == VERSION_MARKER_END) {
            marker = {word_at(data + i + 4), word_at(data + i + 8), word_at(data + i + 12)};
            has = true;
        }
    }
    VersionRecord found = {0, 0, 0};
    if (has) {
        FUZZ_CHECK(FindVersionMarker(&found));
        FUZZ_CHECK(found.kind == marker.kind && found.major == marker.major &&
                   found.minorAndBuild == marker.minorAndBuild);
    }

    // The month names, exactly.
    char name[MONTH_NAME_CHARS] = {0};
    std::memcpy(name, data, std::min<size_t>(size, MONTH_NAME_CHARS - 1));
    int m = MonthFromName(name);
    FUZZ_CHECK(m >= 0 && m <= 12);
    return 0;
}
