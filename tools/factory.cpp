// tessaro init DIR --factory: lays out a module as it leaves the factory,
// so that Flashwright's region map, overwrite warning and version report see
// what a real module holds. On NAND the same layout goes in at logical
// offsets through the flash library (this process attaches the module):
// behind the relocation table init wrote, the boot loader through the
// boot-area write rules (its version marker at 0x800 stays in block 0), and
// the offsets scaled to the logical size below the spares; --boot-at and
// --banner are NOR layouts.
//
// Flash (offsets for the default 32 MB pair; the registry store and the
// file-system area scale with the flash size, at 5/8 of it):
//
//   0x00000   boot loader: a Windows CE ROM image (the "ECEC" pointer at 0x40,
//             the ROM header near its end, then the first table-of-contents
//             entry with the build time), holding a version marker
//             0x01234567, kind, major, minor and build, 0x89ABCDEF
//   0x40000   configuration block: magic 0xCF014000, its data, then erased
//   0x80000   operating-system ROM image
//   0x1400000 the registry store (two copies of 0x40000 bytes; setting 5)
//   0x1480000 the flash driver's file-system area, to the end of the flash
//
// Variants: --boot-at 0x8000 puts the boot loader behind a 32 KB initial
// loader; --banner gives it the standard ethernet boot loader's banner text
// instead of a version marker; --config-at 0x88000 is the former layout, with
// the configuration block at 0x88000 and the operating-system image behind it
// at 0xC8000 (setting 5 places images there).
//
// The registry gets the flash driver's key with "MemBase" and "MemLen", the
// flash disk's storage profile ("MSFlash", folder \Hard Disk) and what the
// kernel starts at power-on (HKEY_LOCAL_MACHINE\init: clockmate, then
// bootstart): the live registry, its copy in flash and the image's default
// registry. The
// file system gets \Windows\default.fdf, whose creation time the version
// report shows as the running image's build time: the host cannot back-date
// a file's creation, so that is the time the module was made. The profile gets settings 0 and 5 and
// the image version the kernel reports.
#include "factory.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/module.h"
#include "devices/nand_chip.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "options.h"
#include "os/registry.h"
#include "os/systime.h"

namespace fs = std::filesystem;

