// tessaro tester: fills and shows the tester area of a module's flash.
//
//   tessaro tester DIR pack HOSTFILE[=NAME]...   the files as a chain of records
//   tessaro tester DIR list [--json]             what the area holds, and what
//                                                bootstart will do with it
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
// bootstart's walk is not cut at the area's end: a chain that reaches it
// goes on with the header found in the flash beyond, and a header or data
// that passes the end of the flash fails its read, so that nothing starts.
// list (and pack, for what it wrote) walks the chain exactly so, reading the
// flash as bootstart's library reads it, and says where and why the walk
// stops and what bootstart then starts.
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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/text.h"
#include "devices/nand_chip.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "flash_lock.h"
#include "os/paths.h"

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

// ---------------------------------------------------------------------------
// The chain as bootstart walks it
// ---------------------------------------------------------------------------

// The end of the flash as bootstart's library counts it: on NAND the
// logical size, below the spare reserve (the library is ready by then).
uint32_t flash_end(const Area& a) { return a.nand ? FlashSize : a.flash_size; }

// One read of the flash as bootstart's FlashRead makes it: false where that
// read fails (past the end of the flash; on NAND, whatever the flash library
// refuses).
bool read_flash(const Area& a, uint32_t offset, uint32_t length, std::vector<char>& out) {
    out.assign(length, static_cast<char>(0xFF));
    if (offset > flash_end(a) || length > flash_end(a) - offset) return false;
    if (length == 0) return true;
    if (a.nand) return FlashRead(out.data(), offset, length) != 0;
    std::error_code ec;
    if (!fs::exists(a.image, ec)) return true;  // never written: erased
    std::ifstream in(a.image, std::ios::binary);
    if (!in) throw TesterError("cannot read the flash image " + a.image.string());
    in.seekg(offset);
    in.read(out.data(), length);
    if (in.bad()) throw TesterError("cannot read the flash image " + a.image.string());
    return true;
}

struct Record {
    uint32_t offset;  // of its header
    std::string name;
    uint32_t length;
    bool beyond;  // some of it lies past the end of the area
};

// Where and why the walk ends.
enum class End {
    untagged,         // a header without the tag: the chain's normal end
    header_unread,    // the next header cannot be read (it passes the end of the flash)
    name_unended,     // a name without a NUL in its field
    data_past_flash,  // a record's data passes the end of the flash
    data_unread,      // the flash library cannot read a record's data
    no_folder,        // the module has no folder for a record's file now
};

struct Walk {
    std::vector<Record> records;
    End end = End::untagged;
    uint32_t end_offset = 0;  // the header (or data, for the data ends) where it ends
    std::string tag;          // End::untagged: the four bytes found instead of "TEST"
    std::string launch;       // the last ".exe" named, as bootstart copies it
    bool beyond = false;      // the walk read past the end of the area
    std::string problem;      // End::no_folder: what the module lacks
};

bool stops(End e) { return e != End::untagged; }

// The name as the module's text: each byte one character, as bootstart
// widens it.
std::u16string widened(const std::string& name) {
    std::u16string w;
    for (unsigned char c : name) w += static_cast<char16_t>(c);
    return w;
}

