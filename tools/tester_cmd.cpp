// tessaro tester: fills and shows the tester area of a module's flash.
//
//   tessaro tester DIR pack HOSTFILE[=NAME]...   the files as a chain of records
//   tessaro tester DIR list                      what the area holds
//
// The area is 256 KB at flash offset 0x13C0000. Each record is the tag
// "TEST", the file's module path (NAME; "\" and the host file's name when
// none is given) in a 32-byte field ending in a NUL, the data's length as a
// little-endian word, and the data padded with zeros to a whole word. pack
// replaces the whole area: the records from its first byte, erased flash
// (0xFF) after them, so the chain ends there. On NOR it writes the flash
// image directly, as a programmer on the bench would; on NAND the area is at
// that logical offset, and the tool attaches the module and erases and writes
// it through the flash library (the relocation table, as bootstart reads it).
// Either way it refuses while a program of the module holds the flash lock,
// unless --force. At the next start with bit
// 0x800000 of config.12 set, bootstart writes the files, erases the area and
// starts the last record whose name ends in ".exe".
//
// Bad input (a missing host file, a bad name, more data than the area holds,
// a module without NOR flash) ends the command with one error line and
// changes nothing.
#include "tester_cmd.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/text.h"
#include "devices/nand_chip.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "flash_lock.h"

namespace fs = std::filesystem;

