// bootstart's tester extraction over a fuzzed tester area: the record walk,
// the files it writes, the erase and the launch, judged against a walk of the
// same bytes in memory and the kernel debug lines it writes. A record may run
// on past the area into the flash beyond (read as erased here), never past
// the flash; the area is erased only after every file was written and when
// a program is there to start.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "bootstart.h"
#include "core/faults.h"
#include "core/module.h"
#include "core/wstr.h"
#include "fake_flash.h"
#include "fuzz_module.h"
#include "os/paths.h"

namespace {

constexpr uint32_t kFlashSize = TESTER_AREA_OFFSET + TESTER_AREA_LENGTH + 0x10000;

uint32_t word_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Record {
    std::string name;
    std::string data;
};

// The records of the chain that are whole (name ended, data inside the flash).
std::vector<Record> walk(const std::vector<uint8_t>& flash) {
    std::vector<Record> out;
    uint32_t offset = TESTER_AREA_OFFSET;
    while (offset <= kFlashSize - TESTER_HEADER_BYTES && word_at(&flash[offset]) == TESTER_TAG) {
        const uint8_t* name = &flash[offset + TESTER_NAME_OFFSET];
        size_t n = 0;
        while (n < TESTER_NAME_BYTES && name[n]) ++n;
        if (n == TESTER_NAME_BYTES) break;
        uint32_t length = word_at(&flash[offset + TESTER_LENGTH_OFFSET]);
        if (length > kFlashSize - offset - TESTER_HEADER_BYTES) {
            out.push_back({std::string(reinterpret_cast<const char*>(name), n), "\x01<beyond>"});
            break;
        }
        const char* d = reinterpret_cast<const char*>(&flash[offset + TESTER_HEADER_BYTES]);
        out.push_back(
            {std::string(reinterpret_cast<const char*>(name), n), std::string(d, length)});
        offset += TESTER_HEADER_BYTES + ((length + 3) & ~3u);
    }
    return out;
}

// Each byte of a name is one character.
std::u16string widen(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w += static_cast<char16_t>(c);
    return w;
}

bool ends_exe(const std::string& n) {
    if (n.size() < 4) return false;
    std::string t = n.substr(n.size() - 4);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == ".exe";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Module& mod = fuzz::module();
    static bool once = [&] {
        mod.update_profile([](sim::Profile& p) { p.set("config.12", "0x800000"); });
        return true;
    }();
    (void)once;
    fuzz::clear_files();
    fuzz::clear_logs();
    sim::os::faults_reset();
    // Nothing is started here: a started file would be recorded (or run,
    // were it a program of the build).
    sim::os::fault_inject("CreateProcessW", ERROR_ACCESS_DENIED, -1);

    fuzz::FakeFlash& flash = fuzz::fake_flash_install(FLASH_KIND_NOR, kFlashSize);
    size_t n = std::min<size_t>(size, TESTER_AREA_LENGTH);
    std::fill(flash.bytes.begin() + TESTER_AREA_OFFSET, flash.bytes.end(), 0xFF);
    std::memcpy(flash.bytes.data() + TESTER_AREA_OFFSET, data, n);
    std::vector<Record> want = walk(flash.bytes);

    ExtractTester();

    std::string debug = sim::read_file(mod.log_dir() / "debug.log");
    fuzz::check_nothing_outside();

    // One "Found" line per record, in order, until the walk stops; then an
    // error or the launch. (A name may hold anything, "Found " and line ends
    // too: the lines are matched in order, not searched for.)
    const std::string looking = "Looking for TessaroTester...\r\n";
    FUZZ_CHECK(debug.compare(0, looking.size(), looking) == 0);
    size_t pos = looking.size();
    size_t found = 0;
    while (found < want.size()) {
        std::string line = "Found " + sim::to_utf8(widen(want[found].name)) + "\r\n";
        if (debug.compare(pos, line.size(), line) != 0) break;
        pos += line.size();
        ++found;
    }
    FUZZ_CHECK_MSG(debug.compare(pos, 5, "ERROR") == 0 || debug.compare(pos, 10, "Launching ") == 0,
                   "after " + std::to_string(found) + " records: " + debug.substr(pos));
    std::string exe;
    for (size_t i = 0; i < found; ++i)
        if (ends_exe(want[i].name)) exe = want[i].name;
    bool erased = false;
    for (const fuzz::FlashOp& op : flash.ops) {
        FUZZ_CHECK(op.kind == fuzz::FlashOp::erase && !erased);
        FUZZ_CHECK(op.offset == TESTER_AREA_OFFSET && op.length == TESTER_AREA_LENGTH);
        erased = true;
    }
    // The run went through when the Found lines are followed by the launch
    // alone (which always fails here, see above); anything else is an error.
    bool error = exe.empty() || debug.substr(pos) != "Launching " + sim::to_utf8(widen(exe)) +
                                                         "\r\nERROR Creating Process\r\n";
    if (!error) {
        // Every record written, the last program named and the area erased.
        FUZZ_CHECK_MSG(found == want.size(), debug);
        FUZZ_CHECK(erased);
        // The file of each name holds its last record's data.
        std::vector<std::string> seen;
        for (size_t i = want.size(); i-- > 0;) {
            sim::os::ResolvedPath r = sim::os::resolve_path(widen(want[i].name));
            FUZZ_CHECK_MSG(r.error == 0 && r.exists, want[i].name);
            std::string host = r.host.string();
            if (std::find(seen.begin(), seen.end(), host) != seen.end()) continue;
            seen.push_back(host);
            FUZZ_CHECK_MSG(sim::read_file(r.host) == want[i].data, want[i].name);
        }
    } else {
        // Any other error leaves the area as it was.
        FUZZ_CHECK(!erased);
    }
    return 0;
}
