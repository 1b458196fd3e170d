// tessaro flash: shows, reads, loads, erases and dumps the flash of a module.
//
//   tessaro flash DIR info                          device, geometry, lock state or
//                                                   bad blocks, faults
//   tessaro flash DIR read OFFSET LENGTH [-o FILE]  hex dump, or raw bytes to FILE
//   tessaro flash DIR load OFFSET FILE              bytes of FILE into the flash
//   tessaro flash DIR erase OFFSET LENGTH           whole blocks to all ones
//   tessaro flash DIR dump FILE [OFFSET LENGTH]     the flash (or a range) to FILE
//   tessaro flash DIR bad                           NAND: factory-marked, failing and
//                                                   worn-out blocks, erase counts
//   tessaro flash DIR table                         NAND: the relocation table in flash,
//                                                   spares, the shared map's differences
//   tessaro flash DIR map [--svg FILE]              the regions of Flashwright's map, the
//                                                   tester area, blank and written blocks
//   tessaro flash DIR crc32 OFFSET LENGTH           the CRC-32 of a range (zlib's, IEEE)
//
// info and map take --json: the same facts as one JSON object.
//
// load and erase write the contents files directly, as a programmer on the
// bench would: no command sequences, no lock bits, no AND-programming, no
// virtual time, no erase counted. Offsets and lengths are decimal or 0x-hex;
// a bad value or a range outside the flash ends the command with one error
// line and changes nothing. They refuse while a program of the module holds
// the flash lock ("OnModuleFlash"), unless --force.
//
// NOR offsets are bus offsets from physical 0. NAND offsets are logical:
// the tool attaches the module and goes through the flash library as every
// program on the module does (the relocation table in flash, the boot-area
// read and write rules), so load programs and erase erases as FlashWrite and
// FlashErase do. With --physical they are physical
// controller offsets, as the flash library's controller backend gives them,
// written directly like the NOR image: on a 16-bit pair, byte 2i of a page is the low-lane device's
// and 2i+1 the high-lane device's, except in block 0, which the controller reaches in 8-bit form on
// the low-lane device alone: its block 0 in the first half and, as the bus addresses it, the low
// lane of its block 1 in the second. With --oob, read, load and dump take whole pages in the usual
// raw layout: each page's data followed by its spare bytes.
#include "flash_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/module.h"
#include "core/text.h"
#include "devices/nand_chip.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "flash/nand.h"
#include "flash_lock.h"
#include "flash_map.h"
#include "flash_verify.h"
#include "host_tool.h"
#include "json.h"
#include "options.h"

namespace fs = std::filesystem;
using sim::devices::NandConfig;
using sim::devices::NorConfig;

