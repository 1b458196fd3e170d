// tessaro flash map, flash crc32, bin show --module and the --json outputs,
// end to end with the real tool: the map finds what Flashwright's region map
// finds and writes nothing, its JSON parses and its SVG is well-formed XML
// whatever the flash holds; bin show --module places records as the update
// worker does; crc32 is zlib's.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ce.h"
#include "json_check.h"
#include "support/module_fixture.h"
#include "tools/json.h"

namespace fs = std::filesystem;
using json_check::Value;
using tessaro_test::bin;
using tessaro_test::RunResult;
using tessaro_test::slurp;
using tessaro_test::spit;
using tessaro_test::tessaro;

namespace {

// Appends w low byte first, the order in which a little-endian target holds it: 0x12345678 becomes
// the bytes 78 56 34 12. The tests build flash contents and BIN headers with it, independent of
// the host's byte order.
void put(std::string& s, uint32_t w) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
}

// zlib's CRC-32, bit by bit: the reference for the tool's table-driven one.
uint32_t crc32_bitwise(const std::string& data) {
    // The register starts as all ones and is complemented on return, so empty input gives
    // 0x00000000, the value the zero-length case below expects.
    uint32_t c = 0xFFFFFFFFu;
    // The bytes must be taken as unsigned: a signed 0xFF would be sign-extended and flip the upper
    // 24 bits of the register too.
    for (unsigned char b : data) {
        c ^= b;
        // The mask 0u - (c & 1) is all ones when the bit shifted out is 1 and zero otherwise, so
        // the polynomial is applied just for set bits, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Gives "0x" and eight upper-case digits, so 0x13C0000 becomes "0x013C0000". The tests compare
// these strings exactly with the tool's output, so padding and letter case matter. The ten
// characters and their terminator fit the buffer.
std::string hex8(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// Reads standard output alone. Output that does not parse is recorded as a failure together with
// its text, and a default Value is returned, so the calling test goes on and its later checks may
// fail as well.
Value parsed(const RunResult& r) {
    try {
        return json_check::parse(r.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << r.out;
        return Value();
    }
}

// Turns a JSON array of strings into a vector, so that one EXPECT_EQ checks the count, the order
// and the texts together.
std::vector<std::string> strings(const Value& array) {
    std::vector<std::string> out;
    for (const Value& v : array.items) out.push_back(v.str);
    return out;
}

// Helpers that put modules, data files and BIN images under root and return their paths as
// strings, ready to be used as tool arguments. The tests use mod, which they find already made, or
// call factory() when they need a factory module's contents.
class FlashMapTest : public tessaro_test::ToolModuleTest {
protected:
    // A factory module (NOR unless other init options are given) in root.
    std::string factory(const std::string& name, std::vector<std::string> more = {}) {
        std::string d = (root / name).string();
        std::vector<std::string> args = {"init", d, "--factory"};
        args.insert(args.end(), more.begin(), more.end());
        RunResult r = tessaro(args);
        // EXPECT, not ASSERT: GoogleTest's fatal checks can be used only in functions returning
        // void. The path is therefore returned even when init failed.
        EXPECT_EQ(r.status, 0) << r.err;
        return d;
    }
    std::string file(const std::string& name, const std::string& data) {
        fs::path p = root / name;
        spit(p, data);
        return p.string();
    }
    // A BIN image of one record of `n` bytes at `address`.
    std::string image(const std::string& name, uint32_t start, uint32_t length, uint32_t address,
                      uint32_t n) {
        // The record's data goes through a file of its own, name + ".dat", because the --record
        // argument has the form ADDRESS:FILE. file() runs while the argument list is built, so the
        // data is on disk before the tool starts.
        std::string data(n, '\x5A');
        RunResult r =
            tessaro({"bin", "make", (root / name).string(), "--start", hex8(start), "--length",
                     hex8(length), "--record", hex8(address) + ":" + file(name + ".dat", data)});
        EXPECT_EQ(r.status, 0) << r.err;
        return (root / name).string();
    }
};

TEST_F(FlashMapTest, NorFactoryModuleShowsFlashwrightsRegionsAndWritesNothing) {
    std::string f = factory("f");
    // The whole flash image is kept here and compared byte for byte at the end, after both the
    // text and the JSON form of map have run.
    std::string before = slurp(fs::path(f) / "flash.img");
    fs::path svg = root / "map.svg";
    RunResult text = ok({"flash", f, "map", "--svg", svg.string()});
    EXPECT_NE(text.out.find("Bootloader   0x00000000  0x0003FFFF"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("ROM image at 0x00000000"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("version marker: TESSARO"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("picture      " + svg.string()), std::string::npos) << text.out;
    // An empty string means that no problem was found. Comparing with "" rather than testing a
    // flag puts the problem's text into the failure message.
    EXPECT_EQ(json_check::xml_problem(slurp(svg)), "");

    Value m = parsed(ok({"flash", f, "map", "--json"}));
    // Fatal, since the checks below index the regions 0 to 4 by position and rely on this order.
    ASSERT_EQ(m["regions"].items.size(), 5u);
    const char* names[] = {"Bootloader", "ConfigBlock", "IMAGE", "Registry", "FileSystem"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m["regions"][i]["name"].str, names[i]);
    EXPECT_EQ(m["kind"].str, "nor");
    EXPECT_EQ(m["size"].str, "0x02000000");
    const Value& image = m["regions"][2];
    EXPECT_EQ(image["start"].str, "0x00080000");
    EXPECT_EQ(image["state"].str, "written");
    EXPECT_GT(image["used"].number, 0);
    EXPECT_EQ(m["regions"][1]["start"].str, "0x00040000");
    // The registry store from the kernel's setting 5: two copies of word 2.
    EXPECT_EQ(m["regions"][3]["start"].str, "0x01400000");
    // Two copies of 0x40000 bytes make 0x80000, so the registry ends at 0x01400000 + 0x80000 =
    // 0x01480000, just where the file system is expected to start.
    EXPECT_EQ(m["regions"][3]["length"].number, 2 * 0x40000);
    // The file-system area from the flash driver's registry values.
    EXPECT_EQ(m["regions"][4]["start"].str, "0x01480000");
    // The tester area is reported apart from the five regions. It starts 0x40000 bytes below the
    // registry, at 0x01400000 - 0x40000.
    EXPECT_EQ(m["tester_area"]["start"].str, "0x013C0000");
    EXPECT_EQ(m["tester_area"]["state"].str, "blank");
    EXPECT_EQ(slurp(fs::path(f) / "flash.img"), before);
}

TEST_F(FlashMapTest, ConfigurationBlockAtItsFormerPlaceIsShownThereAndNotMoved) {
    // A block at 0x88000 only; Flashwright's map builder would move it.
    std::string block;
    // Two words make the eight bytes that "used" must report below.
    put(block, 0xCF014000);
    put(block, 0x12345678);
    ok({"flash", mod, "load", "0x88000", file("cfg.bin", block)});
    // Taken after the load, which itself changes the flash; from here on the image must stay the
    // same until the erase.
    std::string before = slurp(fs::path(mod) / "flash.img");
    Value m = parsed(ok({"flash", mod, "map", "--json"}));
    // A reference into m: it must not be used once m is assigned again further down.
    const Value& cfg = m["regions"][1];
    EXPECT_EQ(cfg["start"].str, "0x00088000");
    EXPECT_EQ(cfg["used"].number, 8);
    EXPECT_NE(cfg["holds"].str.find("former place"), std::string::npos) << cfg["holds"].str;
    EXPECT_EQ(slurp(fs::path(mod) / "flash.img"), before);

    // None at all: an empty region nothing can overlap.
    ok({"flash", mod, "erase", "0x80000", "0x40000"});
    m = parsed(ok({"flash", mod, "map", "--json"}));
    EXPECT_EQ(m["regions"][1]["length"].number, 0);
    EXPECT_EQ(m["regions"][1]["state"].str, "empty");
}

TEST_F(FlashMapTest, NamesFromFlashStayValidJsonAndXml) {
    // A tester record whose name holds what JSON and XML must escape, a
    // control character and a byte that is no UTF-8.
    std::string rec = "TEST";
    // Thirteen bytes, padded with 19 zeros to the 32-byte name field; with "TEST" and the last
    // word the record is 40 bytes long. The escaped backslash also ends the \xff escape: a b
    // directly after it would be read as a third hex digit.
    std::string name = "a<&\">\x01\xff\\b.exe";
    rec += name + std::string(32 - name.size(), '\0');
    put(rec, 0);
    ok({"flash", mod, "load", "0x13C0000", file("rec.bin", rec)});
    ok({"set", mod, "config.12=0x800000"});
    Value m = parsed(ok({"flash", mod, "map", "--json"}));
    const std::string& holds = m["tester_area"]["holds"].str;
    // After the JSON is decoded the control character 0x01 is back unchanged, while the byte 0xFF
    // has become EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_NE(holds.find("1 record: a<&\">\x01\xEF\xBF\xBD\\b.exe"), std::string::npos) << holds;
    EXPECT_NE(holds.find("asks bootstart to extract it"), std::string::npos) << holds;
    EXPECT_EQ(m["tester_area"]["state"].str, "written");
    fs::path svg = root / "t.svg";
    ok({"flash", mod, "map", "--svg", svg.string()});
    EXPECT_EQ(json_check::xml_problem(slurp(svg)), "") << slurp(svg);
}

TEST_F(FlashMapTest, NandShowsTheSpareReserveAndRelocatedBlocks) {
    std::string n = (root / "n").string();
    ASSERT_EQ(
        tessaro({"init", n, "--cpu", "pxa320", "--flash", "nand:0x75EC", "--bad-blocks", "100,700"})
            .status,
        0);
    Value m = parsed(ok({"flash", n, "map", "--json"}));
    EXPECT_EQ(m["kind"].str, "nand");
    EXPECT_EQ(m["offsets"].str, "logical");
    const Value& nand = m["nand"];
    EXPECT_TRUE(nand["relocation_table"].b);
    ASSERT_EQ(nand["factory_bad_blocks"].items.size(), 2u);
    EXPECT_EQ(nand["factory_bad_blocks"][0].number, 100);
    const Value& reserve = nand["spare_reserve"];
    // Integer division: 2048 / 50 is 40 spare blocks, so the reserve starts at block 2008 and ends
    // at 2047, the range that the text output is checked for below.
    EXPECT_EQ(reserve["count"].number, 2048 / 50);
    EXPECT_EQ(reserve["first"].number, 2048 - 2048 / 50);
    // Both bad blocks, 100 and 700, lie below the reserve, and each takes one spare block.
    EXPECT_EQ(reserve["in_use"].number, 2);
    ASSERT_EQ(nand["relocated"].items.size(), 2u);
    for (const Value& r : nand["relocated"].items) {
        // Either order of the two entries is accepted, and the physical block need only lie in the
        // reserve: which spare is chosen is not fixed here.
        EXPECT_TRUE(r["logical"].number == 100 || r["logical"].number == 700);
        EXPECT_GE(r["physical"].number, reserve["first"].number);
    }
    // The logical flash ends below the reserve.
    EXPECT_EQ(m["size"].str, hex8(0x8000u * (2048 - 2048 / 50)));
    RunResult text = ok({"flash", n, "map"});
    EXPECT_NE(text.out.find("spare reserve blocks 2008-2047 (physical): 2 in use"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("100->"), std::string::npos) << text.out;
    fs::path svg = root / "n.svg";
    ok({"flash", n, "map", "--svg", svg.string()});
    EXPECT_EQ(json_check::xml_problem(slurp(svg)), "");
}

TEST_F(FlashMapTest, Crc32IsZlibsOverAnyRange) {
    ok({"flash", mod, "load", "0x100000", file("v.bin", "123456789")});
    // Each case gives OFFSET and LENGTH and the exact output line. In the last one 0x1FFFFFC + 4
    // is 0x2000000, exactly the flash size, so the range is still valid. Four 0xFF bytes bring the
    // all-ones register to zero, and the final complement makes that 0xFFFFFFFF.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"0x100000", "9"}, "0xCBF43926\n"},  // the check value of the CRC-32 catalogue
        {{"0x100000", "0"}, "0x00000000\n"},
        {{"0x1FFFFFC", "4"}, "0xFFFFFFFF\n"},  // four erased bytes at the very end
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"flash", mod, "crc32"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(ok(args).out, c.out) << c.args[0];
    }
    // Across the pieces it reads: the same as the bytes' own CRC.
    std::string f = factory("f");
    // Neither the start nor the length is a round number: the range begins 13 bytes below 0x80000
    // and ends at 0x28000A, so a reader that works in aligned pieces has a partial one at both
    // ends.
    std::string bytes = tessaro_test::flash_bytes(f, 0x7FFF3, 0x200017);
    EXPECT_EQ(ok({"flash", f, "crc32", "0x7FFF3", "0x200017"}).out,
              hex8(crc32_bitwise(bytes)) + "\n");

    // One byte more than the valid case above, so the range ends just past the flash. A bad range
    // gives status 1, while the missing argument in the next call gives status 2 and the usage
    // line.
    RunResult r = tessaro({"flash", mod, "crc32", "0x1FFFFFC", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("outside the flash"), std::string::npos) << r.err;
    r = tessaro({"flash", mod, "crc32", "0x100000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: tessaro flash DIR crc32 OFFSET LENGTH"), std::string::npos);
}

TEST_F(FlashMapTest, Crc32OnNandIsLogicalOrWithPhysicalTheControllersBytes) {
    std::string n = (root / "n").string();
    // Made without --bad-blocks, so that logical and physical offsets name the same bytes in the
    // checks that follow.
    ASSERT_EQ(tessaro({"init", n, "--cpu", "pxa320", "--flash", "nand:0x75EC"}).status, 0);
    ok({"flash", n, "load", "0x100000", file("v.bin", "123456789")});
    EXPECT_EQ(ok({"flash", n, "crc32", "0x100000", "9"}).out, "0xCBF43926\n");
    // No block is relocated here: the physical bytes are the same ones.
    EXPECT_EQ(ok({"flash", n, "crc32", "0x100000", "9", "--physical"}).out, "0xCBF43926\n");
    // Over the boot area, whose rules pass some pages over: the bytes dump
    // writes for the range, and a note of the pages passed over.
    fs::path boot = root / "boot.bin";
    RunResult d = tessaro({"flash", n, "dump", boot.string(), "0", "0x40000"});
    // Fatal, because the dumped file is the reference for the checksum: crc32 is compared with the
    // bitwise CRC of what dump wrote.
    ASSERT_EQ(d.status, 0) << d.err;
    RunResult c = tessaro({"flash", n, "crc32", "0", "0x40000"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, hex8(crc32_bitwise(slurp(boot))) + "\n");
    // The note about pages passed over goes to standard error. Both commands must write one or
    // neither may, and the checksum line on standard output stays exact in either case.
    EXPECT_EQ(d.err.empty(), c.err.empty()) << d.err << c.err;
    // With --oob whole pages and their spare bytes, as dump --oob writes them.
    fs::path dump = root / "p.oob";
    // With --oob the file also holds the spare bytes, so the CRC is taken over the whole file and
    // not over 0x800 bytes.
    ok({"flash", n, "dump", dump.string(), "0x100000", "0x800", "--physical", "--oob"});
    EXPECT_EQ(ok({"flash", n, "crc32", "0x100000", "0x800", "--physical", "--oob"}).out,
              hex8(crc32_bitwise(slurp(dump))) + "\n");
}

// A module attached to this test process, which can then hold its mutexes.
class FlashMapAttached : public tessaro_test::ModuleTest {};

// The commands that start the flash library in the tool's process (whose
// commands would break into those of a program writing the flash) wait for
// no program: while one holds the flash lock they are refused, and --force
// reads anyway. Reads of the stored cells alone go ahead.
TEST_F(FlashMapAttached, FlashLibraryReadsRefuseWhileAProgramHoldsTheFlashLock) {
    std::string img = (dir / "log" / "i.bin").string();
    ASSERT_EQ(tessaro({"bin", "make", img, "--start", "0x80001000", "--length", "0x1000"}).status,
              0);
    // This process stands for an update in progress.
    HANDLE lock = CreateMutexW(nullptr, TRUE, u"OnModuleFlash");
    ASSERT_NE(lock, nullptr);
    struct Case {
        std::vector<std::string> args;
        bool refused;
    } cases[] = {
        {{"flash", dir.string(), "map"}, true},
        {{"flash", dir.string(), "verify", img}, true},
        {{"bin", "show", img, "--module", dir.string()}, true},
        {{"flash", dir.string(), "read", "0", "4"}, false},  // NOR: the image file only
        {{"flash", dir.string(), "crc32", "0", "4"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        RunResult r = tessaro(c.args);
        if (!c.refused) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("holds \"OnModuleFlash\""), std::string::npos) << r.err;
        // A refusal must leave standard output empty, so that a caller reading it never takes part
        // of a result for a whole one.
        EXPECT_EQ(r.out, "");
        std::vector<std::string> forced = c.args;
        forced.push_back("--force");
        EXPECT_NE(r.err.find("--force reads anyway"), std::string::npos) << r.err;
        // Only the refusal's status 1 is ruled out, not every status but 0: the forced command may
        // still report a result of its own.
        EXPECT_NE(tessaro(forced).status, 1);
    }
    ReleaseMutex(lock);
    CloseHandle(lock);
    // The same command that was refused above now succeeds without --force, which shows that the
    // held lock was the cause.
    EXPECT_EQ(tessaro({"flash", dir.string(), "map"}).status, 0);
}

TEST_F(FlashMapAttached, NandLogicalReadsRefuseWhileAProgramHoldsTheFlashLock) {
    sim::ModuleSpec nand;
    nand.main_id = sim::parse_cpu("pxa320");
    nand.flash_kind = "nand";
    nand.flash_id = 0x75EC;
    // The module of the fixture is replaced by a NAND one before the lock is taken. The contrast
    // with the NOR test is in read and crc32: there they go ahead, here their logical form is
    // refused and just the --physical form is let through.
    recreate(nand);
    HANDLE lock = CreateMutexW(nullptr, TRUE, u"OnModuleFlash");
    ASSERT_NE(lock, nullptr);
    std::string out = (dir / "log" / "d.bin").string();
    struct Case {
        std::vector<std::string> args;
        bool refused;
    } cases[] = {
        {{"read", "0x8000", "16"}, true},
        {{"crc32", "0x8000", "16"}, true},
        {{"dump", out, "0x8000", "16"}, true},
        {{"map"}, true},
        {{"read", "0x8000", "16", "--physical"}, false},  // the stored cells alone
        {{"crc32", "0x8000", "16", "--physical"}, false},
        {{"info"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"flash", dir.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The last argument is added when there are more than three, so that a failure of read or
        // crc32 with --physical can be told from the same command without it.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 3 ? " " + c.args.back() : ""));
        RunResult r = tessaro(args);
        EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.err;
        if (c.refused) {
            EXPECT_NE(r.err.find("--force reads anyway"), std::string::npos) << r.err;
        }
    }
    ReleaseMutex(lock);
    CloseHandle(lock);
    EXPECT_EQ(tessaro({"flash", dir.string(), "read", "0x8000", "16"}).status, 0);
}

TEST_F(FlashMapTest, BinShowPlacesRecordsAsFlashwrightWouldAndRunsNothing) {
    std::string f = factory("f");
    std::string before = slurp(fs::path(f) / "flash.img");
    // start and length describe the image, address and n its single record. For the OS image the
    // record lies 0x1000 above the image start, and the image goes to flash offset 0x00080000,
    // which gives 0x00081000. The boot-area record is at the image's own start and lands at 0.
    struct Case {
        const char* what;
        uint32_t start, length, address, n;
        const char* lands;    // the first record's flash offset
        const char* regions;  // the regions its bytes land in
        const char* warning;  // what the overwrite warning lists ("" none)
    } cases[] = {
        {"OS image", 0x80001000, 0x40000, 0x80002000, 0x100, "0x00081000", "IMAGE", "IMAGE"},
        {"boot-area image", 0xBCA00000, 0x40000, 0xBCA00000, 0x100, "0x00000000", "Bootloader",
         "Bootloader"},
        {"image at its own offset", 0x01400000, 0x1000, 0x01400000, 0x10, "0x01400000", "Registry",
         "Registry"},
        {"image on the tester area", 0x013C0000, 0x100, 0x013C0000, 0x10, "0x013C0000",
         "tester area", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = image("i.bin", c.start, c.length, c.address, c.n);
        RunResult text = ok({"bin", "show", img, "--module", f});
        EXPECT_NE(text.out.find("record 1     " + std::string(c.lands)), std::string::npos)
            << text.out;
        Value j = parsed(ok({"bin", "show", img, "--module", f, "--json"}));
        EXPECT_TRUE(j["ok"].b);
        EXPECT_EQ(j["records"][0]["flash_offset"].str, c.lands);
        EXPECT_EQ(strings(j["records"][0]["regions"]), std::vector<std::string>{c.regions});
        std::vector<std::string> warning = strings(j["module"]["warning"]);
        // An absent warning is compared as "", which the tester-area case expects. The next check
        // limits the list to one entry, so the two together fix the whole list.
        EXPECT_EQ(warning.empty() ? "" : warning[0], c.warning);
        EXPECT_LE(warning.size(), 1u);
    }
    // The kernel's OS image offset moves an OS image.
    ok({"set", f, "config.5=0x00100000,0x01400000,0x00040000,0,0,0"});
    std::string os = image("o.bin", 0x80001000, 0x40000, 0x80001000, 0x100);
    Value j = parsed(ok({"bin", "show", os, "--module", f, "--json"}));
    EXPECT_EQ(j["module"]["image_offset"].str, "0x00100000");
    EXPECT_EQ(j["module"]["erase"]["start"].str, "0x00100000");
    EXPECT_EQ(strings(j["module"]["warning"]), std::vector<std::string>{"IMAGE"});

    // An image that runs past the end of the flash is refused, as the
    // updater refuses it.
    std::string past = image("p.bin", 0x01FF0000, 0x20000, 0x01FF0000, 0x10);
    RunResult r = ok({"bin", "show", past, "--module", f});
    EXPECT_NE(r.out.find("Flashwright  refuses the image"), std::string::npos) << r.out;
    j = parsed(ok({"bin", "show", past, "--module", f, "--json"}));
    EXPECT_NE(j["module"]["refused"].str.find("past the end of the flash"), std::string::npos);

    // Covers all the bin show calls above as well as the set, whose new values must not reach the
    // flash image either.
    EXPECT_EQ(slurp(fs::path(f) / "flash.img"), before);
}

TEST_F(FlashMapTest, BinShowOnNandSaysBootAreaRecordsAreProgrammedLast) {
    std::string n = factory("n", {"--cpu", "pxa320", "--flash", "nand:0xD3EC"});
    // The record starts 0x1000 into the boot area, not at its first byte, and must be marked as a
    // boot-area record all the same.
    std::string img = image("b.bin", 0xBCA00000, 0x40000, 0xBCA01000, 0x100);
    Value j = parsed(ok({"bin", "show", img, "--module", n, "--json"}));
    EXPECT_TRUE(j["records"][0]["boot_area_programmed_last"].b);
    EXPECT_NE(ok({"bin", "show", img, "--module", n}).out.find("collected and programmed last"),
              std::string::npos);
}

TEST_F(FlashMapTest, BinShowJsonReportsProblemsAsTheTextDoes) {
    // A BIN file made by hand: the signature, the image's start and length, then one record's
    // address, length and checksum, followed by its data. The file stops there, so it has two
    // separate faults, a wrong checksum and no end record.
    std::string data = "B000FF\n";
    put(data, 0x1000);
    put(data, 0x10);
    put(data, 0x1000);
    put(data, 2);
    put(data, 99);  // "ab" sums to 195
    data += "ab";
    RunResult text = tessaro({"bin", "show", file("bad.bin", data)});
    EXPECT_EQ(text.status, 1);
    RunResult r = tessaro({"bin", "show", file("bad.bin", data), "--json"});
    EXPECT_EQ(r.status, 1);
    Value j = parsed(r);
    EXPECT_FALSE(j["ok"].b);
    EXPECT_FALSE(j["records"][0]["checksum_ok"].b);
    // The sum the tool worked out from the data, 97 + 98 = 195 = 0xC3, not the 99 stored in the
    // record.
    EXPECT_EQ(j["records"][0]["sum"].str, "0x000000C3");
    EXPECT_EQ(j["end_record"].kind, Value::Null);
    EXPECT_EQ(j["problems"].items.size(), 2u);  // the checksum and the missing end record
    EXPECT_NE(text.out.find("2 problems"), std::string::npos) << text.out;
}

TEST_F(FlashMapTest, InfoFlashInfoAndRtcGetGiveJsonWithTheTextsFacts) {
    Value info = parsed(ok({"info", mod, "--json"}));
    EXPECT_EQ(info["processor"].str, "PXA270");
    EXPECT_EQ(info["profile"]["flash"].str, "nor:0x0018");
    EXPECT_FALSE(info["devices"].items.empty());
    EXPECT_EQ(info["processes"]["started"].kind, Value::Number);

    Value nor = parsed(ok({"flash", mod, "info", "--json"}));
    EXPECT_EQ(nor["part"].str, "28F128J3");
    EXPECT_EQ(nor["size"].str, "0x02000000");
    // 128 blocks over 0x02000000 bytes make blocks of 0x40000 bytes, the size of the erase in the
    // configuration block test.
    EXPECT_EQ(nor["block_count"].number, 128);
    EXPECT_TRUE(nor["chips_ready"].b);
    EXPECT_TRUE(nor["locked_blocks"].items.empty());

    std::string n = (root / "n").string();
    ASSERT_EQ(tessaro({"init", n, "--cpu", "pxa320", "--flash", "nand:0xD3EC", "--bad-blocks", "3"})
                  .status,
              0);
    Value nand = parsed(ok({"flash", n, "info", "--json"}));
    EXPECT_EQ(nand["part"].str, "K9K8G08U0A");
    EXPECT_EQ(nand["block_count"].number, 8192);
    // A single number after --bad-blocks is a count: "3" makes three bad blocks. The NAND map test
    // gives a list, "100,700", and gets just those two.
    EXPECT_EQ(nand["factory_bad_blocks"].items.size(), 3u);

    ok({"rtc", mod, "set", "2026-12-18 15:00:00"});
    Value rtc = parsed(ok({"rtc", mod, "get", "--json"}));
    EXPECT_EQ(rtc["time"].str, "2026-12-18 15:00:00");
    EXPECT_TRUE(rtc["valid"].b);
    ASSERT_EQ(rtc["registers"].items.size(), 8u);
    // Register 2 holds the hour in binary-coded decimal, so 15 o'clock reads as 0x15 and not as
    // 0x0F.
    EXPECT_EQ(rtc["registers"][2].str, "0x15");
    EXPECT_EQ(rtc["fault"].str, "none");
    EXPECT_NE(ok({"rtc", mod, "get"}).out.find("time      2026-12-18 15:00:00"), std::string::npos);
    // --json belongs to get alone; set refuses it with status 1 rather than ignoring it.
    RunResult r = tessaro({"rtc", mod, "set", "2026-12-18 15:00:00", "--json"});
    EXPECT_EQ(r.status, 1);
}

// The writer itself: every string it is given comes out as valid JSON that
// reads back as the same text (or, for bytes that are no UTF-8, as U+FFFD).
TEST(JsonWriter, EscapesWhatJsonRequiresAndReadsBack) {
    // The string with the NUL needs an explicit length, or it would end at the \0. The length of
    // 32 takes in the literal's own terminator, so a NUL at the very end is tried too. In the
    // malformed cases each bad byte gives one U+FFFD: the two bytes C0 AF give two, the three
    // bytes ED A0 80 three.
    struct Case {
        std::string in, back;
    } cases[] = {
        {"plain", "plain"},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {std::string("nul \0 bell \a tab \t line \n del \x7F", 32),
         std::string("nul \0 bell \a tab \t line \n del \x7F", 32)},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad \xFF end", "bad \xEF\xBF\xBD end"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        tessaro_tool::Json j;
        // The empty array after the string field also checks the comma between two members and an
        // array closed with nothing in it.
        j.begin_object().field("s", c.in).key("a").begin_array().end_array().end_object();
        Value v = json_check::parse(j.text());
        EXPECT_EQ(v["s"].str, c.back) << j.text();
        EXPECT_TRUE(v["a"].items.empty());
    }
}

TEST_F(FlashMapTest, BashCompletionKnowsEveryCommandAndItsWords) {
#if defined(_WIN32)
    GTEST_SKIP() << "a cross build makes no completion script, and Windows has no bash";
#endif
    // The script is looked for relative to the tool: two levels up from the executable, then down
    // into share.
    fs::path script = fs::path(bin("tessaro")).parent_path().parent_path() / "share" /
                      "bash-completion" / "completions" / "tessaro";
    ASSERT_TRUE(fs::exists(script)) << script;
    EXPECT_EQ(tessaro({"--bash-completion"}).out, slurp(script));
    // Imitates what bash does on a Tab. The words are pasted in unquoted, so '' stands for an
    // empty word, and the last one is completed: "tessaro flash mod m" has four words, so
    // COMP_CWORD is 3. The change to root lets relative names such as mod and map.svg be found.
    auto complete = [&](const std::string& words) {
        std::string cmd = "source '" + script.string() + "'; cd '" + root.string() +
                          "'; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tessaro; "
                          "printf '%s\\n' \"${COMPREPLY[@]}\"";
        return tessaro_test::run({"/bin/bash", "--norc", "-c", cmd}).out;
    };
    // Every command of the tool's help, at the first word.
    std::string all = "\n" + complete("tessaro ''");
    RunResult help = tessaro({"--help"});
    size_t at = help.out.find("Subcommands:\n");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "Subcommands:\n". From there on the first word of each line that is not
    // blank counts as a command.
    std::istringstream lines(help.out.substr(at + 13));
    int commands = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string name;
        if (!(w >> name)) continue;
        ++commands;
        EXPECT_NE(all.find("\n" + name + "\n"), std::string::npos) << name;
    }
    // Keeps the loop from passing with nothing checked, should the help list be empty or laid out
    // differently.
    EXPECT_GT(commands, 10);
    struct Case {
        const char* words;
        const char* reply;
    } cases[] = {
        {"tessaro fl", "flash\n"},
        {"tessaro flash mod m", "map\n"},
        {"tessaro flash mod cr", "crc32\n"},
        {"tessaro flash mod map --s", "--svg\n"},
        {"tessaro flash mod map --svg map.s", "map.svg\n"},
        {"tessaro bin s", "show\n"},
        {"tessaro bin show x.bin --modu", "--module\n"},
        {"tessaro bin show x.bin --module m", "mod\n"},
        {"tessaro info mo", "mod\n"},
        {"tessaro shift mod d", "down\n"},
        {"tessaro rtc mod fault st", "stuck\n"},
        {"tessaro get mod config.1", "config.12\n"},
        {"tessaro run mod fla", "flashwright\n"},
    };
    // An empty file is enough: it gives "map.s" a file name to complete to. The replies are
    // compared whole, so a second candidate would fail a case too.
    spit(root / "map.svg", "");
    for (const Case& c : cases) EXPECT_EQ(complete(c.words), c.reply) << c.words;
}

}  // namespace
