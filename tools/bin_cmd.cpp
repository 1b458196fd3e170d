// tessaro bin: Windows CE BIN image files on the host.
//
//   tessaro bin show FILE [--module DIR] [--json]
//       the header, every record (address, length, checksum and whether the
//       data sums to it), the end record and anything wrong; exit status 1
//       when the image is not sound (what an updater would refuse), with a
//       note and exit status 0 for bytes after the end record, which an
//       updater never reads; a record outside the image's span (start and
//       length of the header) is a problem; with --module, where each
//       record would land in that module's flash (Flashwright's placement:
//       its translation rows and the OS image offset of the kernel's
//       setting 5), the blocks its erase would cover, the regions of the
//       flash map (tessaro flash DIR map) they overwrite and what the
//       overwrite warning would list; nothing is run or written
//   tessaro bin make OUT --start S --length L [--record ADDR:FILE]... [--entry E]
//       writes a valid image: the header, one record per --record with the
//       bytes of the host FILE placed at ADDR, and the end record carrying
//       the entry point E (default 0)
//
// The format: "B000FF\n", image start and length, then records of address,
// data length and checksum (32-bit little-endian; the checksum is the sum of
// the data bytes modulo 2^32) followed by the data, up to a record whose
// address and checksum are both 0. Numbers are decimal or 0x-hex.
#include "bin_cmd.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/profile.h"
#include "core/text.h"
#include "flash_lock.h"
#include "flash_map.h"
#include "flashwright.h"
#include "json.h"
#include "options.h"

namespace fs = std::filesystem;

