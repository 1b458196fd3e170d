// tessaro flash: shows, reads, loads and erases the NOR flash of a module.
//
//   tessaro flash DIR info                         device, geometry, lock state
//   tessaro flash DIR read OFFSET LENGTH [-o FILE] hex dump, or raw bytes to FILE
//   tessaro flash DIR load OFFSET FILE             bytes of FILE into the flash
//   tessaro flash DIR erase OFFSET LENGTH          whole blocks to all ones
//
// load and erase write the image file directly, as a programmer on the bench
// would: no command sequences, no lock bits, no AND-programming, no virtual
// time. Offsets and lengths are decimal or 0x-hex; a bad value or a range
// outside the flash ends the command with one error line and changes nothing.
#include "flash_cmd.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "devices/nor_pair.h"
#include "core/module.h"
#include "core/text.h"

namespace fs = std::filesystem;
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

Flash open_flash(const std::string& dir) {
    sim::Module m(dir);
    sim::Profile p = m.profile();
    std::unique_ptr<NorConfig> nor = sim::devices::nor_config_of(p);
    if (!nor)
        throw FlashError("the module's flash is " + p.get("flash") +
                         ": tessaro flash works on NOR modules");
    fs::path image = fs::absolute(m.dir() / sim::devices::kNorImageFile);
    return Flash{std::move(m), std::move(p), *nor, image};
}

void check_range(const Flash& f, uint32_t offset, uint64_t length) {
    if (offset > f.nor.size() || uint64_t(offset) + length > f.nor.size())
        throw FlashError("range " + hex(offset) + "+" + hex(length) + " is outside the flash (" +
                         hex(f.nor.size()) + " bytes)");
}

// The bytes of [offset, offset + length); a short image reads erased.
std::vector<char> read_image(const Flash& f, uint32_t offset, uint32_t length) {
    std::vector<char> data(length, static_cast<char>(0xFF));
    std::error_code ec;
    if (!fs::exists(f.image, ec)) return data;
    std::ifstream in(f.image, std::ios::binary);
    if (!in) throw FlashError("cannot read the flash image " + f.image.string());
    in.seekg(offset);
    in.read(data.data(), length);
    if (in.bad()) throw FlashError("cannot read the flash image " + f.image.string());
    return data;
}

void write_image(const Flash& f, uint32_t offset, const std::vector<char>& data) {
    std::string err = sim::devices::nor_prepare_image(f.module.dir(), f.nor.size());
    if (!err.empty()) throw FlashError(err);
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
            out += "  " + hex(nor.block_start(b)) + "-" + hex(end) + "  " + chips[locks[b] & 3] +
                   "\n";
        }
        b = e + 1;
    }
    return out.empty() ? "  none\n" : out;
}

int flash_info(const std::string& dir) {
    Flash f = open_flash(dir);
    const NorConfig& n = f.nor;
    const auto& fam = n.family;
    sim::attach_module(dir);
    std::vector<uint8_t> locks = sim::devices::nor_lock_state();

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
    if (fam.parameter_blocks) std::printf(", parameter block erase %u ms", n.timing.parameter_erase_ms);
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
                    fault.chips == 3 ? "both" : fault.chips == 1 ? "low" : "high");
    std::printf("\n");
    std::printf("image        %s\n", f.image.string().c_str());
    std::printf("locked blocks\n%s", lock_ranges(n, locks).c_str());
    return 0;
}

void hex_dump(uint32_t base, const std::vector<char>& data) {
    for (size_t at = 0; at < data.size(); at += 16) {
        char line[100];
        int pos = std::snprintf(line, sizeof line, "%08X ", static_cast<unsigned>(base + at));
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
}

int flash_read(const std::string& dir, const std::string& off, const std::string& len,
               const std::string& out) {
    Flash f = open_flash(dir);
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

int flash_load(const std::string& dir, const std::string& off, const std::string& host) {
    Flash f = open_flash(dir);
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

int flash_erase(const std::string& dir, const std::string& off, const std::string& len) {
    Flash f = open_flash(dir);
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

}  // namespace

void add_flash_command(CLI::App& app, std::function<int()>& action) {
    auto* flash = app.add_subcommand(
        "flash", "Show, read, load or erase the NOR flash (info | read OFFSET LENGTH [-o FILE] | "
                 "load OFFSET FILE | erase OFFSET LENGTH)");
    static std::string dir, what, out;
    static std::vector<std::string> args;
    flash->add_option("DIR", dir, "module directory")->required();
    flash->add_option("ACTION", what, "info, read, load or erase")->required();
    flash->add_option("ARGS", args, "OFFSET LENGTH, or OFFSET FILE for load");
    flash->add_option("-o", out, "read: write the raw bytes to this host file");
    flash->callback([&action] {
        action = [] {
            auto usage = [](const char* form) {
                std::fprintf(stderr, "tessaro: usage: tessaro flash DIR %s\n", form);
                return 2;
            };
            if (what != "read" && !out.empty()) return usage("read OFFSET LENGTH -o FILE");
            if (what == "info") return args.empty() ? flash_info(dir) : usage("info");
            if (what == "read")
                return args.size() == 2 ? flash_read(dir, args[0], args[1], out)
                                        : usage("read OFFSET LENGTH [-o FILE]");
            if (what == "load")
                return args.size() == 2 ? flash_load(dir, args[0], args[1])
                                        : usage("load OFFSET FILE");
            if (what == "erase")
                return args.size() == 2 ? flash_erase(dir, args[0], args[1])
                                        : usage("erase OFFSET LENGTH");
            std::fprintf(stderr,
                         "tessaro: unknown flash action \"%s\": expected info, read, load or "
                         "erase\n",
                         what.c_str());
            return 2;
        };
    });
}

}  // namespace tessaro_tool