namespace tessaro_tool {

namespace {

struct FactoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVersionMarkerStart = 0x01234567;
constexpr uint32_t kVersionMarkerEnd = 0x89ABCDEF;
constexpr uint32_t kRomSignature = 0x43454345;  // "ECEC"
constexpr uint32_t kConfigMagic = 0xCF014000;
constexpr uint32_t kBootImageSize = 0x2C000;
constexpr uint32_t kOsImageSize = 0x600000;
constexpr uint32_t kConfigUsed = 0x1C0;
constexpr uint32_t kRegistryCopy = 0x40000;
constexpr const char* kBanner = "Microsoft Windows CE Ethernet Bootloader ";
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What the options ask for, checked.
struct Plan {
    uint32_t boot_at = 0;
    bool banner = false;
    uint32_t config_at = 0x40000;
    uint32_t major = 1, minor = 2, build = 0;
    SYSTEMTIME built{};
    uint64_t built_filetime = 0;
};

uint32_t word_option(const std::string& text, const char* option) {
    auto w = sim::parse_word(text);
    if (!w)
        throw FactoryError("bad " + std::string(option) + " \"" + text + "\": expected a number");
    return *w;
}

Plan plan_of(const FactoryOptions& opt) {
    Plan p;
    if (!opt.boot_at.empty()) {
        p.boot_at = word_option(opt.boot_at, "--boot-at");
        if (p.boot_at != 0 && p.boot_at != 0x8000)
            throw FactoryError("bad --boot-at \"" + opt.boot_at + "\": expected 0 or 0x8000");
    }
    if (!opt.config_at.empty()) {
        p.config_at = word_option(opt.config_at, "--config-at");
        if (p.config_at != 0x40000 && p.config_at != 0x88000)
            throw FactoryError("bad --config-at \"" + opt.config_at +
                               "\": expected 0x40000 or 0x88000");
    }
    p.banner = opt.banner;
    if (!opt.boot_version.empty()) {
        unsigned major = 0, minor = 0;
        char end = 0;
        if (std::sscanf(opt.boot_version.c_str(), "%u.%u%c", &major, &minor, &end) != 2 ||
            major > 0x7FFFFFFF || minor > 0xFFFF)
            throw FactoryError("bad --boot-version \"" + opt.boot_version +
                               "\": expected MAJOR.MINOR (minor up to 65535)");
        p.major = major;
        p.minor = minor;
    }
    if (!opt.boot_build.empty()) {
        auto b = sim::parse_word(opt.boot_build);
        if (!b || *b > 0xFFFF)
            throw FactoryError("bad --boot-build \"" + opt.boot_build +
                               "\": expected a beta build number up to 65535 (0: a release)");
        p.build = *b;
    }
    if (p.banner && p.build)
        throw FactoryError("--boot-build needs a version marker: the banner has no build number");
    std::string built = opt.boot_built.empty() ? "2006-03-14 09:30:00" : opt.boot_built;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char end = 0;
    int n = std::sscanf(built.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &end);
    if (!(n == 3 || n == 5 || n == 6))
        throw FactoryError("bad --boot-built \"" + built + "\": expected YYYY-MM-DD [hh:mm[:ss]]");
    p.built.wYear = static_cast<WORD>(y);
    p.built.wMonth = static_cast<WORD>(mo);
    p.built.wDay = static_cast<WORD>(d);
    p.built.wHour = static_cast<WORD>(h);
    p.built.wMinute = static_cast<WORD>(mi);
    p.built.wSecond = static_cast<WORD>(s);
    if (y < 1601 || !sim::os::systemtime_to_filetime(p.built, p.built_filetime))
        throw FactoryError("bad --boot-built \"" + built + "\": no such date and time");
    return p;
}

// The flash: on NOR the image, written as a programmer on the bench would;
// on NAND through the flash library in this process (the module attached),
// so that the relocation table and the boot-area write rules place the bytes
// as Flashwright's writes would.
class Image {
public:
    Image(const fs::path& file, uint32_t size, bool nand = false)
        : file_(file), size_(size), nand_(nand) {}
    void put(uint32_t offset, const Bytes& bytes) {
        if (uint64_t(offset) + bytes.size() > size_)
            throw FactoryError("the layout does not fit the flash");
        if (nand_) {
            // NAND cells are programmed once: a put inside an earlier one
            // changes that one's bytes, and flush programs each in one go.
            for (auto& [at, held] : pending_) {
                if (offset >= at && offset + bytes.size() <= at + held.size()) {
                    std::copy(bytes.begin(), bytes.end(), held.begin() + (offset - at));
                    return;
                }
            }
            pending_.push_back({offset, bytes});
            return;
        }
        std::fstream io(file_, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(offset);
        io.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
        if (!io) throw FactoryError("cannot write the flash image " + file_.string());
    }
    void put_words(uint32_t offset, const std::vector<uint32_t>& words) {
        Bytes b;
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        put(offset, b);
    }

    void flush() {
        for (auto& [at, held] : pending_)
            if (!FlashWrite(held.data(), at, static_cast<DWORD>(held.size())))
                throw FactoryError("the flash library could not write " +
                                   counted(held.size(), "byte") + " at " + std::to_string(at));
        pending_.clear();
    }

private:
    fs::path file_;
    uint32_t size_;
    bool nand_;
    std::vector<std::pair<uint32_t, Bytes>> pending_;
};

// Code-like bytes that hold no erased word, no "ECEC", no marker.
Bytes body(uint32_t n, uint8_t seed) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    for (uint32_t i = 0; i + 3 < n; i += 4)
        if (b[i] == 0xFF && b[i + 1] == 0xFF && b[i + 2] == 0xFF && b[i + 3] == 0xFF) b[i] = 0;
    return b;
}

// A ROM image at `offset` whose own addresses start at `physfirst`: its body,
// the ROM header 0x1000 before its end, the first table-of-contents entry
// after it with the build time, and the module's name.
void rom_image(Image& img, uint32_t offset, uint32_t physfirst, uint32_t size, uint8_t seed,
               uint64_t built, const char* name) {
    const uint32_t header = size - 0x1000;
    Bytes b = body(size, seed);
    auto word = [&](uint32_t at, uint32_t w) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(w >> (8 * i));
    };
    word(0, 0xEA000000 | ((0x1000 - 8) >> 2));  // a branch over the pointer block
    word(0x40, kRomSignature);
    word(0x44, physfirst + header);  // the ROM header's address
    word(0x48, header);              // and its offset in the image
    // ROMHDR: dllfirst, dlllast, physfirst, physlast, nummods, RAM start,
    // free and end, copy entries and offset, profile length and offset,
    // numfiles, kernel flags, FS RAM percent, driver globals start and
    // length, CPU type and flags, extensions, tracking start and length.
    const uint32_t toc = header + 84;
    const uint32_t name_at = toc + 32;
    const uint32_t romhdr[21] = {0,          0,
                                 physfirst,  physfirst + size - 4,
                                 1,          0xA0100000,
                                 0xA0100000, 0xA4000000,
                                 0,          0,
                                 0,          0,
                                 0,          0,
                                 0x80808080, 0,
                                 0,          0x01C2 /* ARM, no flags */,
                                 0,          0,
                                 0};
    for (int i = 0; i < 21; ++i) word(header + 4 * i, romhdr[i]);
    // TOCentry: attributes, FILETIME, file size, name, e32/o32/load offsets.
    word(toc, 0x7);
    word(toc + 4, static_cast<uint32_t>(built));
    word(toc + 8, static_cast<uint32_t>(built >> 32));
    word(toc + 12, size - 0x2000);
    word(toc + 16, physfirst + name_at);
    word(toc + 20, physfirst + 0x1000);
    word(toc + 24, physfirst + 0x1100);
    word(toc + 28, physfirst + 0x2000);
    std::string n(name);
    for (size_t i = 0; i <= n.size(); ++i) b[name_at + i] = i < n.size() ? n[i] : 0;
    img.put(offset, b);
}

void write_text(const fs::path& file, const std::string& text) {
    try {
        sim::write_file_atomic(file, text);
    } catch (const sim::ModuleError&) {
        throw FactoryError("cannot write " + file.string());
    }
}

}  // namespace