namespace tessaro_tool {

namespace {

using sim::hex;

constexpr uint32_t kAreaOffset = 0x13C0000;
constexpr uint32_t kAreaLength = 0x40000;
constexpr uint32_t kHeaderBytes = 40;
constexpr uint32_t kNameBytes = 32;  // with the NUL
constexpr uint32_t kLengthOffset = 36;
constexpr char kTag[4] = {'T', 'E', 'S', 'T'};

struct TesterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

uint32_t padded(uint32_t length) { return (length + 3) & ~3u; }

uint32_t get_word(const std::vector<char>& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

void put_word(std::vector<char>& b, size_t at, uint32_t w) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(w >> (8 * i));
}

struct Area {
    sim::Module module;
    uint32_t flash_size;
    fs::path image;  // NOR
    bool nand;
};

Area open_area(const std::string& dir) {
    sim::Module m(dir);
    sim::Profile p = m.profile();
    std::unique_ptr<sim::devices::NorConfig> nor = sim::devices::nor_config_of(p);
    std::unique_ptr<sim::devices::NandConfig> nand = sim::devices::nand_config_of(p);
    if (!nor && !nand)
        throw TesterError("the module's flash is " + p.get("flash") +
                          ": tessaro tester works on NOR and NAND modules");
    uint64_t size = nor ? nor->size() : nand->size();
    if (uint64_t(kAreaOffset) + kAreaLength > size)
        throw TesterError("the tester area " + hex(kAreaOffset) + "+" + hex(kAreaLength) +
                          " lies outside this module's flash (" + hex(static_cast<uint32_t>(size)) +
                          " bytes)");
    if (nor) {
        std::string err = sim::devices::nor_check_image(m.dir(), *nor);
        if (!err.empty()) throw TesterError(err);
    }
    fs::path image = nor ? fs::absolute(m.dir() / sim::devices::kNorImageFile) : fs::path();
    return Area{std::move(m), static_cast<uint32_t>(size), image, !nor};
}

// NAND: the module attached in this process and the flash library ready,
// as on the module itself.
void open_library(const Area& a) {
    sim::attach_module(a.module.dir().string());
    if (FlashInit() != FLASH_KIND_NAND)
        throw TesterError(
            "the module's NAND flash cannot be initialised through the flash library");
    if (uint64_t(kAreaOffset) + kAreaLength > FlashSize)
        throw TesterError("the tester area " + hex(kAreaOffset) + "+" + hex(kAreaLength) +
                          " lies outside this module's logical flash (" + hex(FlashSize) +
                          " bytes)");
}

// The area's bytes.
std::vector<char> read_area(const Area& a) {
    std::vector<char> data(kAreaLength, static_cast<char>(0xFF));
    if (a.nand) {
        open_library(a);
        for (uint32_t done = 0; done < kAreaLength; done += 0x10000)
            if (!FlashRead(data.data() + done, kAreaOffset + done, 0x10000))
                throw TesterError("cannot read the tester area at " + hex(kAreaOffset + done) +
                                  " through the flash library");
        return data;
    }
    std::error_code ec;
    if (!fs::exists(a.image, ec)) return data;
    std::ifstream in(a.image, std::ios::binary);
    if (!in) throw TesterError("cannot read the flash image " + a.image.string());
    in.seekg(kAreaOffset);
    in.read(data.data(), kAreaLength);
    if (in.bad()) throw TesterError("cannot read the flash image " + a.image.string());
    return data;
}

// Every change the command makes to the flash goes through here; `used` is
// how many bytes from the area's start hold records (the rest is erased).
void write_area(const Area& a, const std::vector<char>& data, uint32_t used) {
    if (a.nand) {
        open_library(a);
        if (!FlashErase(kAreaOffset, kAreaLength))
            throw TesterError("the flash library could not erase the tester area");
        if (used && !FlashWrite(data.data(), kAreaOffset, used))
            throw TesterError("the flash library could not write the tester area");
        return;
    }
    std::fstream out(a.image, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) throw TesterError("cannot write the flash image " + a.image.string());
    out.seekp(kAreaOffset);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) throw TesterError("cannot write the flash image " + a.image.string());
}

bool ends_in_exe(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

// A record name: what bootstart writes the file as, 8-bit text of at most
// 31 characters. Printable ASCII only, so that the module sees the very
// characters typed here.
void check_name(const std::string& name, const std::string& arg) {
    if (name.empty()) throw TesterError("empty record name in " + in_quotes(arg));
    if (name.size() >= kNameBytes)
        throw TesterError("record name " + in_quotes(name) + " is " + std::to_string(name.size()) +
                          " characters; at most " + std::to_string(kNameBytes - 1) + " fit");
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7E)
            throw TesterError("record name " + in_quotes(name) +
                              " holds a character that is not printable ASCII");
}

int tester_pack(const std::string& dir, const std::vector<std::string>& files, bool force) {
    Area a = open_area(dir);
    FlashLock lock(a.module.dir(), force);
    std::vector<char> area(kAreaLength, static_cast<char>(0xFF));
    uint32_t at = 0;
    bool program = false;
    for (const std::string& arg : files) {
        // HOSTFILE=NAME splits at the first '='.
        size_t eq = arg.find('=');
        std::string host = eq == std::string::npos ? arg : arg.substr(0, eq);
        std::error_code ec;
        if (host.empty()) throw TesterError("no host file in " + in_quotes(arg));
        if (!fs::exists(host, ec)) throw TesterError("no such host file " + in_quotes(host));
        if (!fs::is_regular_file(host, ec)) throw TesterError(in_quotes(host) + " is not a file");
        std::string name = eq == std::string::npos ? "\\" + fs::path(host).filename().string()
                                                   : arg.substr(eq + 1);
        check_name(name, arg);
        std::string data;
        try {
            data = sim::read_file(host);
        } catch (const sim::ModuleError&) {
            throw TesterError("cannot read host file " + in_quotes(host));
        }
        uint64_t need = uint64_t(kHeaderBytes) + ((uint64_t(data.size()) + 3) & ~uint64_t(3));
        if (need > kAreaLength - at)
            throw TesterError("the files need more than the tester area's " +
                              std::to_string(kAreaLength) + " bytes (at " + in_quotes(host) + ")");
        std::copy(kTag, kTag + 4, area.begin() + at);
        std::fill(area.begin() + at + 4, area.begin() + at + kLengthOffset, '\0');
        std::copy(name.begin(), name.end(), area.begin() + at + 4);
        put_word(area, at + kLengthOffset, static_cast<uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), area.begin() + at + kHeaderBytes);
        uint32_t pad = padded(static_cast<uint32_t>(data.size()));
        std::fill(area.begin() + at + kHeaderBytes + data.size(),
                  area.begin() + at + kHeaderBytes + pad, '\0');
        at += kHeaderBytes + pad;
        program = program || ends_in_exe(name);
    }
    write_area(a, area, at);
    if (!program)
        std::fprintf(stderr,
                     "tessaro: note: no record name ends in .exe; bootstart will write the files "
                     "and start nothing\n");
    return 0;
}