// The name for a line of text: bytes that are not printable ASCII as \xNN.
std::string shown(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// bootstart's walk, step for step, without writing anything: the records it
// finds, from the area's start on into the flash beyond when the chain goes
// on there, and the step at which it stops. `check_files` also asks the
// module's file system (attached) whether each file could be created now.
Walk walk_chain(const Area& a, bool check_files) {
    Walk w;
    uint32_t offset = kAreaOffset;
    const uint32_t area_end = kAreaOffset + kAreaLength;
    std::vector<char> header, data;
    if (!read_flash(a, offset, kHeaderBytes, header)) {
        w.end = End::header_unread;
        w.end_offset = offset;
        return w;
    }
    for (;;) {
        if (!std::equal(kTag, kTag + 4, header.begin())) {
            w.end = End::untagged;
            w.end_offset = offset;
            w.tag.assign(header.begin(), header.begin() + 4);
            return w;
        }
        auto field = header.begin() + 4;
        auto nul = std::find(field, field + kNameBytes, '\0');
        if (nul == field + kNameBytes) {
            w.end = End::name_unended;
            w.end_offset = offset;
            return w;
        }
        Record r{offset, std::string(field, nul), get_word(header, kLengthOffset), false};
        uint64_t data_end = uint64_t(offset) + kHeaderBytes + r.length;
        r.beyond = offset + kHeaderBytes > area_end || data_end > area_end;
        w.beyond = w.beyond || r.beyond;
        if (ends_in_exe(r.name)) w.launch = r.name;
        w.records.push_back(r);
        if (check_files) {
            sim::os::ResolvedPath p = sim::os::resolve_path(widened(r.name));
            std::error_code ec;
            if (p.error || (p.exists && fs::is_directory(p.host, ec))) {
                w.end = End::no_folder;
                w.end_offset = offset;
                switch (p.error) {
                case 0: w.problem = "a folder of that name is there now"; break;
                case ERROR_PATH_NOT_FOUND:
                    w.problem = "its folder does not exist on the module now";
                    break;
                case ERROR_NO_NETWORK: w.problem = "the module's network is not ready now"; break;
                case ERROR_BAD_NETPATH:
                case ERROR_BAD_NET_NAME:
                case ERROR_BAD_PATHNAME:
                    w.problem = "no such network share on the module now";
                    break;
                default:
                    w.problem =
                        "the module refuses the name (error " + std::to_string(p.error) + ")";
                    if (r.name.find('/') != std::string::npos)
                        w.problem += "; module paths separate names with \"\\\"";
                }
                return w;
            }
        }
        if (r.length > flash_end(a) - (offset + kHeaderBytes)) {
            w.end = End::data_past_flash;
            w.end_offset = offset + kHeaderBytes;
            return w;
        }
        // The data is read whole, padding and all: a read that passes the end
        // of the flash fails. (The tool reads NAND in pieces, to the same end.)
        uint32_t pad = padded(r.length);
        bool readable = pad <= flash_end(a) - (offset + kHeaderBytes);
        for (uint32_t done = 0; readable && a.nand && done < pad; done += 0x10000)
            readable = read_flash(a, offset + kHeaderBytes + done,
                                  std::min<uint32_t>(0x10000, pad - done), data);
        if (!readable) {
            w.end = End::data_unread;
            w.end_offset = offset + kHeaderBytes;
            return w;
        }
        uint64_t next = uint64_t(offset) + kHeaderBytes + pad;
        if (next > flash_end(a) ||
            !read_flash(a, static_cast<uint32_t>(next), kHeaderBytes, header)) {
            w.end = End::header_unread;
            w.end_offset = static_cast<uint32_t>(std::min<uint64_t>(next, 0xFFFFFFFFu));
            w.beyond = w.beyond || next + kHeaderBytes > area_end;
            return w;
        }
        offset = static_cast<uint32_t>(next);
        if (offset + kHeaderBytes > area_end) w.beyond = true;
    }
}

std::string bytes_hex(const std::string& b) {
    std::string out;
    for (unsigned char c : b) {
        char x[4];
        std::snprintf(x, sizeof x, "%s%02X", out.empty() ? "" : " ", c);
        out += x;
    }
    return out;
}

std::string count(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What stopped the walk early, as a line (no line for the chain's normal
// end inside the area).
std::string end_line(const Walk& w, const Area& a) {
    const Record* last = w.records.empty() ? nullptr : &w.records.back();
    std::string at = hex(w.end_offset);
    switch (w.end) {
    case End::untagged:
        if (w.end_offset < kAreaOffset + kAreaLength) return "";
        return "the chain ends at " + at + ", beyond the area: no \"TEST\" tag there (" +
               bytes_hex(w.tag) + ")";
    case End::header_unread:
        return "the next header, at " + at + ", passes the end of the flash (" + hex(flash_end(a)) +
               "): bootstart cannot read it (\"ERROR Reading Header from Flash\") and stops";
    case End::name_unended:
        return "bad record at " + at + ": its name has no end in its " +
               std::to_string(kNameBytes) + " bytes; bootstart stops there";
    case End::data_past_flash:
        return "the data of " + shown(last->name) + " (" + std::to_string(last->length) +
               " bytes from " + at + ") passes the end of the flash (" + hex(flash_end(a)) +
               "): bootstart creates the file empty, cannot read the data (\"ERROR Reading "
               "Data from Flash\") and stops";
    case End::data_unread:
        return "the data of " + shown(last->name) + " at " + at +
               " cannot be read through the flash library: bootstart creates the file empty "
               "(\"ERROR Reading Data from Flash\") and stops";
    case End::no_folder:
        return "bootstart cannot create " + shown(last->name) + " (\"ERROR Creating " +
               shown(last->name) + " File\") and stops there: " + w.problem;
    }
    return "";
}

// What bootstart does with the chain at its next start with the tester
// asked for: the summary line's end.
std::string outcome(const Walk& w) {
    if (stops(w.end))
        return "bootstart stops at the fault and starts nothing; it keeps the area and tries "
               "again at every start";
    if (w.launch.empty()) return "no .exe: bootstart starts nothing";
    std::string s = "bootstart starts " + shown(w.launch);
    size_t outside = 0;
    for (const Record& r : w.records)
        if (r.offset >= kAreaOffset + kAreaLength) ++outside;
    if (outside)
        s += "; it erases only the area, so the " + count(outside, "record", "records") +
             " beyond it stay" + (outside == 1 ? "s" : "") + " in the flash";
    return s;
}

const char* end_name(End e) {
    switch (e) {
    case End::untagged: return "untagged";
    case End::header_unread: return "header-past-flash";
    case End::name_unended: return "name-without-end";
    case End::data_past_flash: return "data-past-flash";
    case End::data_unread: return "data-unreadable";
    case End::no_folder: return "cannot-create-file";
    }
    return "";
}

// A JSON string: the module's text (each byte one character) with
// everything outside printable ASCII as \u00XX.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        }
    }
    return out + "\"";
}

// How many bytes of the area the chain occupies, from its start.
uint32_t used_bytes(const Walk& w) {
    uint64_t end = kAreaOffset;
    if (!w.records.empty()) {
        const Record& r = w.records.back();
        end = uint64_t(r.offset) + kHeaderBytes + padded(r.length);
    }
    if (w.end == End::name_unended) end = uint64_t(w.end_offset) + kHeaderBytes;
    return static_cast<uint32_t>(std::min<uint64_t>(end - kAreaOffset, kAreaLength));
}

int tester_pack(const std::string& dir, const std::vector<std::string>& files, bool force) {
    Area a = open_area(dir);
    FlashLock lock(a.module.dir(), force);
    sim::attach_module(a.module.dir());  // for the names' checks
    std::vector<char> area(kAreaLength, static_cast<char>(0xFF));
    uint32_t at = 0;
    bool program = false;
    std::string last_program;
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
        // A name the module's file system never takes: bootstart could not
        // create its file, whatever folders the module has.
        if (sim::os::resolve_path(widened(name)).error == ERROR_INVALID_NAME)
            throw TesterError(
                "record name " + in_quotes(name) + " is no valid module path (bad name)" +
                (name.find('/') != std::string::npos ? "; module paths separate names with \"\\\""
                                                     : ""));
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
        if (ends_in_exe(name)) last_program = name;
        program = program || ends_in_exe(name);
    }
    write_area(a, area, at);
    // What bootstart will make of it: the chain as it walks it, which an
    // area filled to its last byte continues into the flash beyond.
    if (!a.nand) sim::attach_module(a.module.dir());
    Walk w = walk_chain(a, true);
    std::string line = end_line(w, a);
    if (w.beyond)
        std::fprintf(stderr,
                     "tessaro: note: the records fill the area to its end, so bootstart reads "
                     "the next header beyond it; %s\n",
                     line.empty() ? "the chain goes on there" : line.c_str());
    else if (!line.empty())
        std::fprintf(stderr, "tessaro: note: %s\n", line.c_str());
    if (!program)
        std::fprintf(stderr,
                     "tessaro: note: no record name ends in .exe; bootstart will write the files "
                     "and start nothing\n");
    else if (!stops(w.end) && w.launch != last_program)
        std::fprintf(stderr, "tessaro: note: bootstart will start %s, named beyond the area\n",
                     shown(w.launch).c_str());
    return 0;
}