void add_factory_options(CLI::App* init, FactoryOptions& opt) {
    init->add_flag(
        "--factory", opt.factory,
        "lay out flash, registry and files as the module leaves the factory (NOR, NAND)");
    init->add_option("--boot-at", opt.boot_at,
                     "--factory: the boot loader at 0 (default) or 0x8000, behind a 32 KB loader")
        ->check(non_empty());
    init->add_flag("--banner", opt.banner,
                   "--factory: the ethernet boot loader banner instead of a version marker");
    init->add_option("--config-at", opt.config_at,
                     "--factory: the configuration block at 0x40000 (default) or at its former "
                     "place 0x88000, with the OS image at 0xC8000")
        ->check(non_empty());
    init->add_option("--boot-version", opt.boot_version,
                     "--factory: the boot loader's MAJOR.MINOR (default 1.2)")
        ->check(non_empty());
    init->add_option("--boot-build", opt.boot_build,
                     "--factory: the boot loader's beta build number (default 0: a release)")
        ->check(non_empty());
    init->add_option("--boot-built", opt.boot_built,
                     "--factory: the boot loader's build time, YYYY-MM-DD [hh:mm[:ss]] "
                     "(default 2006-03-14 09:30:00)")
        ->check(non_empty());
}

void factory_check(const sim::ModuleSpec& desc, const FactoryOptions& opt) {
    if (!opt.factory) {
        if (!opt.boot_at.empty() || opt.banner || !opt.config_at.empty() ||
            !opt.boot_version.empty() || !opt.boot_build.empty() || !opt.boot_built.empty())
            throw FactoryError(
                "--boot-at, --banner, --config-at, --boot-version, --boot-build and --boot-built "
                "choose a factory layout: they need --factory");
        return;
    }
    if (desc.flash_kind != "nor" && desc.flash_kind != "nand")
        throw FactoryError("--factory lays out NOR and NAND modules only; this module's flash is " +
                           desc.flash_kind);
    if (desc.flash_kind == "nand" && (!opt.boot_at.empty() || opt.banner))
        throw FactoryError(
            "--boot-at and --banner: a NAND module's boot loader sits in block 0 "
            "with a version marker");
    plan_of(opt);
}