namespace tessaro_tool {

namespace {

using sim::hex;

struct FlashError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A 32-bit value in decimal or 0x-hex; nothing else (no sign, no blanks).
uint32_t parse_value(const std::string& text, const char* what) {
    if (auto v = sim::parse_word(text)) return *v;
    throw FlashError("bad " + std::string(what) + " \"" + text +
                     "\": expected a number in decimal or 0x-hex, below 4 GB");
}

struct Flash {
    sim::Module module;
    sim::Profile profile;
    NorConfig nor;
    fs::path image;
};

// The options every action takes besides its arguments.
struct Options {
    std::string out;  // read: -o FILE
    bool physical = false;
    bool oob = false;
    bool force = false;  // load, erase: write although a program holds the flash lock
    bool json = false;   // info, map: one JSON object
    std::string svg;     // map: also an SVG picture into this host file
};

// The CRC-32 of zlib, gzip and PNG (IEEE 802.3: polynomial 0x04C11DB7
// reflected, initial value and final XOR all ones), fed in pieces.
class Crc32 {
public:
    void add(const char* data, size_t n) {
        static const std::vector<uint32_t> table = [] {
            std::vector<uint32_t> t(256);
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        for (size_t i = 0; i < n; ++i)
            crc_ = table[(crc_ ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc_ >> 8);
    }
    uint32_t value() const { return crc_ ^ 0xFFFFFFFFu; }

private:
    uint32_t crc_ = 0xFFFFFFFFu;
};

// Ranges are read in pieces of this many bytes, so that a CRC of the whole
// flash never holds it all in memory.
constexpr uint32_t kCrcPiece = 0x100000;

Flash open_flash(const std::string& dir, const Options& opt) {
    sim::Module m(dir);
    sim::Profile p = m.profile();
    std::unique_ptr<NorConfig> nor = sim::devices::nor_config_of(p);
    if (!nor) throw FlashError("the module's flash is " + p.get("flash") + ": it has no NOR flash");
    std::string err = sim::devices::nor_check_image(m.dir(), *nor);
    if (!err.empty()) throw FlashError(err);
    // NOR offsets are physical already.
    if (opt.oob) throw FlashError("--oob: NOR flash has no spare area");
    fs::path image = fs::absolute(m.dir() / sim::devices::kNorImageFile);
    return Flash{std::move(m), std::move(p), *nor, image};
}

void check_range(const Flash& f, uint32_t offset, uint64_t length) {
    if (offset > f.nor.size() || uint64_t(offset) + length > f.nor.size())
        throw FlashError("range " + hex(offset) + "+" + hex(length) + " is outside the flash (" +
                         hex(f.nor.size()) + " bytes)");
}

// The bytes of [offset, offset + length).
std::vector<char> read_image(const Flash& f, uint32_t offset, uint32_t length) {
    std::vector<char> data(length, static_cast<char>(0xFF));
    std::ifstream in(f.image, std::ios::binary);
    if (!in) throw FlashError("cannot read the flash image " + f.image.string());
    in.seekg(offset);
    in.read(data.data(), length);
    if (in.bad()) throw FlashError("cannot read the flash image " + f.image.string());
    return data;
}

void write_image(const Flash& f, uint32_t offset, const std::vector<char>& data) {
    std::fstream out(f.image, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) throw FlashError("cannot write the flash image " + f.image.string());
    out.seekp(offset);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) throw FlashError("cannot write the flash image " + f.image.string());
}

// Block ranges with the same lock bits, for info.
std::string lock_ranges(const NorConfig& nor, const std::vector<uint8_t>& locks) {
    static const char* const chips[] = {"", "low chip", "high chip", "both chips"};
    std::string out;
    for (uint32_t b = 0; b < locks.size();) {
        uint32_t e = b;
        while (e + 1 < locks.size() && locks[e + 1] == locks[b]) ++e;
        if (locks[b]) {
            uint32_t end = nor.block_start(e) + nor.block_size(e) - 1;
            out +=
                "  " + hex(nor.block_start(b)) + "-" + hex(end) + "  " + chips[locks[b] & 3] + "\n";
        }
        b = e + 1;
    }
    return out.empty() ? "  none\n" : out;
}

// The facts of nor_info as one JSON object.
int nor_info_json(const Flash& f, const std::vector<uint8_t>& locks,
                  const std::vector<std::string>& chips) {
    const NorConfig& n = f.nor;
    const auto& fam = n.family;
    Json j;
    j.begin_object();
    j.field("kind", "nor");
    j.field("device", "nor-pair");
    j.field_hex("base", 0);
    j.field("part", fam.part);
    j.key("device_id").str(hex(fam.device_id, 4));
    j.field("variant", fam.variant);
    j.field_hex("size", n.size());
    j.field("chips", 2);
    j.key("blocks").begin_array();
    if (fam.parameter_blocks)
        j.begin_object()
            .field_hex("start", 0)
            .field("count", uint32_t(fam.parameter_blocks))
            .field_hex("size", sim::devices::kNorParameterBlock)
            .end_object();
    j.begin_object()
        .field_hex("start", n.parameter_bytes())
        .field("count", n.block_count() - fam.parameter_blocks)
        .field_hex("size", sim::devices::kNorMainBlock)
        .end_object();
    j.end_array();
    j.field("block_count", n.block_count());
    j.field("write_buffer_bytes", uint32_t(fam.write_buffer_bytes));
    j.key("timing").begin_object();
    j.field("word_program_us", n.timing.word_program_us);
    j.field("buffer_program_us", n.timing.buffer_program_us);
    j.field("block_erase_ms", n.timing.block_erase_ms);
    if (fam.parameter_blocks) j.field("parameter_erase_ms", n.timing.parameter_erase_ms);
    j.end_object();
    j.key("lock_bits").begin_object();
    j.field("non_volatile", bool(fam.non_volatile_locks));
    j.field("locked_at_power_on", bool(fam.locked_at_power_on));
    j.field("unlock_clears_all", bool(fam.unlock_clears_all));
    j.end_object();
    j.field("voltage_low", bool(n.voltage_low));
    j.key("faults").begin_array();
    for (auto& fault : n.faults)
        j.begin_object()
            .field("kind", sim::devices::nor_fault_name(fault.kind))
            .field_hex("block", n.block_start(fault.block))
            .field("chips", fault.chips == 3   ? "both"
                            : fault.chips == 1 ? "low"
                                               : "high")
            .end_object();
    j.end_array();
    j.key("chip_modes").begin_object();
    for (size_t c = 0; c < chips.size(); ++c) j.field(c == 0 ? "low" : "high", chips[c]);
    j.end_object();
    bool ready = std::all_of(chips.begin(), chips.end(),
                             [](const std::string& c) { return c == "read array"; });
    j.field("chips_ready", ready);
    j.field("image", f.image.string());
    j.key("locked_blocks").begin_array();
    static const char* const sides[] = {"", "low", "high", "both"};
    for (uint32_t b = 0; b < locks.size();) {
        uint32_t e = b;
        while (e + 1 < locks.size() && locks[e + 1] == locks[b]) ++e;
        if (locks[b])
            j.begin_object()
                .field_hex("start", n.block_start(b))
                .field_hex("end", n.block_start(e) + n.block_size(e) - 1)
                .field("chips", sides[locks[b] & 3])
                .end_object();
        b = e + 1;
    }
    j.end_array();
    j.end_object();
    j.print();
    return 0;
}

int nor_info(const std::string& dir, const Options& opt) {
    Flash f = open_flash(dir, opt);
    const NorConfig& n = f.nor;
    const auto& fam = n.family;
    sim::attach_module(dir);
    std::vector<uint8_t> locks = sim::devices::nor_lock_state();
    if (opt.json) return nor_info_json(f, locks, sim::devices::nor_chip_states());

    std::printf("device       nor-pair at 0x00000000: two %s (device id %s, variant %d)\n",
                fam.part, hex(fam.device_id, 4).c_str(), fam.variant);
    std::printf("size         %s (%u MB): two %u MB chips, low and high half of each word\n",
                hex(n.size()).c_str(), n.size() >> 20, n.size() >> 21);
    std::printf("blocks       %u:", n.block_count());
    if (fam.parameter_blocks)
        std::printf(" %u x %s at 0x00000000,", fam.parameter_blocks,
                    hex(sim::devices::kNorParameterBlock, 5).c_str());
    std::printf(" %u x %s\n", n.block_count() - fam.parameter_blocks,
                hex(sim::devices::kNorMainBlock, 5).c_str());
    std::printf("write buffer %u bytes per chip (%u words on the bus)\n", fam.write_buffer_bytes,
                n.buffer_words());
    std::printf("timing       word program %u us, buffer program %u us, block erase %u ms",
                n.timing.word_program_us, n.timing.buffer_program_us, n.timing.block_erase_ms);
    if (fam.parameter_blocks)
        std::printf(", parameter block erase %u ms", n.timing.parameter_erase_ms);
    std::printf("\n");
    std::printf("lock bits    %s%s%s\n",
                fam.non_volatile_locks ? "non-volatile (kept across power-on)" : "volatile",
                fam.locked_at_power_on ? ", all set at power-on" : "",
                fam.unlock_clears_all ? ", unlock clears every block" : "");
    std::printf("voltage      %s\n", n.voltage_low ? "low (program and erase fail)" : "normal");
    std::printf("faults      ");
    if (n.faults.empty()) std::printf(" none");
    for (auto& fault : n.faults)
        std::printf(" %s at %s (%s);", sim::devices::nor_fault_name(fault.kind),
                    hex(n.block_start(fault.block)).c_str(),
                    fault.chips == 3   ? "both"
                    : fault.chips == 1 ? "low"
                                       : "high");
    std::printf("\n");
    // A chip left in the middle of a command (a run ended by Ctrl-C) keeps
    // it until its power goes: every later run then fails to find the flash.
    std::vector<std::string> chips = sim::devices::nor_chip_states();
    bool ready = true;
    for (size_t c = 0; c < chips.size(); ++c) {
        std::printf("%s %s\n", c == 0 ? "low chip    " : "high chip   ", chips[c].c_str());
        ready = ready && chips[c] == "read array";
    }
    if (!ready) std::printf("             (a power-on, tessaro boot, resets the chips)\n");
    std::printf("image        %s\n", f.image.string().c_str());
    std::printf("locked blocks\n%s", lock_ranges(n, locks).c_str());
    return 0;
}

// Lines of 16 bytes as hexdump -C draws them, each with the label `label`
// gives for the position of its first byte: a line that repeats the one
// before is folded with the rest of its run into one "*", and the position
// after the last byte ends the dump.
void hex_lines(const std::vector<char>& data, const std::function<std::string(size_t)>& label) {
    bool folded = false;
    for (size_t at = 0; at < data.size(); at += 16) {
        if (at >= 16 && at + 16 <= data.size() &&
            std::equal(data.begin() + at, data.begin() + at + 16, data.begin() + (at - 16))) {
            if (!folded) std::printf("*\n");
            folded = true;
            continue;
        }
        folded = false;
        char line[100];
        int pos = std::snprintf(line, sizeof line, "%s ", label(at).c_str());
        std::string ascii;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) line[pos++] = ' ';
            if (at + i < data.size()) {
                auto b = static_cast<unsigned char>(data[at + i]);
                pos += std::snprintf(line + pos, sizeof line - pos, " %02x", b);
                ascii += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            } else {
                pos += std::snprintf(line + pos, sizeof line - pos, "   ");
            }
        }
        std::printf("%s  |%s|\n", line, ascii.c_str());
    }
    if (!data.empty()) std::printf("%s\n", label(data.size()).c_str());
}

void hex_dump(uint32_t base, const std::vector<char>& data) {
    hex_lines(data, [base](size_t at) {
        char l[24];
        std::snprintf(l, sizeof l, "%08llx", static_cast<unsigned long long>(base + at));
        return std::string(l);
    });
}

void write_host(const std::string& out, const std::vector<char>& data) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (file) file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file) throw FlashError("cannot write host file \"" + out + "\"");
}