void print_walk(const Area& a, const Walk& w) {
    const uint32_t area_end = kAreaOffset + kAreaLength;
    std::printf("%-10s  %8s  %s\n", "offset", "length", "name");
    bool crossed = false;
    for (const Record& r : w.records) {
        if (r.offset + kHeaderBytes > area_end && !crossed) {
            std::printf("-- the end of the area, %s: bootstart reads on into the flash beyond --\n",
                        hex(area_end).c_str());
            crossed = true;
        }
        std::printf("%s  %8u  %s%s\n", hex(r.offset).c_str(), r.length, shown(r.name).c_str(),
                    r.beyond && r.offset + kHeaderBytes <= area_end
                        ? "  (runs past the end of the area)"
                        : "");
    }
    if (w.beyond && !crossed &&
        (w.end_offset + kHeaderBytes > area_end || w.end == End::header_unread))
        std::printf("-- the end of the area, %s: bootstart reads on into the flash beyond --\n",
                    hex(area_end).c_str());
    std::string line = end_line(w, a);
    if (!line.empty()) std::printf("%s\n", line.c_str());
}

int tester_list(const std::string& dir, bool json) {
    Area a = open_area(dir);
    if (a.nand)
        open_library(a);
    else
        sim::attach_module(a.module.dir());
    Walk w = walk_chain(a, true);
    std::optional<std::vector<uint8_t>> gate = a.module.profile().config_setting(12);
    bool asked = gate && gate->size() >= 3 && ((*gate)[2] & 0x80) != 0;
    uint32_t used = used_bytes(w);
    if (json) {
        std::printf("{\"area\": {\"offset\": %u, \"length\": %u}, \"flash_size\": %u,\n",
                    kAreaOffset, kAreaLength, flash_end(a));
        std::printf(" \"extraction_asked\": %s,\n", asked ? "true" : "false");
        std::printf(" \"records\": [");
        for (size_t i = 0; i < w.records.size(); ++i) {
            const Record& r = w.records[i];
            std::printf(
                "%s\n  {\"offset\": %u, \"length\": %u, \"name\": %s, "
                "\"beyond_area\": %s}",
                i ? "," : "", r.offset, r.length, json_string(r.name).c_str(),
                r.beyond ? "true" : "false");
        }
        std::printf("%s],\n", w.records.empty() ? "" : "\n ");
        std::printf(" \"used_bytes\": %u, \"beyond_area\": %s,\n", used,
                    w.beyond ? "true" : "false");
        std::printf(" \"end\": {\"reason\": \"%s\", \"offset\": %u},\n", end_name(w.end),
                    w.end_offset);
        bool starts = !stops(w.end) && !w.launch.empty();
        std::printf(" \"starts\": %s,\n", starts ? json_string(w.launch).c_str() : "null");
        std::string said = w.records.empty() && !stops(w.end)
                               ? "no records: the area holds no delivery"
                               : outcome(w);
        std::string stop = end_line(w, a);
        std::printf(" \"problem\": %s,\n", stop.empty() ? "null" : json_string(stop).c_str());
        std::printf(" \"outcome\": %s}\n", json_string(said).c_str());
        return 0;
    }
    print_walk(a, w);
    if (w.records.empty() && !stops(w.end)) {
        std::printf("no records: the area holds no delivery\n");
    } else {
        std::printf("%s, %u of %u bytes; %s\n",
                    count(w.records.size(), "record", "records").c_str(), used, kAreaLength,
                    outcome(w).c_str());
    }
    if (!asked)
        std::printf(
            "(bootstart looks at the area only while bit 0x800000 of config.12 is set; "
            "it is not)\n");
    return 0;
}

}  // namespace

void add_tester_command(CLI::App& app, std::function<int()>& action) {
    auto* tester = app.add_subcommand("tester",
                                      "Fill or show the tester area of the flash (NAND: at its "
                                      "logical offset) (pack HOSTFILE[=NAME]... | list)");
    static std::string dir, what;
    static std::vector<std::string> files;
    static bool force = false, json = false;
    tester->add_option("DIR", dir, "module directory")->required();
    tester->add_flag("--json", json, "list: the chain and its outcome as one JSON object");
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
                return files.empty() || json ? usage("pack HOSTFILE[=NAME]...")
                                             : tester_pack(dir, files, force);
            if (what == "list")
                return files.empty() ? tester_list(dir, json) : usage("list [--json]");
            std::fprintf(stderr, "tessaro: unknown tester action \"%s\": expected pack or list\n",
                         what.c_str());
            return 2;
        };
    });
}

}  // namespace tessaro_tool
