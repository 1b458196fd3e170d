// tessaro bin: Windows CE BIN image files on the host.
//
//   tessaro bin show FILE
//       the header, every record (address, length, checksum and whether the
//       data sums to it), the end record and anything wrong; exit status 1
//       when the image is not sound (what an updater would refuse), with a
//       note and exit status 0 for bytes after the end record, which an
//       updater never reads; a record outside the image's span (start and
//       length of the header) is a problem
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/profile.h"
#include "core/text.h"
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

int cmd_show(const std::string& file) {
    std::string data = read_host_file(file);
    std::printf("file %s, %s\n", quoted(file).c_str(), counted(data.size(), "byte").c_str());
    if (data.size() < kSignatureSize || data.compare(0, kSignatureSize, kSignature) != 0) {
        std::printf("problem: not a BIN image: the file does not begin with \"B000FF\\n\"\n");
        return 1;
    }
    if (data.size() < kHeaderSize) {
        std::printf("problem: the file ends inside the header (%zu of %zu bytes)\n", data.size(),
                    kHeaderSize);
        return 1;
    }
    uint32_t start = word_at(data, 7), length = word_at(data, 11);
    std::printf("image start %s, length %s (%u)\n", hex(start).c_str(), hex(length).c_str(),
                length);
    size_t at = kHeaderSize;
    int problems = 0;
    for (unsigned n = 1;; ++n) {
        if (data.size() - at < kRecordHeaderSize) {
            std::printf("problem: the file ends inside the header of record %u (offset %zu)\n", n,
                        at);
            ++problems;
            break;
        }
        uint32_t address = word_at(data, at), size = word_at(data, at + 4),
                 checksum = word_at(data, at + 8);
        if (address == 0 && checksum == 0) {
            std::printf("end record at offset %zu: entry %s\n", at, hex(size).c_str());
            at += kRecordHeaderSize;
            // Reading stops at the end record: what follows it is never
            // read, so it is not a reason to refuse the image.
            if (at < data.size())
                std::printf(
                    "note: %s after the end record, which an updater does not "
                    "read\n",
                    counted(data.size() - at, "byte").c_str());
            break;
        }
        at += kRecordHeaderSize;
        if (data.size() - at < size) {
            std::printf("record %u: address %s, length %s (%u), checksum %s\n", n,
                        hex(address).c_str(), hex(size).c_str(), size, hex(checksum).c_str());
            std::printf("problem: the file ends inside record %u: %zu of %u data bytes\n", n,
                        data.size() - at, size);
            ++problems;
            break;
        }
        uint32_t sum = byte_sum(data, at, size);
        std::printf("record %u: address %s, length %s (%u), checksum %s, %s\n", n,
                    hex(address).c_str(), hex(size).c_str(), size, hex(checksum).c_str(),
                    sum == checksum ? "ok" : ("BAD (data sums to " + hex(sum) + ")").c_str());
        if (sum != checksum) ++problems;
        // Every byte of a record must lie in the image's span [start, start +
        // length), wherever the image is placed: an updater refuses the image
        // otherwise. A record without data places no byte.
        uint32_t into = address - start;
        if (size != 0 && (into > length || size > length - into)) {
            std::printf("problem: record %u lies outside the image's span (%s from %s)\n", n,
                        counted(length, "byte").c_str(), hex(start).c_str());
            ++problems;
        }
        at += size;
    }
    if (problems) {
        std::printf("%d problem%s\n", problems, problems == 1 ? "" : "s");
        return 1;
    }
    std::printf("ok\n");
    return 0;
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
        std::string file, out, start, length, entry;
        std::vector<std::string> records;
    };
    static Options o;

    auto* show = bin->add_subcommand("show", "Check a BIN file: header, records, checksums");
    show->add_option("FILE", o.file, "BIN file")->required();
    show->callback([&action] { action = [] { return cmd_show(o.file); }; });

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