std::vector<char> read_host(const std::string& host) {
    std::error_code ec;
    if (!fs::is_regular_file(host, ec)) throw FlashError("no such host file \"" + host + "\"");
    uintmax_t size = fs::file_size(host, ec);
    if (ec) throw FlashError("cannot read host file \"" + host + "\"");
    if (size > 0xFFFFFFFFu) throw FlashError("host file \"" + host + "\" is larger than 4 GB");
    std::vector<char> data(static_cast<size_t>(size));
    std::ifstream in(host, std::ios::binary);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (!in) throw FlashError("cannot read host file \"" + host + "\"");
    return data;
}

int nor_read(const std::string& dir, const std::string& off, const std::string& len,
             const Options& opt) {
    Flash f = open_flash(dir, opt);
    const std::string& out = opt.out;
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    check_range(f, offset, length);
    std::vector<char> data = read_image(f, offset, length);
    if (out.empty()) {
        hex_dump(offset, data);
        return 0;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (file) file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file) throw FlashError("cannot write host file \"" + out + "\"");
    return 0;
}

int nor_load(const std::string& dir, const std::string& off, const std::string& host,
             const Options& opt) {
    Flash f = open_flash(dir, opt);
    uint32_t offset = parse_value(off, "offset");
    std::error_code ec;
    if (!fs::is_regular_file(host, ec)) throw FlashError("no such host file \"" + host + "\"");
    uintmax_t size = fs::file_size(host, ec);
    if (ec) throw FlashError("cannot read host file \"" + host + "\"");
    check_range(f, offset, size);
    std::vector<char> data(static_cast<size_t>(size));
    std::ifstream in(host, std::ios::binary);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (!in) throw FlashError("cannot read host file \"" + host + "\"");
    if (!data.empty()) write_image(f, offset, data);
    return 0;
}

int nor_erase(const std::string& dir, const std::string& off, const std::string& len,
              const Options& opt) {
    Flash f = open_flash(dir, opt);
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    check_range(f, offset, length);
    if (length == 0) return 0;
    const NorConfig& n = f.nor;
    auto block_at = [&](uint32_t o) { return n.block_start(n.block_index(o)); };
    uint64_t end = uint64_t(offset) + length;
    if (block_at(offset) != offset || (end < n.size() && block_at(uint32_t(end)) != end)) {
        uint32_t first = block_at(offset);
        uint32_t last = n.block_index(uint32_t(end - 1));
        uint64_t stop = uint64_t(n.block_start(last)) + n.block_size(last);
        throw FlashError("range " + hex(offset) + "+" + hex(length) +
                         " is not whole blocks; the blocks it touches are " + hex(first) + "+" +
                         hex(stop - first));
    }
    write_image(f, offset, std::vector<char>(length, static_cast<char>(0xFF)));
    return 0;
}

int nor_dump(const std::string& dir, const std::string& out, const std::string* off,
             const std::string* len, const Options& opt) {
    Flash f = open_flash(dir, opt);
    uint32_t offset = off ? parse_value(*off, "offset") : 0;
    uint32_t length = len ? parse_value(*len, "length") : f.nor.size();
    check_range(f, offset, length);
    write_host(out, read_image(f, offset, length));
    return 0;
}