void factory_layout(const fs::path& dir, const FactoryOptions& opt) {
    if (!opt.factory) return;
    Plan p = plan_of(opt);
    sim::Module m(dir);
    sim::Profile profile = m.profile();
    std::unique_ptr<sim::devices::NorConfig> nor = sim::devices::nor_config_of(profile);
    const bool nand = !nor;
    uint32_t size = 0;
    if (nand) {
        // The logical flash: what the library addresses below the spares.
        sim::attach_module(m.dir());
        if (FlashInit() != FLASH_KIND_NAND)
            throw FactoryError(
                "the module's NAND flash cannot be initialised through the flash "
                "library");
        size = FlashSize;
    } else {
        size = nor->size();
        std::string err = sim::devices::nor_check_image(m.dir(), *nor);
        if (!err.empty()) throw FactoryError(err);
    }
    const uint32_t registry = size / 8 * 5;
    const uint32_t file_system = registry + 2 * kRegistryCopy;
    const uint32_t os_at = p.config_at == 0x88000 ? 0xC8000 : 0x80000;
    Image img(m.dir() / sim::devices::kNorImageFile, size, nand);

    // The boot loader, behind an initial loader when it sits at 0x8000. Its
    // own addresses are those of the uncached boot flash window.
    if (p.boot_at == 0x8000) img.put(0, body(0x8000, 0x5A));
    rom_image(img, p.boot_at, 0xBCA00000 + p.boot_at, kBootImageSize, 0x11, p.built_filetime,
              "eboot.exe");
    if (p.banner) {
        char text[128];
        std::snprintf(text, sizeof text, "%s%u.%u for Quilmar Tessaro Built %s %2u %u\r\n", kBanner,
                      p.major, p.minor, kMonths[p.built.wMonth - 1], p.built.wDay, p.built.wYear);
        Bytes b(text, text + std::strlen(text) + 1);
        img.put(p.boot_at + 0x10000, b);
    } else {
        img.put_words(p.boot_at + 0x800, {kVersionMarkerStart, 1, p.major,
                                          p.minor | (p.build << 16), kVersionMarkerEnd});
    }

    // The configuration block: its data up to the first erased word.
    Bytes config = body(kConfigUsed, 0x77);
    for (int i = 0; i < 4; ++i) config[i] = static_cast<uint8_t>(kConfigMagic >> (8 * i));
    img.put(p.config_at, config);

    // The operating-system image.
    rom_image(img, os_at, 0x80001000, kOsImageSize, 0x23, p.built_filetime, "nk.exe");

    img.flush();

    // Settings 0 (boot settings, kept across updates) and 5 (flash layout).
    char layout[96];
    std::snprintf(layout, sizeof layout, "0x%X,0x%X,0x%X,0,0,0", os_at, registry, kRegistryCopy);
    m.update_profile([&](sim::Profile& pr) {
        pr.set("config.0", "0100000002000000");
        pr.set("config.5", layout);
        pr.set("image-version", "1,5,0");
    });

    // The flash driver's key and the storage manager's profile of the flash
    // disk it serves (mounted at \Hard Disk): live, saved in flash, and the
    // image's default.
    char reg[1024];
    std::snprintf(reg, sizeof reg,
                  "REGEDIT4\n\n"
                  "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\StrataFMD]\n"
                  "\"Dll\"=\"strata.dll\"\n"
                  "\"Prefix\"=\"DSK\"\n"
                  "\"Order\"=dword:00000002\n"
                  "\"MemBase\"=dword:%08x\n"
                  "\"MemLen\"=dword:%08x\n"
                  "\n"
                  "[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\n"
                  "\"Name\"=\"Flash Disk\"\n"
                  "\"Folder\"=\"\\\\Hard Disk\"\n"
                  "\n"
                  // What the kernel starts at power-on: clockmate first, so the
                  // system time comes from the clock chip before bootstart starts
                  // the tester and the cards' programs (launch 50 waits for
                  // launch 20, 0x14).
                  "[HKEY_LOCAL_MACHINE\\init]\n"
                  "\"Launch20\"=\"clockmate.exe\"\n"
                  "\"Launch50\"=\"bootstart.exe\"\n"
                  "\"Depend50\"=hex:14,00\n",
                  file_system, size - file_system);
    if (!nand) sim::attach_module(m.dir());
    try {
        sim::os::registry_import(reg);
    } catch (const sim::ModuleError& e) {
        throw FactoryError(std::string("cannot write the registry: ") + e.what());
    }
    std::string live = sim::read_file(m.registry_file());
    sim::detach_module();
    write_text(m.registry_flash_file(), live);
    write_text(m.registry_rom_file(), live);

    // A file every image of the platform holds; its creation time (now)
    // stands for the running image's build time.
    fs::path windows = m.fs_root() / "Windows";
    std::error_code ec;
    fs::create_directories(windows, ec);
    write_text(windows / "default.fdf", "FDF1\r\n; the image's default file-system database\r\n");
    // The flash disk's folder, where the storage manager mounts "DSK0:".
    fs::create_directories(m.fs_root() / "Hard Disk", ec);
}

}  // namespace tessaro_tool