int tester_list(const std::string& dir) {
    Area a = open_area(dir);
    std::vector<char> area = read_area(a);
    uint32_t at = 0, records = 0;
    std::string launch;
    std::printf("%-10s  %8s  %s\n", "offset", "length", "name");
    // The chain as bootstart walks it, as far as the area goes: bootstart
    // itself follows a chain on past the area's end.
    bool beyond = false;
    while (std::equal(kTag, kTag + 4, area.begin() + at)) {
        auto field = area.begin() + at + 4;
        auto nul = std::find(field, field + kNameBytes, '\0');
        if (nul == field + kNameBytes) {
            std::printf("%s  bad record: its name has no end in its %u bytes\n",
                        hex(kAreaOffset + at).c_str(), kNameBytes);
            return 0;
        }
        std::string name(field, nul);
        uint32_t length = get_word(area, at + kLengthOffset);
        std::printf("%s  %8u  %s\n", hex(kAreaOffset + at).c_str(), length, name.c_str());
        if (ends_in_exe(name)) launch = name;
        ++records;
        uint64_t next = uint64_t(at) + kHeaderBytes + ((uint64_t(length) + 3) & ~uint64_t(3));
        if (next + kHeaderBytes > kAreaLength) {
            // The next header, or this record's own data, lies past the area.
            beyond = true;
            at = static_cast<uint32_t>(std::min<uint64_t>(next, kAreaLength));
            break;
        }
        at = static_cast<uint32_t>(next);
    }
    if (beyond)
        std::printf(
            "the chain reaches the end of the area: bootstart reads on into the flash "
            "beyond it, which this list does not show\n");
    if (records == 0) {
        std::printf("no records: the area holds no delivery\n");
        return 0;
    }
    std::printf("%u record%s, %u of %u bytes; ", records, records == 1 ? "" : "s", at, kAreaLength);
    if (launch.empty())
        std::printf("no .exe: bootstart starts nothing\n");
    else
        std::printf("bootstart starts %s\n", launch.c_str());
    return 0;
}

}  // namespace

void add_tester_command(CLI::App& app, std::function<int()>& action) {
    auto* tester = app.add_subcommand("tester",
                                      "Fill or show the tester area of the flash (NAND: at its "
                                      "logical offset) (pack HOSTFILE[=NAME]... | list)");
    static std::string dir, what;
    static std::vector<std::string> files;
    static bool force = false;
    tester->add_option("DIR", dir, "module directory")->required();
    tester->add_flag("--force", force,
                     "pack: write even while a program of the module holds the flash lock");
    tester->add_option("ACTION", what, "pack or list")->required();
    tester->add_option("FILES", files,
                       "pack: host files, each with =NAME for its module path (default \\ and "
                       "the file's name)");
    tester->callback([&action] {
        action = [] {
            auto usage = [](const char* form) {
                std::fprintf(stderr, "tessaro: usage: tessaro tester DIR %s\n", form);
                return 2;
            };
            if (what == "pack")
                return files.empty() ? usage("pack HOSTFILE[=NAME]...")
                                     : tester_pack(dir, files, force);
            if (what == "list") return files.empty() ? tester_list(dir) : usage("list");
            std::fprintf(stderr, "tessaro: unknown tester action \"%s\": expected pack or list\n",
                         what.c_str());
            return 2;
        };
    });
}

}  // namespace tessaro_tool