int nor_crc32(const std::string& dir, const std::string& off, const std::string& len,
              const Options& opt) {
    Flash f = open_flash(dir, opt);
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    check_range(f, offset, length);
    Crc32 crc;
    for (uint32_t done = 0; done < length;) {
        uint32_t n = std::min(length - done, kCrcPiece);
        std::vector<char> piece = read_image(f, offset + done, n);
        crc.add(piece.data(), piece.size());
        done += n;
    }
    std::printf("%s\n", hex(crc.value()).c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// NAND
// ---------------------------------------------------------------------------

using sim::devices::NandArray;
using sim::devices::NandControllerPage;

bool is_nand(const std::string& dir) {
    sim::Module m(dir);
    return sim::devices::nand_config_of(m.profile()) != nullptr;
}

struct Nand {
    sim::Module module;
    NandConfig cfg;
    std::unique_ptr<NandArray> array;
};

Nand open_nand(const std::string& dir) {
    sim::Module m(dir);
    std::unique_ptr<NandConfig> cfg = sim::devices::nand_config_of(m.profile());
    Nand n{std::move(m), *cfg, nullptr};
    n.array = std::make_unique<NandArray>(n.module.dir(), n.cfg);
    return n;
}

void check_range(const NandConfig& c, uint32_t offset, uint64_t length) {
    if (offset > c.size() || offset + length > c.size())
        throw FlashError("range " + hex(offset) + "+" + hex(length) + " is outside the flash (" +
                         hex(c.size()) + " bytes)");
}

// A controller page's data and spare bytes, as the controller moves them.
std::vector<char> get_page(const Nand& n, const NandControllerPage& cp) {
    const uint32_t raw = n.cfg.raw_page(), pb = n.cfg.part.page_bytes;
    std::vector<char> out(cp.data_bytes + cp.spare_bytes);
    if (cp.width == 1) {  // a die's page register as it is: data, then spare
        n.array->read(cp.die, cp.die_page, 0, reinterpret_cast<uint8_t*>(out.data()), raw);
        return out;
    }
    std::vector<uint8_t> lane(raw);
    for (uint32_t l = 0; l < cp.width; ++l) {
        n.array->read(cp.die + l, cp.die_page, 0, lane.data(), raw);
        for (uint32_t k = 0; k < raw; ++k) {
            // Register byte k is data byte k or spare byte k - pb of the lane.
            uint32_t at = k < pb ? k * cp.width + l : cp.data_bytes + (k - pb) * cp.width + l;
            out[at] = static_cast<char>(lane[k]);
        }
    }
    return out;
}

void put_page(Nand& n, const NandControllerPage& cp, const std::vector<char>& bytes) {
    const uint32_t raw = n.cfg.raw_page(), pb = n.cfg.part.page_bytes;
    std::vector<uint8_t> lane(raw);
    for (uint32_t l = 0; l < cp.width; ++l) {
        for (uint32_t k = 0; k < raw; ++k) {
            uint32_t at = k < pb ? k * cp.width + l : cp.data_bytes + (k - pb) * cp.width + l;
            lane[k] = static_cast<uint8_t>(bytes[at]);
        }
        n.array->write(cp.die + l, cp.die_page, 0, lane.data(), raw);
    }
}

// The controller pages of [offset, end), with the data bytes of each that
// the range covers.
void for_pages(const NandConfig& c, uint32_t offset, uint64_t end,
               const std::function<void(const NandControllerPage&, uint32_t, uint32_t)>& fn) {
    for (uint64_t at = offset; at < end;) {
        NandControllerPage cp = c.controller_page(static_cast<uint32_t>(at));
        uint32_t in = static_cast<uint32_t>(at - cp.offset);
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(cp.data_bytes - in, end - at));
        fn(cp, in, len);
        at += len;
    }
}

// --oob takes whole pages: the range must start and end on page boundaries.
void check_pages(const NandConfig& c, uint32_t offset, uint64_t end) {
    auto boundary = [&](uint64_t at) {
        return at == c.size() || c.controller_page(static_cast<uint32_t>(at)).offset == at;
    };
    if (!boundary(offset) || !boundary(end)) {
        NandControllerPage first = c.controller_page(offset);
        throw FlashError("--oob: range " + hex(offset) + "+" + hex(end - offset) +
                         " is not whole pages (the page at " + hex(offset) + " starts at " +
                         hex(first.offset) + " and holds " + std::to_string(first.data_bytes) +
                         " data bytes)");
    }
}

// The bytes of a range: data only, or (oob) each page's data and spare.
std::vector<char> nand_bytes(const Nand& n, uint32_t offset, uint64_t end, bool oob,
                             std::vector<std::pair<uint32_t, size_t>>* pages = nullptr) {
    std::vector<char> out;
    out.reserve(
        static_cast<size_t>((end - offset) / n.cfg.page_size() *
                            (oob ? n.cfg.page_size() + n.cfg.spare_size() : n.cfg.page_size())));
    for_pages(n.cfg, offset, end, [&](const NandControllerPage& cp, uint32_t in, uint32_t len) {
        std::vector<char> page = get_page(n, cp);
        if (pages) pages->push_back({cp.offset, out.size()});
        out.insert(out.end(), page.begin() + in, page.begin() + in + len);
        if (oob) out.insert(out.end(), page.begin() + cp.data_bytes, page.end());
    });
    return out;
}

int nand_read(Nand& n, const std::string& off, const std::string& len, const Options& opt) {
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    check_range(n.cfg, offset, length);
    const uint64_t end = uint64_t(offset) + length;
    if (opt.oob) check_pages(n.cfg, offset, end);
    std::vector<std::pair<uint32_t, size_t>> pages;
    std::vector<char> data = nand_bytes(n, offset, end, opt.oob, &pages);
    if (!opt.out.empty()) {
        write_host(opt.out, data);
        return 0;
    }
    if (!opt.oob) {
        hex_dump(offset, data);
        return 0;
    }
    // Each page's data at its offsets, then its spare bytes by their index.
    for (size_t i = 0; i < pages.size(); ++i) {
        NandControllerPage cp = n.cfg.controller_page(pages[i].first);
        auto at = data.begin() + static_cast<std::ptrdiff_t>(pages[i].second);
        hex_dump(cp.offset, std::vector<char>(at, at + cp.data_bytes));
        hex_lines(std::vector<char>(at + cp.data_bytes, at + cp.data_bytes + cp.spare_bytes),
                  [](size_t k) {
                      char l[16];
                      std::snprintf(l, sizeof l, "oob+%04x", static_cast<unsigned>(k));
                      return std::string(l);
                  });
    }
    return 0;
}

int nand_load(Nand& n, const std::string& off, const std::string& host, const Options& opt) {
    uint32_t offset = parse_value(off, "offset");
    std::vector<char> data = read_host(host);
    if (!opt.oob) {
        check_range(n.cfg, offset, data.size());
        size_t from = 0;
        for_pages(n.cfg, offset, uint64_t(offset) + data.size(),
                  [&](const NandControllerPage& cp, uint32_t in, uint32_t len) {
                      std::vector<char> page = get_page(n, cp);
                      std::copy(data.begin() + from, data.begin() + from + len, page.begin() + in);
                      put_page(n, cp, page);
                      from += len;
                  });
        return 0;
    }
    // Whole pages with their spare bytes: first check that the file is that,
    // then write.
    check_range(n.cfg, offset, 0);
    check_pages(n.cfg, offset, offset);
    std::vector<std::pair<NandControllerPage, size_t>> plan;
    uint64_t at = offset;
    size_t from = 0;
    while (from < data.size()) {
        if (at >= n.cfg.size())
            throw FlashError("--oob: " + counted(data.size(), "byte") + " of \"" + host +
                             "\" from " + hex(offset) + " run past the end of the flash");
        NandControllerPage cp = n.cfg.controller_page(static_cast<uint32_t>(at));
        size_t raw = cp.data_bytes + cp.spare_bytes;
        if (data.size() - from < raw)
            throw FlashError("--oob: \"" + host + "\" is not whole pages with their spare bytes (" +
                             counted(data.size() - from, "byte") + " left for a page of " +
                             std::to_string(cp.data_bytes) + " + " +
                             std::to_string(cp.spare_bytes) + " at " + hex(cp.offset) + ")");
        plan.push_back({cp, from});
        from += raw;
        at += cp.data_bytes;
    }
    for (auto& [cp, f] : plan)
        put_page(n, cp,
                 std::vector<char>(data.begin() + static_cast<std::ptrdiff_t>(f),
                                   data.begin() + static_cast<std::ptrdiff_t>(f + cp.data_bytes +
                                                                              cp.spare_bytes)));
    return 0;
}

int nand_erase(Nand& n, const std::string& off, const std::string& len, const Options& opt) {
    if (opt.oob) throw FlashError("--oob: erase takes whole blocks, spare areas and all");
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    check_range(n.cfg, offset, length);
    const uint32_t bs = n.cfg.block_size();
    if (length == 0) return 0;
    if (offset % bs || length % bs) {
        uint64_t first = offset / bs * uint64_t(bs);
        uint64_t stop = (uint64_t(offset) + length + bs - 1) / bs * bs;
        throw FlashError("range " + hex(offset) + "+" + hex(length) +
                         " is not whole blocks; the blocks it touches are " + hex(first) + "+" +
                         hex(stop - first));
    }
    for (uint32_t b = offset / bs; b < (uint64_t(offset) + length) / bs; ++b) {
        uint32_t die_block;
        uint32_t dies = n.cfg.block_dies(b, die_block);
        for (uint32_t d = 0; d < n.cfg.dies(); ++d) {
            if (!(dies >> d & 1)) continue;
            n.array->erase(d, die_block);
            n.array->clear_programs(d, die_block);
        }
    }
    return 0;
}

int nand_dump(Nand& n, const std::string& out, const std::string* off, const std::string* len,
              const Options& opt) {
    uint32_t offset = off ? parse_value(*off, "offset") : 0;
    uint64_t length = len ? parse_value(*len, "length") : n.cfg.size();
    check_range(n.cfg, offset, length);
    if (opt.oob) check_pages(n.cfg, offset, offset + length);
    write_host(out, nand_bytes(n, offset, offset + length, opt.oob));
    return 0;
}

// Physical: the data bytes of the range as read shows them, or with --oob
// whole pages each followed by its spare bytes, as dump --oob writes them.
int nand_crc32(Nand& n, const std::string& off, const std::string& len, const Options& opt) {
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    check_range(n.cfg, offset, length);
    const uint64_t end = uint64_t(offset) + length;
    if (opt.oob) check_pages(n.cfg, offset, end);
    Crc32 crc;
    for (uint64_t at = offset; at < end;) {
        // Pieces end on page boundaries, so that --oob takes whole pages.
        uint64_t stop = std::min<uint64_t>(end, at + kCrcPiece);
        if (stop < end) stop = n.cfg.controller_page(static_cast<uint32_t>(stop)).offset;
        if (stop <= at) stop = end;
        std::vector<char> piece = nand_bytes(n, static_cast<uint32_t>(at), stop, opt.oob);
        crc.add(piece.data(), piece.size());
        at = stop;
    }
    std::printf("%s\n", hex(crc.value()).c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// NAND, logical view: the flash as a flash user on the module sees it
// ---------------------------------------------------------------------------

// Attaches the module in this process and initialises the flash library, so
// that offsets go through the relocation table in flash and the boot-area
// rules as every program on the module finds them. Every logical action
// starts here; `writes` says whether it changes the flash.
void open_logical(const std::string& dir, bool writes) {
    (void)writes;
    sim::attach_module(dir);
    if (FlashInit() != FLASH_KIND_NAND)
        throw FlashError("the module's NAND flash cannot be initialised through the flash library");
}

// The range checked before the module is attached (against the devices, so
// that a bad value leaves the module as it was) and again after (against
// what the library addresses).
void check_logical(uint32_t offset, uint64_t length, const NandConfig* cfg = nullptr) {
    uint64_t size = cfg ? cfg->size() : FlashSize;
    if (offset > size || offset + length > size)
        throw FlashError("range " + hex(offset) + "+" + hex(length) +
                         " is outside the logical flash (" + hex(uint32_t(size)) + " bytes)");
}

// FlashRead of [at, at + n) by whole, aligned words; false when the read
// rules pass a byte of it over or a block cannot be read.
bool logical_read(uint32_t at, uint32_t n, char* out) {
    uint32_t first = at & ~3u;
    uint32_t len = (at + n - first + 3) & ~3u;
    std::vector<char> buf(len);
    for (uint32_t done = 0; done < len;) {
        uint32_t piece = std::min<uint32_t>(len - done, 0x10000);
        if (!FlashRead(buf.data() + done, first + done, piece)) return false;
        done += piece;
    }
    std::copy(buf.begin() + (at - first), buf.begin() + (at - first) + n, out);
    return true;
}

// [offset, offset + length) through the flash library, page by page. A page
// it cannot read ends the command, or (fill) reads as 0xFF and is counted.
std::vector<char> logical_bytes(uint32_t offset, uint32_t length, bool fill, uint32_t* missed) {
    std::vector<char> data(length, static_cast<char>(0xFF));
    const uint32_t page = FlashPageSize ? FlashPageSize() : 0x800;
    for (uint64_t at = offset; at < uint64_t(offset) + length;) {
        uint64_t stop = std::min<uint64_t>((at / page + 1) * page, uint64_t(offset) + length);
        uint32_t n = uint32_t(stop - at);
        if (!logical_read(uint32_t(at), n, data.data() + (at - offset))) {
            if (!fill)
                throw FlashError("cannot read the flash at " + hex(uint32_t(at)) + "+" + hex(n) +
                                 " (the boot-area rules pass it over, or its block cannot be "
                                 "read)");
            std::fill(data.begin() + (at - offset), data.begin() + (stop - offset),
                      static_cast<char>(0xFF));
            ++*missed;
        }
        at = stop;
    }
    return data;
}

NandConfig nand_config(const std::string& dir) {
    return *sim::devices::nand_config_of(sim::Module(dir).profile());
}

int logical_read_cmd(const std::string& dir, const std::string& off, const std::string& len,
                     const Options& opt) {
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    NandConfig cfg = nand_config(dir);
    check_logical(offset, length, &cfg);
    open_logical(dir, false);
    check_logical(offset, length);
    std::vector<char> data = logical_bytes(offset, length, false, nullptr);
    if (!opt.out.empty())
        write_host(opt.out, data);
    else
        hex_dump(offset, data);
    return 0;
}

int logical_load(const std::string& dir, const std::string& off, const std::string& host) {
    uint32_t offset = parse_value(off, "offset");
    std::vector<char> data = read_host(host);
    if (offset & 3u)
        throw FlashError("offset " + hex(offset) + " is not word-aligned (a multiple of 4)");
    NandConfig cfg = nand_config(dir);
    check_logical(offset, data.size(), &cfg);
    open_logical(dir, true);
    check_logical(offset, data.size());
    // Programming only clears bits: over programmed cells the bytes would
    // come out as the AND of old and new. Such a load changes nothing.
    std::vector<char> old = logical_bytes(offset, uint32_t(data.size()), false, nullptr);
    for (size_t i = 0; i < old.size(); ++i)
        if (static_cast<unsigned char>(old[i]) != 0xFF)
            throw FlashError("the flash at " + hex(uint32_t(offset + i)) +
                             " is not erased: erase its blocks first (programming only clears "
                             "bits)");
    if (!data.empty() && !FlashWrite(data.data(), offset, uint32_t(data.size())))
        throw FlashError("the flash library could not write " + hex(offset) + "+" +
                         hex(uint32_t(data.size())) +
                         " (not erased, passed over by the boot-area rules, or a block failed)");
    return 0;
}

int logical_erase(const std::string& dir, const std::string& off, const std::string& len) {
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    NandConfig cfg = nand_config(dir);
    check_logical(offset, length, &cfg);
    if (length == 0) return 0;
    const uint32_t bs = cfg.block_size();
    if (offset % bs || length % bs) {
        uint64_t first = offset / bs * uint64_t(bs);
        uint64_t stop = (uint64_t(offset) + length + bs - 1) / bs * bs;
        throw FlashError("range " + hex(offset) + "+" + hex(length) +
                         " is not whole blocks; the blocks it touches are " + hex(first) + "+" +
                         hex(stop - first));
    }
    open_logical(dir, true);
    check_logical(offset, length);
    if (!FlashErase(offset, length))
        throw FlashError("the flash library could not erase " + hex(offset) + "+" + hex(length));
    return 0;
}

int logical_dump(const std::string& dir, const std::string& out, const std::string* off,
                 const std::string* len) {
    uint32_t offset = off ? parse_value(*off, "offset") : 0;
    uint32_t length = len ? parse_value(*len, "length") : 0;
    NandConfig cfg = nand_config(dir);
    check_logical(offset, length, &cfg);
    open_logical(dir, false);
    if (!len) length = FlashSize;
    check_logical(offset, length);
    uint32_t missed = 0;
    write_host(out, logical_bytes(offset, length, true, &missed));
    if (missed)
        std::fprintf(stderr,
                     "tessaro: %s could not be read through the flash library: 0xFF in %s\n",
                     counted(missed, "page").c_str(), out.c_str());
    return 0;
}

// Logical: the bytes dump writes for the range, through the flash library; a
// page it cannot read (one the boot-area rules pass over) counts as erased,
// as in dump, and standard error says how many there were.
int logical_crc32(const std::string& dir, const std::string& off, const std::string& len) {
    uint32_t offset = parse_value(off, "offset");
    uint32_t length = parse_value(len, "length");
    NandConfig cfg = nand_config(dir);
    check_logical(offset, length, &cfg);
    open_logical(dir, false);
    check_logical(offset, length);
    Crc32 crc;
    uint32_t missed = 0;
    // Reads through the controller take their time: at a terminal the MB
    // done so far are shown as they go.
    const bool progress = length >= 0x1000000 && ::isatty(::fileno(stderr));
    for (uint32_t done = 0; done < length;) {
        uint32_t n = std::min(length - done, kCrcPiece);
        std::vector<char> piece = logical_bytes(offset + done, n, true, &missed);
        crc.add(piece.data(), piece.size());
        done += n;
        if (progress) std::fprintf(stderr, "\rcrc32: %u of %u MB", done >> 20, length >> 20);
    }
    if (progress) std::fprintf(stderr, "\r%40s\r", "");
    std::printf("%s\n", hex(crc.value()).c_str());
    if (missed)
        std::fprintf(stderr,
                     "tessaro: %u %s could not be read through the flash library and count%s as "
                     "0xFF bytes, as in dump\n",
                     missed, missed == 1 ? "page" : "pages", missed == 1 ? "s" : "");
    return 0;
}

// The bytes read ID returns, maker first, up to the last one the part gives.
std::string id_bytes(uint64_t id) {
    int n = 2;
    while (n < 5 && (id >> (8 * n))) ++n;
    std::string out;
    for (int i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(id >> (8 * i) & 0xFF));
        out += (i ? " " : "") + std::string(b);
    }
    return out;
}

// The facts of nand_info as one JSON object.
void nand_info_json(const NandConfig& c, const fs::path& image) {
    const auto& p = c.part;
    Json j;
    j.begin_object();
    j.field("kind", "nand");
    j.field("device", "pxa3xx-dfc");
    j.field_hex("base", 0x43100000);
    j.field("part", p.part);
    j.key("id").str(hex(p.id, 4));
    j.field("read_id", id_bytes(p.id_bytes));
    j.field("chips", p.lanes == 2 || p.chip_selects == 2 ? 2 : 1);
    j.field("arrangement", p.lanes == 2          ? "pair on the 16-bit bus"
                           : p.chip_selects == 2 ? "two chip selects"
                                                 : "one chip");
    if (p.chip_selects == 2)
        j.field_hex("chip_select_1_from", static_cast<uint32_t>(c.chip_select_bytes()));
    j.field("bus_bits", p.lanes == 2 ? 16 : 8);
    j.field_hex("size", static_cast<uint32_t>(c.size()));
    j.field("block_count", c.block_count());
    j.field_hex("block_size", c.block_size());
    j.field("pages_per_block", p.pages_per_block);
    j.field("page_bytes", c.page_size());
    j.field("spare_bytes", c.spare_size());
    j.key("timing").begin_object();
    j.field("tR_ns", p.read_ns);
    j.field("tPROG_us", p.program_us);
    j.field("tBERS_us", p.erase_us);
    j.field("tRST_us", p.reset_us);
    j.field("controller_clock_mhz", c.clock_mhz);
    j.end_object();
    const auto& t = p.minimum;
    j.key("interface_minimum_ns").begin_object();
    j.field("tCH", t.tCH).field("tCS", t.tCS).field("tWH", t.tWH).field("tWP", t.tWP);
    j.field("tRH", t.tRH).field("tRP", t.tRP).field("tR", t.tR).field("tWHR", t.tWHR);
    j.field("tAR", t.tAR);
    j.end_object();
    j.field("nop_main", p.nop_main);
    j.field("nop_spare", p.nop_spare);
    j.field("endurance", p.endurance);
    j.key("factory_bad_blocks").begin_array();
    for (uint32_t b : c.factory_bad_blocks()) j.num(b);
    j.end_array();
    if (c.bad_block_ppm) {
        j.field("random_bad_blocks_per_million", c.bad_block_ppm);
        j.field("random_bad_blocks_seed", c.bad_block_seed);
    }
    j.key("faults").begin_array();
    for (const auto& f : c.faults) {
        using K = sim::devices::NandFaultKind;
        j.begin_object();
        j.field("kind", sim::devices::nand_fault_name(f.kind));
        if (f.kind == K::kBitFlips) {
            j.field_hex("page", f.offset);
            j.field("register_byte", f.byte);
            j.field("die", __builtin_ctz(f.dies));
            j.field("bits", f.flips);
        } else if (f.whole_device) {
            j.field("every_operation", true);
        } else {
            j.field_hex("block", f.offset / c.block_size() * c.block_size());
        }
        if (p.lanes == 2 && f.kind != K::kBitFlips && (f.dies & 3) != 3)
            j.field("lane", f.dies & 1 ? "low" : "high");
        if (f.cycle > 1) j.field("from_cycle", f.cycle);
        if (f.kind == K::kWearsOut) j.field("after_erases", f.endurance);
        j.end_object();
    }
    j.end_array();
    j.field("contents", image.string());
    j.field("contents_bytes", uint64_t(c.image_bytes()));
    j.end_object();
    j.print();
}

int nand_info(const std::string& dir, bool json) {
    sim::Module m(dir);
    const NandConfig c = *sim::devices::nand_config_of(m.profile());
    const auto& p = c.part;
    fs::path image = fs::absolute(m.dir() / sim::devices::kNandImageFile);
    if (json) {
        nand_info_json(c, image);
        return 0;
    }
    std::printf("device       pxa3xx-dfc at 0x43100000: %s (identifier %s, read ID %s)\n", p.part,
                hex(p.id, 4).c_str(), id_bytes(p.id_bytes).c_str());
    if (p.lanes == 2)
        std::printf(
            "chips        two, side by side as a pair on the 16-bit bus (low and high "
            "byte lane), on chip select 0\n");
    else if (p.chip_selects == 2)
        std::printf("chips        two, on chip select 0 and on chip select 1 (from %s)\n",
                    hex(static_cast<uint32_t>(c.chip_select_bytes())).c_str());
    else
        std::printf("chips        one, on chip select 0\n");
    if (p.lanes == 2)
        std::printf(
            "bus width    16 bits: a page is a page of each device, byte by byte; block 0 "
            "holds its data in 8-bit form (0x%X bytes of each device)\n",
            c.block_size() / 2);
    else
        std::printf("bus width    8 bits\n");
    std::printf("size         %s (%u MB): %u blocks of %s, %u pages of %u + %u spare bytes\n",
                hex(static_cast<uint32_t>(c.size())).c_str(), static_cast<unsigned>(c.size() >> 20),
                c.block_count(), hex(c.block_size(), 5).c_str(), p.pages_per_block, c.page_size(),
                c.spare_size());
    std::printf(
        "timing       tR %u ns, tPROG %u us, tBERS %u us, tRST %u us; controller clock "
        "%u MHz\n",
        p.read_ns, p.program_us, p.erase_us, p.reset_us, c.clock_mhz);
    const auto& t = p.minimum;
    std::printf(
        "interface    at least tCH %u, tCS %u, tWH %u, tWP %u, tRH %u, tRP %u, tR %u, "
        "tWHR %u, tAR %u ns\n",
        t.tCH, t.tCS, t.tWH, t.tWP, t.tRH, t.tRP, t.tR, t.tWHR, t.tAR);
    std::printf(
        "NOP          partial programs of a page between erases: %u of its data area, %u "
        "of its spare area\n",
        p.nop_main, p.nop_spare);
    std::printf("endurance    %u erase cycles per block\n", p.endurance);
    std::vector<uint32_t> bad = c.factory_bad_blocks();
    std::printf("bad blocks   %zu", bad.size());
    if (c.bad_block_ppm)
        std::printf(" (%u per million at random, seed %u)", c.bad_block_ppm, c.bad_block_seed);
    for (size_t i = 0; i < bad.size(); ++i)
        std::printf("%s %u (%s)", i ? "," : ":", bad[i], hex(bad[i] * c.block_size()).c_str());
    std::printf("\n");
    std::printf("faults      ");
    if (c.faults.empty()) std::printf(" none");
    for (const auto& f : c.faults) {
        using K = sim::devices::NandFaultKind;
        std::printf(" %s", sim::devices::nand_fault_name(f.kind));
        if (f.kind == K::kBitFlips)
            std::printf(" at page %s, register byte %u of die %d, %u bits", hex(f.offset).c_str(),
                        f.byte, __builtin_ctz(f.dies), f.flips);
        else if (f.whole_device)
            std::printf(" (every operation)");
        else
            std::printf(" at %s", hex(f.offset / c.block_size() * c.block_size()).c_str());
        if (p.lanes == 2 && f.kind != K::kBitFlips && (f.dies & 3) != 3)
            std::printf(" (%s lane)", f.dies & 1 ? "low" : "high");
        if (f.cycle > 1) std::printf(" from cycle %u", f.cycle);
        if (f.kind == K::kWearsOut) std::printf(" after %s", counted(f.endurance, "erase").c_str());
        std::printf(";");
    }
    std::printf("\n");
    std::printf("contents     %s (%llu bytes, %llu KB on disk)\n", image.string().c_str(),
                static_cast<unsigned long long>(c.image_bytes()),
                static_cast<unsigned long long>(disk_bytes(image) / 1024));
    std::printf("offsets      physical controller offsets, with --physical\n");
    return 0;
}

// Blocks that cannot be trusted, each with what makes it so and its erase
// count (the larger of its dies' on a pair): marked bad at the factory, with
// an erase, program or busy fault of the profile that has come into force
// (or, with its cycle, that will), or erased as often as its endurance.
int nand_bad(const std::string& dir) {
    Nand n = open_nand(dir);
    const NandConfig& c = n.cfg;
    using K = sim::devices::NandFaultKind;
    uint32_t listed = 0;
    for (uint32_t b = 0; b < c.block_count(); ++b) {
        uint32_t die_block;
        uint32_t dies = c.block_dies(b, die_block);
        uint32_t erases = 0;
        for (uint32_t d = 0; d < c.dies(); ++d)
            if (dies >> d & 1) erases = std::max(erases, n.array->erase_count(d, die_block));
        std::string why;
        if (c.factory_bad_block(b)) why += " factory-marked;";
        uint32_t endurance = c.part.endurance;
        for (const auto& f : c.faults) {
            if (!(f.dies & dies) || f.whole_device || f.kind == K::kBitFlips) continue;
            if (f.block != die_block) continue;
            if (f.kind == K::kWearsOut) {
                endurance = std::min(endurance, f.endurance);
                continue;
            }
            why += std::string(" ") + sim::devices::nand_fault_name(f.kind);
            if (erases + 1 < f.cycle) why += " from cycle " + std::to_string(f.cycle);
            why += ";";
        }
        if (erases >= endurance) why += " worn out (endurance " + std::to_string(endurance) + ");";
        if (why.empty()) continue;
        why.pop_back();
        std::printf("block %5u  %s  erases %u %s\n", b, hex(b * c.block_size()).c_str(), erases,
                    why.c_str() + 1);
        ++listed;
    }
    std::printf("%u of %u blocks\n", listed, c.block_count());
    return 0;
}

// The relocation table page in block 0 (as the flash library places it:
// the last page of the 8-bit half on the pairs, the last page of block 0 on
// large blocks), its pairs, and the spares at the top of the device. When a
// process holds the shared block map, the entries that differ from what the
// table gives.
int nand_table(const std::string& dir) {
    Nand n = open_nand(dir);
    const NandConfig& c = n.cfg;
    const bool pair = c.part.lanes == 2;
    const uint32_t at = c.block_size() == 0x20000 ? 0x1F800 : 0x3E00;
    const uint32_t page = pair ? 512 : 2048;
    const uint32_t count = c.block_count();
    const uint32_t reserve = count / 50;
    std::vector<char> raw = nand_bytes(n, at, at + page, false);
    auto word = [&](uint32_t k) {
        const auto* b = reinterpret_cast<const uint8_t*>(raw.data()) + 4 * k;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    std::printf("table page   %s (%u bytes) in block 0\n", hex(at).c_str(), page);
    if ((word(0) & 0xFFFF) != NAND_TABLE_MAGIC) {
        std::printf("magic        %s: not a relocation table (the library will not start)\n",
                    hex(word(0) & 0xFFFF, 4).c_str());
        return 0;
    }
    const uint32_t slots = (page - 4) / 4;
    std::vector<uint16_t> expect(count);
    for (uint32_t b = 0; b < count; ++b) expect[b] = uint16_t(b);
    std::vector<bool> named(count);
    uint32_t pairs = 0, voids = 0, k = 0;
    std::string lines;
    for (; k < slots && (word(1 + k) & 0xFFFF) != NAND_PAIR_END; ++k) {
        uint32_t from = word(1 + k) & 0xFFFF, to = word(1 + k) >> 16;
        char l[120];
        if (from >= count || to >= count) {
            std::snprintf(l, sizeof l, "  %3u  %5u -> %5u  outside the device, not followed\n", k,
                          from, to);
        } else if (from == NAND_PAIR_VOID) {
            ++voids;
            named[to] = true;
            std::snprintf(l, sizeof l, "  %3u  void  -> %5u  (spare given up)\n", k, to);
        } else {
            ++pairs;
            named[to] = true;
            expect[from] = uint16_t(to);
            std::snprintf(l, sizeof l, "  %3u  %5u -> %5u  (%s -> %s)\n", k, from, to,
                          hex(from * c.block_size()).c_str(), hex(to * c.block_size()).c_str());
        }
        lines += l;
    }
    uint32_t used = 0;
    for (uint32_t b = count - reserve; b < count; ++b) used += named[b];
    std::printf("magic        %s\n", hex(NAND_TABLE_MAGIC, 4).c_str());
    std::printf("pairs        %u relocated, %u void, %u of %u slots free\n", pairs, voids,
                slots - k, slots);
    std::printf("spares       blocks %u-%u: %u used, %u left\n", count - reserve, count - 1, used,
                reserve - used);
    std::printf("%s", lines.c_str());

    // The shared map, if a program holds it: opening it here does not build it.
    sim::attach_module(dir);
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, NAND_MAP_BYTES,
                                  NAND_MAP_NAME);
    bool held = h && GetLastError() == ERROR_ALREADY_EXISTS;
    const uint32_t* view =
        held ? static_cast<const uint32_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0))
             : nullptr;
    if (!view || view[0] != NAND_MAP_TAG) {
        std::printf("block map    %s\n",
                    view ? "held by a program, not built yet" : "not held by any program");
        return 0;
    }
    const auto* entries = reinterpret_cast<const uint16_t*>(view + 1);
    uint32_t differ = 0;
    std::string diffs;
    for (uint32_t b = 0; b < count && b < NAND_MAP_ENTRIES; ++b) {
        if (entries[b] == expect[b]) continue;
        ++differ;
        char l[100];
        std::snprintf(l, sizeof l, "  block %5u: map %5u, table %5u\n", b, entries[b], expect[b]);
        diffs += l;
    }
    std::printf("block map    held by a program: %s\n%s",
                differ ? (counted(differ, "entry", "entries") +
                          (differ == 1 ? " differs" : " differ") + " from the table")
                             .c_str()
                       : "matches the table",
                diffs.c_str());
    return 0;
}