namespace tessaro_tool {

namespace {

using sim::hex;

struct BinError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr char kSignature[] = "B000FF\n";
constexpr size_t kSignatureSize = 7;
constexpr size_t kHeaderSize = 15;
constexpr size_t kRecordHeaderSize = 12;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

uint32_t parse_number(const std::string& text, const std::string& what) {
    if (auto v = sim::parse_word(text)) return *v;
    throw BinError("bad " + what + " " + quoted(text) +
                   ": expected a number in decimal or 0x-hex, below 4 GB");
}

std::string read_host_file(const std::string& name) {
    std::error_code ec;
    if (!fs::exists(name, ec)) throw BinError("no such host file " + quoted(name));
    if (!fs::is_regular_file(name, ec)) throw BinError(quoted(name) + " is not a file");
    std::ifstream in(name, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    if (!in && !in.eof()) throw BinError("cannot read host file " + quoted(name));
    return data.str();
}

uint32_t word_at(const std::string& data, size_t at) {
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i)
        w = (w << 8) | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
    return w;
}

void put_word(std::string& out, uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
}

uint32_t byte_sum(const std::string& data, size_t from, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += static_cast<uint8_t>(data[from + i]);
    return sum;
}

// ---------------------------------------------------------------------------
// show
// ---------------------------------------------------------------------------

struct Record {
    unsigned number;
    size_t at;  // file offset of its header
    uint32_t address, length, checksum, sum;
    bool complete;  // all its data is in the file
    bool outside;   // lies outside the image's span
};

// What show finds, in the order the text gives it.
struct Report {
    size_t size = 0;
    bool signature = false, header = false;
    uint32_t start = 0, length = 0;
    std::vector<Record> records;
    bool end_found = false;
    size_t end_at = 0;
    uint32_t entry = 0;
    size_t trailing = 0;
    std::vector<std::string> problems;
};

Report read_report(const std::string& data) {
    Report r;
    r.size = data.size();
    if (data.size() < kSignatureSize || data.compare(0, kSignatureSize, kSignature) != 0) {
        r.problems.push_back("not a BIN image: the file does not begin with \"B000FF\\n\"");
        return r;
    }
    r.signature = true;
    if (data.size() < kHeaderSize) {
        r.problems.push_back("the file ends inside the header (" + std::to_string(data.size()) +
                             " of " + std::to_string(kHeaderSize) + " bytes)");
        return r;
    }
    r.header = true;
    r.start = word_at(data, 7);
    r.length = word_at(data, 11);
    size_t at = kHeaderSize;
    for (unsigned n = 1;; ++n) {
        if (data.size() - at < kRecordHeaderSize) {
            r.problems.push_back("the file ends inside the header of record " + std::to_string(n) +
                                 " (offset " + std::to_string(at) + ")");
            break;
        }
        Record rec{n,    at,   word_at(data, at), word_at(data, at + 4), word_at(data, at + 8), 0,
                   true, false};
        if (rec.address == 0 && rec.checksum == 0) {
            r.end_found = true;
            r.end_at = at;
            r.entry = rec.length;
            at += kRecordHeaderSize;
            // Reading stops at the end record: what follows it is never
            // read, so it is not a reason to refuse the image.
            r.trailing = data.size() - at;
            break;
        }
        at += kRecordHeaderSize;
        if (data.size() - at < rec.length) {
            rec.complete = false;
            r.records.push_back(rec);
            r.problems.push_back("the file ends inside record " + std::to_string(n) + ": " +
                                 std::to_string(data.size() - at) + " of " +
                                 std::to_string(rec.length) + " data bytes");
            break;
        }
        rec.sum = byte_sum(data, at, rec.length);
        if (rec.sum != rec.checksum)
            r.problems.push_back("record " + std::to_string(n) + ": the data sums to " +
                                 hex(rec.sum) + ", not to its checksum " + hex(rec.checksum));
        // Every byte of a record must lie in the image's span [start, start +
        // length), wherever the image is placed: an updater refuses the image
        // otherwise. A record without data places no byte.
        uint32_t into = rec.address - r.start;
        if (rec.length != 0 && (into > r.length || rec.length > r.length - into)) {
            rec.outside = true;
            r.problems.push_back("record " + std::to_string(n) +
                                 " lies outside the image's span (" + counted(r.length, "byte") +
                                 " from " + hex(r.start) + ")");
        }
        r.records.push_back(rec);
        at += rec.length;
    }
    return r;
}

void print_report(const std::string& file, const Report& r) {
    std::printf("file %s, %s\n", quoted(file).c_str(), counted(r.size, "byte").c_str());
    if (!r.header) {
        std::printf("problem: %s\n", r.problems[0].c_str());
        return;
    }
    std::printf("image start %s, length %s (%u)\n", hex(r.start).c_str(), hex(r.length).c_str(),
                r.length);
    for (const Record& rec : r.records) {
        if (!rec.complete) {
            std::printf("record %u: address %s, length %s (%u), checksum %s\n", rec.number,
                        hex(rec.address).c_str(), hex(rec.length).c_str(), rec.length,
                        hex(rec.checksum).c_str());
            break;
        }
        std::printf(
            "record %u: address %s, length %s (%u), checksum %s, %s\n", rec.number,
            hex(rec.address).c_str(), hex(rec.length).c_str(), rec.length,
            hex(rec.checksum).c_str(),
            rec.sum == rec.checksum ? "ok" : ("BAD (data sums to " + hex(rec.sum) + ")").c_str());
        if (rec.outside)
            std::printf("problem: record %u lies outside the image's span (%s from %s)\n",
                        rec.number, counted(r.length, "byte").c_str(), hex(r.start).c_str());
    }
    if (!r.end_found) {
        std::printf("problem: %s\n", r.problems.back().c_str());
    } else {
        std::printf("end record at offset %zu: entry %s\n", r.end_at, hex(r.entry).c_str());
        if (r.trailing)
            std::printf("note: %s after the end record, which an updater does not read\n",
                        counted(r.trailing, "byte").c_str());
    }
}

// ---- Where the image would land on a module -------------------------------

struct Landing {
    uint32_t delta = 0, image_start = 0;
    const char* placement = "";
    std::vector<std::pair<uint32_t, std::vector<std::string>>> records;  // offset, areas
    std::vector<bool> boot_area;  // per record: NAND, collected and programmed last
    uint32_t erase_first = 0;
    uint64_t erase_length = 0;
    std::vector<std::string> erased;   // areas the erase overwrites
    std::vector<std::string> warning;  // regions the overwrite warning names
    std::string refusal;               // why Flashwright would refuse the image
    bool erased_outside = false;       // written flash outside every area is erased
};

std::vector<std::string> areas_in(const FlashMap& map, uint64_t start, uint64_t length) {
    std::vector<std::string> names;
    for (const MapArea& a : map.areas)
        if (a.overlaps(start, length)) names.push_back(a.name);
    return names;
}

Landing land(const Report& r, const FlashMap& map) {
    Landing l;
    int placement = ImagePlacement(r.start);
    l.delta = ImageAddressDelta(r.start, placement == IMAGE_AT_OS ? map.os_offset : 0);
    l.image_start = r.start + l.delta;
    l.placement = placement == IMAGE_AT_ZERO ? "a boot-area image: placed from flash offset 0"
                  : placement == IMAGE_AT_OS
                      ? (map.os_offset_from_kernel
                             ? "an OS image: placed at the kernel's OS image offset (config.5 "
                               "word 0)"
                             : "an OS image: placed at the default OS image offset (config.5 "
                               "unanswered)")
                      : "neither: the image start is taken as the flash offset";

    // The erase covers the whole blocks of the span.
    const uint64_t span_end = uint64_t(l.image_start) + r.length;
    bool fits = r.length == 0 || span_end <= map.size;
    if (r.length && fits) {
        for (const MapBlock& b : map.blocks) {
            if (uint64_t(b.start) + b.size <= l.image_start || b.start >= span_end) continue;
            if (l.erase_length == 0) l.erase_first = b.start;
            l.erase_length = uint64_t(b.start) + b.size - l.erase_first;
            if (b.area < 0 && b.written) l.erased_outside = true;
        }
        l.erased = areas_in(map, l.erase_first, l.erase_length);
    }
    if (!fits) {
        char t[200];
        std::snprintf(t, sizeof t,
                      "the image at flash offset %s, %u bytes erased in whole blocks, runs past "
                      "the end of the flash at %s",
                      hex(l.image_start).c_str(), r.length, hex(map.size).c_str());
        l.refusal = t;
    }
    BinBounds bounds = {l.delta, l.image_start, r.length, map.size};
    for (const Record& rec : r.records) {
        BinRecord br = {rec.address, rec.length, rec.checksum};
        DWORD offset = 0;
        int status = BinPlaceRecord(&br, &bounds, &offset);
        l.records.push_back({offset, areas_in(map, offset, rec.length)});
        l.boot_area.push_back(map.nand && offset < BOOT_AREA_SIZE && rec.length);
        if (l.refusal.empty() && status != BIN_OK && rec.complete) {
            l.refusal = "record " + std::to_string(rec.number) + " lands at flash offset " +
                        hex(offset) +
                        (status == BIN_PAST_FLASH ? " and runs past the end of the flash"
                                                  : " outside the image's span");
        }
    }
    // The warning compares the span with each region in 32 bits, as the
    // updater does.
    for (int i = 0; i < FlashMap::kRegions; ++i) {
        const MapArea& a = map.areas[i];
        uint32_t s = a.start, n = static_cast<uint32_t>(a.length);
        if (n != 0 && l.image_start < s + n && l.image_start + r.length > s)
            l.warning.push_back(a.name);
    }
    return l;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "no region" : out;
}

void print_landing(const std::string& dir, const Report& r, const FlashMap& map, const Landing& l) {
    std::printf("\non module %s (%s, %s bytes):\n", dir.c_str(), map.device.c_str(),
                hex(map.size).c_str());
    std::printf("placement    %s; image start %s at flash offset %s\n", l.placement,
                hex(r.start).c_str(), hex(l.image_start).c_str());
    for (size_t i = 0; i < r.records.size(); ++i) {
        const Record& rec = r.records[i];
        uint32_t off = l.records[i].first;
        if (rec.length == 0) {
            std::printf("record %u     at %s, no data\n", rec.number, hex(off).c_str());
            continue;
        }
        std::printf("record %u     %s-%s: %s%s\n", rec.number, hex(off).c_str(),
                    hex(uint32_t(off + rec.length - 1)).c_str(), join(l.records[i].second).c_str(),
                    l.boot_area[i] ? " (below 0x00040000 on NAND: collected and programmed "
                                     "last, with the boot area; bytes from 0x0003F800 on are "
                                     "never programmed)"
                                   : "");
    }
    if (!l.refusal.empty()) {
        std::printf("Flashwright  refuses the image: %s; nothing is changed\n", l.refusal.c_str());
        return;
    }
    if (r.length == 0) {
        std::printf("erase        nothing (the image's span is empty)\n");
        return;
    }
    std::printf("erase        %s-%s (the whole blocks of the image's span): overwrites %s%s\n",
                hex(l.erase_first).c_str(),
                hex(uint32_t(l.erase_first + l.erase_length - 1)).c_str(), join(l.erased).c_str(),
                l.erased_outside ? ", and written flash outside every region" : "");
    if (l.warning.empty())
        std::printf("warning      none: the span overlaps no region of Flashwright's map\n");
    else
        std::printf(
            "warning      an interactive update asks first; the box lists: %s (an unattended "
            "/u does not ask)\n",
            join(l.warning).c_str());
}

void report_json(const std::string& file, const Report& r, const FlashMap* map, const Landing* l) {
    Json j;
    j.begin_object();
    j.field("file", file);
    j.field("size", uint64_t(r.size));
    j.field("signature", r.signature);
    if (r.header) {
        j.field_hex("start", r.start);
        j.field("length", r.length);
    }
    j.key("records").begin_array();
    for (size_t i = 0; i < r.records.size(); ++i) {
        const Record& rec = r.records[i];
        j.begin_object();
        j.field("number", rec.number);
        j.field("file_offset", uint64_t(rec.at));
        j.field_hex("address", rec.address);
        j.field("length", rec.length);
        j.field_hex("checksum", rec.checksum);
        j.field("complete", rec.complete);
        if (rec.complete) {
            j.field_hex("sum", rec.sum);
            j.field("checksum_ok", rec.sum == rec.checksum);
        }
        j.field("inside_span", !rec.outside);
        if (l) {
            j.field_hex("flash_offset", l->records[i].first);
            j.key("regions").begin_array();
            for (const auto& n : l->records[i].second) j.str(n);
            j.end_array();
            if (l->boot_area[i]) j.field("boot_area_programmed_last", true);
        }
        j.end_object();
    }
    j.end_array();
    j.key("end_record");
    if (r.end_found)
        j.begin_object()
            .field("file_offset", uint64_t(r.end_at))
            .field_hex("entry", r.entry)
            .end_object();
    else
        j.null();
    j.field("bytes_after_end_record", uint64_t(r.trailing));
    j.key("problems").begin_array();
    for (const auto& p : r.problems) j.str(p);
    j.end_array();
    j.field("ok", r.problems.empty());
    if (map && l) {
        j.key("module").begin_object();
        j.field("flash", map->device);
        j.field_hex("flash_size", map->size);
        j.field("placement", l->placement);
        j.field_hex("image_offset", l->image_start);
        if (!l->refusal.empty()) {
            j.field("refused", l->refusal);
        } else if (r.length) {
            j.key("erase").begin_object();
            j.field_hex("start", l->erase_first);
            j.field("length", uint64_t(l->erase_length));
            j.key("overwrites").begin_array();
            for (const auto& n : l->erased) j.str(n);
            j.end_array();
            j.field("written_flash_outside_regions", l->erased_outside);
            j.end_object();
        }
        j.key("warning").begin_array();
        for (const auto& n : l->warning) j.str(n);
        j.end_array();
        j.end_object();
    }
    j.end_object();
    j.print();
}

int cmd_show(const std::string& file, const std::string& module, bool json, bool force) {
    std::string data = read_host_file(file);
    Report r = read_report(data);
    std::optional<FlashMap> map;
    std::optional<Landing> landing;
    if (!module.empty() && r.header) {
        // The map reads the flash: not while a program writes it.
        FlashLock lock(sim::Module(module).dir(), force, "reads anyway");
        map = build_flash_map(module);
        landing = land(r, *map);
    }
    if (json) {
        report_json(file, r, map ? &*map : nullptr, landing ? &*landing : nullptr);
    } else {
        print_report(file, r);
        if (map) print_landing(module, r, *map, *landing);
        if (!r.header) {
            // the one problem is already said
        } else if (!r.problems.empty())
            std::printf("%zu problem%s\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
        else
            std::printf("ok\n");
    }
    return r.problems.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// make
// ---------------------------------------------------------------------------

int cmd_make(const std::string& out, const std::string& start_text, const std::string& length_text,
             const std::vector<std::string>& records, const std::string& entry_text) {
    uint32_t start = parse_number(start_text, "--start");
    uint32_t length = parse_number(length_text, "--length");
    uint32_t entry = entry_text.empty() ? 0 : parse_number(entry_text, "--entry");

    std::string image(kSignature, kSignatureSize);
    put_word(image, start);
    put_word(image, length);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& desc = records[i];
        size_t colon = desc.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == desc.size())
            throw BinError("bad --record " + quoted(desc) + ": expected ADDR:FILE");
        uint32_t address = parse_number(desc.substr(0, colon), "--record address");
        std::string bytes = read_host_file(desc.substr(colon + 1));
        if (bytes.size() > 0xFFFFFFFFull)
            throw BinError("record file " + quoted(desc.substr(colon + 1)) + " is 4 GB or more");
        uint32_t sum = byte_sum(bytes, 0, bytes.size());
        // A record at address 0 whose data sums to 0 reads as the end record.
        if (address == 0 && sum == 0)
            throw BinError("--record " + quoted(desc) +
                           ": data at address 0 that sums to 0 would read as the end record");
        put_word(image, address);
        put_word(image, static_cast<uint32_t>(bytes.size()));
        put_word(image, sum);
        image += bytes;
    }
    put_word(image, 0);
    put_word(image, entry);
    put_word(image, 0);

    std::error_code ec;
    if (fs::is_directory(out, ec)) throw BinError(quoted(out) + " is a folder");
    fs::path tmp = fs::path(out).concat(".tmp");
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o.write(image.data(), static_cast<std::streamsize>(image.size()));
        o.close();
        if (!o) {
            fs::remove(tmp, ec);
            throw BinError("cannot write " + quoted(out));
        }
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw BinError("cannot write " + quoted(out));
    }
    return 0;
}

}  // namespace