// The map, as text or JSON, and the SVG picture when asked. The flash lock
// is held while it reads: on NAND the reads drive the controller, which a
// program writing the flash must have to itself.
int flash_map_cmd(const std::string& dir, const Options& opt) {
    FlashMap map;
    {
        FlashLock lock(sim::Module(dir).dir(), opt.force, "reads anyway");
        map = build_flash_map(dir);
    }
    if (!opt.svg.empty()) {
        std::string svg = flash_map_svg(map);
        write_host(opt.svg, std::vector<char>(svg.begin(), svg.end()));
    }
    if (opt.json) {
        Json j;
        flash_map_json(map, j);
        j.print();
    } else {
        print_flash_map(map);
        if (!opt.svg.empty()) std::printf("\npicture      %s\n", opt.svg.c_str());
    }
    return 0;
}

}  // namespace

void add_flash_command(CLI::App& app, std::function<int()>& action) {
    auto* flash = app.add_subcommand(
        "flash",
        "Show, read, load, erase, dump, map or verify the flash, or list its bad blocks or "
        "relocation table (info | map [--svg FILE] | bad | table | read OFFSET LENGTH [-o FILE] | "
        "load OFFSET FILE | erase OFFSET LENGTH | dump FILE [OFFSET LENGTH] | crc32 OFFSET LENGTH: "
        "zlib's CRC-32 of the range | verify IMAGE.bin: the flash as Flashwright places the "
        "image, exit 0 when every record matches); NAND offsets are logical (through the block "
        "map, as the module's programs see them), with --physical physical controller offsets");
    static std::string dir, what;
    static std::vector<std::string> args;
    static Options opt;
    flash->add_option("DIR", dir, "module directory")->required();
    flash
        ->add_option("ACTION", what,
                     "info, map, bad, table, read, load, erase, dump, crc32 or verify")
        ->required();
    flash->add_option("ARGS", args,
                      "OFFSET LENGTH, OFFSET FILE for load, FILE for dump, IMAGE.bin for verify");
    flash->add_option("-o", opt.out, "read: write the raw bytes to this host file")
        ->check(non_empty());
    flash->add_flag("--physical", opt.physical,
                    "offsets are physical (NAND: controller offsets, before any block map)");
    flash->add_flag("--force", opt.force,
                    "load, erase, map, verify, NAND logical read, dump and crc32: go ahead even "
                    "while a program of the module holds the flash lock");
    flash->add_flag("--oob", opt.oob,
                    "NAND read, load, dump, crc32: whole pages, each followed by its spare bytes");
    flash->add_flag("--json", opt.json, "info, map: print one JSON object");
    flash->add_option("--svg", opt.svg, "map: also draw the map as an SVG picture into FILE")
        ->check(non_empty());
    flash->callback([&action] {
        action = [] {
            auto usage = [](const char* form) {
                std::fprintf(stderr, "tessaro: usage: tessaro flash DIR %s\n", form);
                return 2;
            };
            static const char* const actions[] = {"info", "map",   "bad",  "table", "read",
                                                  "load", "erase", "dump", "crc32", "verify"};
            if (std::find(std::begin(actions), std::end(actions), what) == std::end(actions)) {
                std::fprintf(stderr,
                             "tessaro: unknown flash action \"%s\": expected info, map, bad, "
                             "table, read, load, erase, dump, crc32 or verify\n",
                             what.c_str());
                return 2;
            }
            if (opt.json && what != "info" && what != "map")
                return usage("info|map --json (no other action takes --json)");
            if (!opt.svg.empty() && what != "map") return usage("map [--svg FILE] [--json]");
            if (what == "verify") {
                if (args.size() != 1 || opt.physical || opt.oob) return usage("verify IMAGE.bin");
                // It starts the flash library here, whose start-up commands
                // would break into those of a program writing the flash.
                FlashLock lock(sim::Module(dir).dir(), opt.force, "reads anyway");
                return flash_verify(dir, args[0]);
            }
            if (what == "map") {
                if (!args.empty() || opt.physical || opt.oob || !opt.out.empty())
                    return usage("map [--svg FILE] [--json]");
                return flash_map_cmd(dir, opt);
            }
            if (what == "bad" || what == "table") {
                if (!args.empty() || opt.physical || opt.oob || !opt.out.empty())
                    return usage(what.c_str());
                if (!is_nand(dir))
                    throw FlashError(what + ": the module's flash is NOR, which has no " +
                                     (what == "bad" ? "bad blocks" : "relocation table"));
                return what == "bad" ? nand_bad(dir) : nand_table(dir);
            }
            if (what != "read" && !opt.out.empty()) return usage("read OFFSET LENGTH -o FILE");
            if (what == "info" && !args.empty()) return usage("info [--json]");
            if (what == "read" && args.size() != 2) return usage("read OFFSET LENGTH [-o FILE]");
            if (what == "load" && args.size() != 2) return usage("load OFFSET FILE");
            if (what == "erase" && args.size() != 2) return usage("erase OFFSET LENGTH");
            if (what == "crc32" && args.size() != 2) return usage("crc32 OFFSET LENGTH");
            if (what == "dump" && args.size() != 1 && args.size() != 3)
                return usage("dump FILE [OFFSET LENGTH]");
            std::optional<FlashLock> lock;
            if (what == "load" || what == "erase") lock.emplace(sim::Module(dir).dir(), opt.force);
            if (is_nand(dir)) {
                // Logical reads drive the NAND controller through the flash
                // library: not beside a program in the middle of its commands.
                if (!lock && !opt.physical && what != "info")
                    lock.emplace(sim::Module(dir).dir(), opt.force, "reads anyway");
                if (what == "info") return nand_info(dir, opt.json);
                if (!opt.physical) {
                    if (opt.oob)
                        throw FlashError(
                            "--oob: spare bytes belong to physical pages; give "
                            "--physical as well");
                    if (what == "read") return logical_read_cmd(dir, args[0], args[1], opt);
                    if (what == "load") return logical_load(dir, args[0], args[1]);
                    if (what == "erase") return logical_erase(dir, args[0], args[1]);
                    if (what == "crc32") return logical_crc32(dir, args[0], args[1]);
                    return args.size() == 3 ? logical_dump(dir, args[0], &args[1], &args[2])
                                            : logical_dump(dir, args[0], nullptr, nullptr);
                }
                Nand n = open_nand(dir);
                if (what == "read") return nand_read(n, args[0], args[1], opt);
                if (what == "load") return nand_load(n, args[0], args[1], opt);
                if (what == "erase") return nand_erase(n, args[0], args[1], opt);
                if (what == "crc32") return nand_crc32(n, args[0], args[1], opt);
                return args.size() == 3 ? nand_dump(n, args[0], &args[1], &args[2], opt)
                                        : nand_dump(n, args[0], nullptr, nullptr, opt);
            }
            if (what == "info") return nor_info(dir, opt);
            if (what == "read") return nor_read(dir, args[0], args[1], opt);
            if (what == "load") return nor_load(dir, args[0], args[1], opt);
            if (what == "erase") return nor_erase(dir, args[0], args[1], opt);
            if (what == "crc32") return nor_crc32(dir, args[0], args[1], opt);
            return args.size() == 3 ? nor_dump(dir, args[0], &args[1], &args[2], opt)
                                    : nor_dump(dir, args[0], nullptr, nullptr, opt);
        };
    });
}

}  // namespace tessaro_tool