void add_bin_command(CLI::App& app, std::function<int()>& action) {
    auto* bin = app.add_subcommand("bin", "Show or make a Windows CE BIN image file");
    bin->require_subcommand(1);

    struct Options {
        std::string file, out, start, length, entry, module;
        bool json = false, force = false;
        std::vector<std::string> records;
    };
    static Options o;

    auto* show = bin->add_subcommand("show", "Check a BIN file: header, records, checksums");
    show->add_option("FILE", o.file, "BIN file")->required();
    show->add_option("--module", o.module,
                     "module directory: where each record would land in its flash, as "
                     "Flashwright places the image, and which regions it would overwrite")
        ->check(non_empty());
    show->add_flag("--json", o.json, "print one JSON object");
    show->add_flag("--force", o.force,
                   "--module: read the flash even while a program of the module holds the flash "
                   "lock");
    show->callback(
        [&action] { action = [] { return cmd_show(o.file, o.module, o.json, o.force); }; });

    auto* make = bin->add_subcommand("make", "Write a BIN file");
    make->add_option("OUT", o.out, "BIN file to write")->required();
    make->add_option("--start", o.start, "image start address")->required()->check(non_empty());
    make->add_option("--length", o.length, "image length in bytes")->required()->check(non_empty());
    make->add_option("--record", o.records, "ADDR:FILE, a record of FILE's bytes at ADDR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(non_empty());
    make->add_option("--entry", o.entry, "entry point in the end record (default 0)")
        ->check(non_empty());
    make->callback([&action] {
        action = [] { return cmd_make(o.out, o.start, o.length, o.records, o.entry); };
    });
}

}  // namespace tessaro_tool
