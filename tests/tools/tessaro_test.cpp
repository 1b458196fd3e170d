// The tessaro module tool, end to end: the real executable on a module in a
// temporary directory.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ce.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;
using tessaro_test::bin;
using tessaro_test::RunResult;
using tessaro_test::slurp;
using tessaro_test::snapshot;
using tessaro_test::spit;
using tessaro_test::tessaro;

namespace {

// The lines of processes.log without their time stamps.
std::vector<std::string> process_lines(const fs::path& module) {
    std::vector<std::string> out;
    std::istringstream in(slurp(module / "log" / "processes.log"));
    // The stamp ends at the first space, so "0.000000 power-on" becomes "power-on". A line with no
    // space is kept whole, because npos + 1 wraps round to 0.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

using Tool = tessaro_test::ToolModuleTest;

// ---------------------------------------------------------------------------
// Creating and describing a module
// ---------------------------------------------------------------------------

TEST_F(Tool, InitCreatesAModuleThatInfoDescribes) {
    // The test makes no module of its own first, so mod must already hold one when the body
    // starts. The counters checked below rely on nothing having been run on it yet.
    RunResult info = ok({"info", mod});
    EXPECT_NE(info.out.find("PXA270 (main ID 0x69054117)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("nor:0x0018"), std::string::npos);
    for (auto key :
         {"config.0", "config.5", "config.12", "image-version", "shift", "clear-registry"})
        EXPECT_NE(info.out.find(key), std::string::npos) << key;
    EXPECT_NE(info.out.find("0 started"), std::string::npos);
    // A new module's file system: \Windows\clockmate.exe in \Windows.
    EXPECT_NE(info.out.find("files       1 file, 1 folder\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("processes   0 started, 0 restarts, 0 power-ons\n"), std::string::npos)
        << info.out;
    // This halt comes before any power-on, and another follows the boot. Neither may count as a
    // power-on, which is why the line below expects exactly 1.
    ok({"halt", mod});
    ok({"boot", mod});
    ok({"halt", mod});
    info = ok({"info", mod});
    // The comma and space in front keep counts such as 11 from matching, and the newline straight
    // after the singular keeps out "1 power-ons".
    EXPECT_NE(info.out.find(", 1 power-on\n"), std::string::npos) << info.out;

    // A second init refuses the existing module; --force replaces it.
    ok({"set", mod, "shift=held"});
    RunResult again = tessaro({"init", mod, "--cpu", "pxa320"});
    EXPECT_NE(again.status, 0);
    ok({"init", mod, "--force", "--cpu", "pxa320", "--flash", "nand:0xDCAD"});
    info = ok({"info", mod});
    EXPECT_NE(info.out.find("PXA320"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("nand:0xDCAD"), std::string::npos) << info.out;
    // The shift was set to held just before, so "up" shows that --force starts from a fresh
    // profile and carries no value over from the module it replaces.
    EXPECT_EQ(ok({"get", mod, "shift"}).out, "up\n");
}

// Each pass initialises the same folder again, hence --force. The last case gives the processor as
// an ID number instead of a name, and info must still show it as PXA320.
TEST_F(Tool, InitTakesEveryProcessorName) {
    struct Case {
        const char* cpu;
        const char* shown;
    } cases[] = {{"pxa270", "PXA270"},
                 {"pxa300", "PXA300"},
                 {"pxa310", "PXA310"},
                 {"pxa320", "PXA320"},
                 {"0x69056825", "PXA320"}};
    for (auto& c : cases) {
        ok({"init", mod, "--force", "--cpu", c.cpu});
        EXPECT_NE(ok({"info", mod}).out.find(c.shown), std::string::npos) << c.cpu;
    }
}

// The disk space a module's files take.
uint64_t disk_bytes(const fs::path& dir) {
    uint64_t total = 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        // is_regular_file follows links, so without the second test a symbolic link would be
        // counted with the size of its target.
        if (e.is_regular_file() && !e.is_symlink())
            total += tessaro_test::file_disk_bytes(e.path());
    }
    return total;
}

// The first half checks the flash that init picks when only --cpu is given. The second half checks
// that a flash or a bad-block list that does not fit the processor is turned down before anything
// is written.
TEST_F(Tool, InitGivesEachProcessorItsOwnFlashAndRefusesAnother) {
    for (const char* cpu : {"pxa300", "pxa310", "pxa320"}) {
        ok({"init", mod, "--force", "--cpu", cpu});
        EXPECT_NE(ok({"info", mod}).out.find("nand:0xD3EC"), std::string::npos) << cpu;
        // 1 GB of NAND: a sparse file of erased cells but the table page.
        EXPECT_EQ(fs::file_size(fs::path(mod) / "nand.img"), 8192ull * 64 * 2112);
        // nand.img is 8192 * 64 * 2112 = 1107296256 bytes long, yet the whole module must take
        // less than 1 MiB (1 << 20 = 1048576 bytes) on disk. This needs a temporary directory on a
        // file system that supports sparse files.
        EXPECT_LT(disk_bytes(mod), 1u << 20);
        // The module began with the default NOR flash, so on the first pass this also shows that
        // --force clears away the image of the flash it replaces.
        EXPECT_FALSE(fs::exists(fs::path(mod) / "flash.img"));
    }
    ok({"init", mod, "--force", "--cpu", "pxa270"});
    EXPECT_NE(ok({"info", mod}).out.find("nor:0x0018"), std::string::npos);
    // Only acceptance is checked for these four IDs; 0xD3EC, the fifth one the messages below
    // list, is what the loop above got by default.
    for (const char* id : {"0x75EC", "0x76EC", "0xF1EC", "0xDCAD"})
        ok({"init", mod, "--force", "--cpu", "pxa320", "--flash", std::string("nand:") + id});

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // In --bad-blocks a plain number is a count and a comma makes it a list: "3", "60" and "200"
    // ask for that many blocks, while "0,", "4096," and "9000," each name one block. With 8192
    // blocks the highest valid number is 8191, so 9000 is out of range.
    const Case cases[] = {
        {{"--cpu", "pxa320", "--flash", "nor:0x0018"},
         "NOR flash on a PXA320: PXA3xx modules carry NAND flash behind the data flash controller "
         "(nand:ID with ID 0x75EC, 0x76EC, 0xD3EC, 0xF1EC or 0xDCAD)"},
        {{"--flash", "nand:0xD3EC"}, "NAND flash on a PXA27x: PXA27x modules carry NOR flash"},
        {{"--cpu", "pxa310", "--flash", "nand:0xABCD"},
         "unknown NAND device 0xABCD: the modules carry 0x75EC, 0x76EC, 0xD3EC, 0xF1EC or 0xDCAD"},
        {{"--bad-blocks", "3"}, "--bad-blocks marks NAND blocks; this module's flash is nor"},
        {{"--cpu", "pxa320", "--bad-blocks", "0,"}, "block 0 is the first block of a device"},
        {{"--cpu", "pxa320", "--flash", "nand:0xDCAD", "--bad-blocks", "4096,"},
         "block 4096 is the first block of a device"},
        {{"--cpu", "pxa320", "--bad-blocks", "9000,"}, "block 9000 is beyond the 8192 blocks"},
        {{"--cpu", "pxa320", "--bad-blocks", "5,9,5"}, "block 5 is named twice"},
        {{"--cpu", "pxa320", "--bad-blocks", "some"}, "expected a count, or block numbers"},
        {{"--cpu", "pxa320", "--bad-blocks", "200"}, "are more than the 163 good ones"},
        {{"--cpu", "pxa320", "--flash", "nand:0x75EC", "--bad-blocks", "60"},
         "bad blocks below the spare blocks (2008 on) are more than the"},
    };
    // This folder does not exist, and the commands run without --force. A refusal can therefore
    // only come from the options, not from a module already in place, and a folder that turns up
    // afterwards was made by the refused init.
    fs::path fresh = root / "fresh";
    for (const Case& c : cases) {
        std::vector<std::string> args = {"init", fresh.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string what;
        for (auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        RunResult r = tessaro(args);
        EXPECT_EQ(r.status, 1);
        // Exactly one newline means the error is a single line, even for the long NOR message that
        // the source splits over two string literals.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(fresh)) << "made a module";
    }
}

// bad_line is called after each init, so it always describes the module as just rebuilt. The first
// two inits use the same count and must agree with each other; the third switches to an explicit
// list whose blocks can be looked up by address.
TEST_F(Tool, InitMarksFactoryBadBlocksAndRelocatesThemInTheTable) {
    // A count: the same blocks every time, none of them block 0.
    auto bad_line = [&] {
        std::string info = ok({"flash", mod, "info"}).out;
        size_t at = info.find("bad blocks");
        // The text is cut from "bad blocks" up to the end of that line. When the words are absent
        // the whole output is returned, so a failed comparison prints what the tool really said.
        return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
    };
    ok({"init", mod, "--force", "--cpu", "pxa320", "--bad-blocks", "4"});
    std::string bad = bad_line();
    ok({"init", mod, "--force", "--cpu", "pxa320", "--bad-blocks", "4"});
    EXPECT_EQ(bad_line(), bad);
    // rfind with position 0 can only match at the very start, so this is a prefix test; the same
    // idiom is used throughout these tests. The block numbers chosen are left open, and only their
    // count and the absence of block 0 are fixed.
    EXPECT_EQ(bad.rfind("bad blocks   4: ", 0), 0u) << bad;
    EXPECT_EQ(bad.find(" 0 ("), std::string::npos) << bad;
    // A list: a bad spare kept out by a void pair, the others relocated
    // from the top of the spares down.
    ok({"init", mod, "--force", "--cpu", "pxa320", "--bad-blocks", "17,8191,9"});
    // The address is 63 * 0x800 = 0x1F800, the last of the 64 pages of block 0, which is where the
    // relocation table lies. The length is read as decimal: 20 bytes are 0x14, so the dump ends at
    // 0001f814.
    EXPECT_EQ(ok({"flash", mod, "read", "0x1F800", "20", "--physical"}).out,
              "0001f800  4e 52 ff ff 00 00 ff 1f  09 00 fe 1f 11 00 fd 1f  |NR..............|\n"
              "0001f810  ff ff ff ff                                       |....|\n"
              "0001f814\n");
    // Block 17's first two pages carry the datasheet's bad-block mark: the
    // first spare byte is 0.
    std::string pages = ok({"flash", mod, "read", "0x220000", "0x1800", "--physical", "--oob"}).out;
    size_t at = 0;
    for (const char* mark :
         {"oob+0000  00 ff ff ff", "oob+0000  00 ff ff ff", "oob+0000  ff ff ff ff"}) {
        // Each search goes on from just behind the previous hit, thanks to the increment at the
        // end of the loop, so the three marks are compared with three successive pages. Without it
        // the first page would be found every time.
        at = pages.find("oob+0000", at);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(pages.substr(at, std::strlen(mark)), mark);
        ++at;
    }
    EXPECT_NE(ok({"info", mod}).out.find("nand:0xD3EC"), std::string::npos);
}

TEST_F(Tool, SetAndGetProfileValues) {
    ok({"set", mod, "config.12=0x800000", "shift=down", "config.5=unanswered",
        "image-version=2,5,0x10003", "config.0=0123456789ABCDEF", "clear-registry=fail"});
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"config.12", "0x00800000"},
                 {"shift", "down"},
                 {"config.5", "unanswered"},
                 {"image-version", "0x00000002,0x00000005,0x00010003"},
                 {"config.0", "0123456789abcdef"},
                 {"clear-registry", "fail"},
                 {"cpu", "0x69054117"}};
    for (auto& c : cases) EXPECT_EQ(ok({"get", mod, c.key}).out, std::string(c.value) + "\n");
    // The module's own readers see the same values.
    EXPECT_EQ(sim::Module(mod).profile().get("config.12"), "0x00800000");
    // A new sim::Module is built for every question, so the answer comes from the module as the
    // tool left it and not from an object that was opened before the change.
    EXPECT_TRUE(sim::Module(mod).profile().shift_held());
    // The Shift key is down or up; "held", the older word, is down.
    ok({"set", mod, "shift=up"});
    EXPECT_FALSE(sim::Module(mod).profile().shift_held());
    ok({"set", mod, "shift=held"});
    EXPECT_EQ(ok({"get", mod, "shift"}).out, "down\n");
    EXPECT_TRUE(sim::Module(mod).profile().shift_held());
    // A module written with the older word reads as down.
    std::string toml = slurp(fs::path(mod) / "module.toml");
    size_t at = toml.find("shift = 'down'");
    // The search expects the exact spelling the tool writes, single quotes included. The test has
    // to stop here when it is not found, because replace throws out_of_range for a position of
    // npos.
    ASSERT_NE(at, std::string::npos) << toml;
    toml.replace(at, std::strlen("shift = 'down'"), "shift = 'held'");
    spit(fs::path(mod) / "module.toml", toml);
    EXPECT_EQ(ok({"get", mod, "shift"}).out, "down\n");
}

// ---------------------------------------------------------------------------
// The module's file system
// ---------------------------------------------------------------------------

TEST_F(Tool, PutCatLsAndMkdirUseModulePaths) {
    // The length is passed explicitly because the text contains a NUL, at which a plain C string
    // would end. Together with the 0xFF and the CR LF pair it shows up any copy that treats the
    // file as text. The 11 is also the size ls prints below.
    std::string data("MZ\0\x01\xff\r\n tail", 11);
    spit(root / "image.bin", data);
    ok({"mkdir", mod, "\\Hard Disk"});
    ok({"mkdir", mod, "\\hard disk\\Sub"});
    ok({"put", mod, (root / "image.bin").string(), "\\HARD DISK\\os.bin"});
    EXPECT_EQ(slurp(fs::path(mod) / "fs" / "Hard Disk" / "os.bin"), data);
    EXPECT_EQ(ok({"cat", mod, "\\hard disk\\OS.BIN"}).out, data);

    EXPECT_EQ(ok({"ls", mod, "\\"}).out,
              "              Hard Disk\\\n"
              "              Windows\\\n");
    // Files are shown with their size, folders without one and with a trailing backslash. Plain
    // byte order would put "Sub" before "os.bin", so the order expected here is not that of a
    // simple string sort.
    EXPECT_EQ(ok({"ls", mod, "\\Hard Disk"}).out,
              "          11  os.bin\n"
              "              Sub\\\n");
    EXPECT_EQ(ok({"ls", mod, "\\Hard Disk\\os.bin"}).out, "          11  os.bin\n");

    // put replaces a file, keeping its spelling.
    spit(root / "small.txt", "new");
    ok({"put", mod, (root / "small.txt").string(), "\\hard disk\\OS.BIN"});
    EXPECT_EQ(ok({"cat", mod, "\\Hard Disk\\os.bin"}).out, "new");
    // The two files are clockmate.exe, which every new module has, and os.bin. A third would mean
    // that the second put had made "OS.BIN" beside "os.bin" instead of replacing it.
    EXPECT_NE(ok({"info", mod}).out.find("2 files"), std::string::npos);

    // put FILE FOLDER: into the folder under the file's own name, as cp
    // does; a path ending in "\" is a folder that must be there.
    ok({"put", mod, (root / "small.txt").string(), "\\hard disk"});
    EXPECT_EQ(slurp(fs::path(mod) / "fs" / "Hard Disk" / "small.txt"), "new");
    ok({"put", mod, (root / "image.bin").string(), "\\Hard Disk\\Sub\\"});
    ok({"put", mod, (root / "image.bin").string(), "\\"});
    EXPECT_EQ(slurp(fs::path(mod) / "fs" / "image.bin"), data);
    EXPECT_EQ(slurp(fs::path(mod) / "fs" / "Hard Disk" / "Sub" / "image.bin"), data);

    // mkdir -p: the folders on the way, and none refused for being there.
    ok({"mkdir", "-p", mod, "\\Hard Disk\\a\\b\\c"});
    // The long option stands after DIR this time, and both folders exist already under another
    // letter case. The command must succeed and reuse them.
    ok({"mkdir", mod, "--parents", "\\hard disk\\A\\b"});
    EXPECT_TRUE(fs::is_directory(fs::path(mod) / "fs" / "Hard Disk" / "a" / "b" / "c"));
    // No second folder spelt "A" beside "a" (asked of the listing: a host
    // whose names ignore letter case finds "a" by either spelling).
    for (const auto& e : fs::directory_iterator(fs::path(mod) / "fs" / "Hard Disk"))
        EXPECT_NE(e.path().filename().string(), "A");
    EXPECT_EQ(ok({"info", mod}).out.find("1 files"), std::string::npos);
}

// Where DIR is left out, --module DIR or $TESSARO_MODULE names the module;
// a DIR that is given wins.
TEST_F(Tool, ModuleOptionAndEnvironmentStandForALeftOutDir) {
    std::string other = (root / "other").string();
    ok({"init", other});
    // Only this value tells the two modules apart: config.12 reads 0x00000000 from mod and
    // 0x00800000 from other, so each answer in the table below shows which module the tool really
    // used.
    ok({"set", other, "config.12=0x800000"});
    // The tool inherits the variable from this process (set empty: as good
    // as not set); it is taken away again after each run.
    auto with_env = [&](const std::string& env, std::vector<std::string> args) {
        // args is taken by value, so putting the executable in front changes only this copy and
        // the tables keep their commands. The whole command line is passed to run, which needs the
        // program's path as its first element.
        args.insert(args.begin(), bin("tessaro"));
        tessaro_test::set_env("TESSARO_MODULE", env.c_str());
        RunResult r = tessaro_test::run(args);
        tessaro_test::set_env("TESSARO_MODULE", nullptr);
        return r;
    };
    struct Case {
        const char* env;  // TESSARO_MODULE: "mod", "other" or ""
        std::vector<std::string> args;
        std::string out;  // what standard output begins with
    };
    // The cases run in order and some build on earlier ones: rtc get reads the registers that rtc
    // set wrote, and get shift reads what set stored. A first argument such as
    // "\Windows\clockmate.exe" is a path on the module named by the variable, whereas the path of
    // other in the same place is taken as DIR.
    const std::vector<Case> cases = {
        {"", {"--module", mod, "get", "config.12"}, "0x00000000\n"},
        {"", {"--module=" + mod, "get", "config.12"}, "0x00000000\n"},
        {"", {"get", "config.12", "--module", other}, "0x00800000\n"},
        {"mod", {"get", "config.12"}, "0x00000000\n"},
        {"mod", {"get", other, "config.12"}, "0x00800000\n"},
        {"mod", {"--module", other, "get", "config.12"}, "0x00800000\n"},
        {"other", {"--module", mod, "get", mod, "config.12"}, "0x00000000\n"},
        {"mod", {"ls"}, "              Windows\\\n"},
        {"mod", {"ls", "\\Windows\\clockmate.exe"}, "          20  clockmate.exe\n"},
        {"mod", {"ls", other}, "              Windows\\\n"},
        {"mod", {"flash", "info"}, "device       nor-pair"},
        {"mod", {"tester", "list", "--json"}, "{\"area\""},
        {"mod", {"rtc", "set", "--regs", "00", "00", "15", "06", "18", "12", "26", "00"}, ""},
        {"mod", {"rtc", "get"}, "registers 00 00 15 06 18 12 26 00\n"},
        {"mod", {"set", "shift=down"}, ""},
        {"mod", {"get", "shift"}, "down\n"},
        {"mod", {"info"}, "module      " + fs::absolute(mod).string() + "\n"},
    };
    for (const Case& c : cases) {
        // The table holds the words "mod" and "other", which are turned into the real folder paths
        // here. Any other word gives an empty variable, which must behave as if none were set.
        std::string env = c.env == std::string("mod")     ? mod
                          : c.env == std::string("other") ? other
                                                          : "";
        RunResult r = with_env(env, c.args);
        std::string line = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, 0) << line << ": " << r.err;
        EXPECT_EQ(r.err, "") << line;
        // Only the beginning of the output is compared. An empty expectation matches everything,
        // so for the set commands just the exit status and the empty error output are checked.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << line << "\n" << r.out;
    }
    // The options of a command are read as its parser reads them: the value
    // of --mount is no DIR.
    RunResult r = with_env(mod, {"boot", "--mount", "\\Storage Card", "--until-idle"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The folder must appear in mod, which only the variable names. Had "\Storage Card" been taken
    // for DIR, the boot would not have reached this module at all.
    EXPECT_TRUE(fs::is_directory(fs::path(mod) / "fs" / "Storage Card"));
    // A new module, made where --module says.
    std::string fresh = (root / "fresh").string();
    r = with_env("", {"--module", fresh, "init", "--cpu", "pxa320"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(with_env("", {"get", fresh, "flash"}).out, "nand:0xD3EC\n");

    // Without either, DIR is wanted, and the message says how else to give it.
    r = with_env("", {"info"});
    // The tests tell two kinds of failure apart: a command line that names no module ends with 2,
    // while a DIR that is given but holds no module ends with 1, as checked at the end.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("DIR is required (or give --module DIR, or set TESSARO_MODULE)"),
              std::string::npos)
        << r.err;
    // An empty --module is an error of its own, unlike an empty TESSARO_MODULE, which merely
    // counts as not set.
    r = with_env("", {"--module", "", "info"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("empty value"), std::string::npos) << r.err;
    // An explicit DIR that is no module is refused, not replaced.
    r = with_env(mod, {"info", (root / "missing").string()});
    // The variable names a good module during this run, so a tool that fell back on it would
    // succeed. The failure shows that a given DIR is used even when it turns out to be wrong.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Registry, logs, programs, power-on
// ---------------------------------------------------------------------------

TEST_F(Tool, RegistryImportAndExport) {
    spit(root / "platform.reg",
         "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\r\n"
         "\"Folder\"=\"Hard Disk\"\r\n\"MemLen\"=dword:00040000\r\n");
    ok({"reg", mod, "import", (root / "platform.reg").string()});
    std::string out = ok({"reg", mod, "export"}).out;
    EXPECT_EQ(out.rfind("REGEDIT4", 0), 0u) << out;
    EXPECT_NE(out.find("[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"Folder\"=\"Hard Disk\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"MemLen\"=dword:00040000"), std::string::npos) << out;
    // What export prints imports again to the same registry.
    spit(root / "again.reg", out);
    ok({"reg", mod, "import", (root / "again.reg").string()});
    // The second import goes on top of the same registry, so this shows that importing its own
    // export neither changes, doubles nor loses anything. It does not show that an empty registry
    // would be filled completely.
    EXPECT_EQ(ok({"reg", mod, "export"}).out, out);
}

TEST_F(Tool, RunStartsAProgramInTheForeground) {
    // Everything after "--" belongs to the program, even words that look like options. The
    // arguments are joined with single spaces and no quotes are added, so the two spaces inside
    // the last one reach the command line unchanged.
    ok({"run", mod, "echo_program", "--", "/u", "-x", "two  words"});
    RunResult log = ok({"log", mod});
    EXPECT_EQ(log.out,
              "echo_program exe=[\\Windows\\echo_program.exe] cmdline=[/u -x two  words]\r\n");
    // The program's exit status is the tool's.
    EXPECT_EQ(tessaro({"run", mod, "echo_program", "exit", "7"}).status, 7);
    // --exe changes the path the program sees as its own, while the program that runs is still
    // echo_program. The earlier lines remain in the log, hence a search instead of a full
    // comparison.
    ok({"run", "--exe", "\\Hard Disk\\e.exe", mod, "echo_program"});
    EXPECT_NE(ok({"log", mod}).out.find("exe=[\\Hard Disk\\e.exe] cmdline=[]\r\n"),
              std::string::npos);
    // The debug log is exactly what the programs wrote.
    EXPECT_EQ(ok({"log", mod}).out, slurp(fs::path(mod) / "log" / "debug.log"));
    // The wrapper's --pace and --transcript reach the program, which checks them.
    fs::path transcript = root / "run transcript.txt";
    ok({"run", "--pace", "1000", "--transcript", transcript.string(), mod, "flashwright", "/rc1"});
    EXPECT_TRUE(fs::exists(transcript));
    RunResult bad = tessaro({"run", "--pace", "fast", mod, "echo_program"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--pace"), std::string::npos) << bad.err;
}

// These programs are started directly, without the tessaro tool between, so their own option
// parsing is what gets tested. An error prints its usage on the error output with status 2, while
// --help prints it on standard output with status 0.
TEST_F(Tool, ProgramsRefuseUnknownOptionsAndAnswerHelpThemselves) {
    // A misspelt --module would run the program on ./module instead.
    for (const char* program : {"echo_program", "flashwright", "bootstart", "clockmate"}) {
        SCOPED_TRACE(program);
        RunResult r = tessaro_test::run({bin(program), "--module", mod, "--moduel", "other"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("unknown option --moduel"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        RunResult help = tessaro_test::run({bin(program), "--module", mod, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + program, 0), 0u) << help.out;
        RunResult version = tessaro_test::run({bin(program), "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out.rfind(std::string(program) + " ", 0), 0u) << version.out;
    }
    // Nothing ran: no program wrote to the module.
    EXPECT_EQ(ok({"log", mod}).out, "");
    EXPECT_EQ(ok({"ps", mod, "--log"}).out, "");
    // With no processes the plain listing is empty, but the JSON form must still be a valid
    // document, an empty array.
    EXPECT_EQ(ok({"ps", mod, "--json"}).out, "[]\n");
    EXPECT_EQ(ok({"--version"}).out.rfind("tessaro ", 0), 0u);
}

TEST_F(Tool, RunThatStartsNothingNeverExitsAsARunDoes) {
    // A run exits 0 or 1 (the program's code); one that starts nothing, 2.
    RunResult r = tessaro({"run", mod, "nosuch"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the module's programs: bootstart, clockmate, flashwright\n"),
              std::string::npos)
        << r.err;
    // echo_program can be run, as the tests above do, but the list in the message leaves it out.
    EXPECT_EQ(r.err.find("echo_program"), std::string::npos) << r.err;
    EXPECT_EQ(tessaro({"run", (root / "none").string(), "echo_program"}).status, 2);
}

// The files prepared first stand for the state before the power-on: something left in run, a saved
// registry and a live one that differs from it. The boot must drop the leftover, bring back the
// saved registry and lose the key that was only in the live one.
TEST_F(Tool, BootPowersOnAndPsShowsIt) {
    spit(fs::path(mod) / "run" / "leftover", "x");
    spit(fs::path(mod) / "registry-flash.reg",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Saved]\n\"v\"=dword:00000001\n");
    spit(fs::path(mod) / "registry.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Live]\n");
    ok({"boot", mod});
    EXPECT_FALSE(fs::exists(fs::path(mod) / "run" / "leftover"));
    std::string reg = ok({"reg", mod, "export"}).out;
    EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\Saved]"), std::string::npos) << reg;
    EXPECT_EQ(reg.find("Live"), std::string::npos) << reg;
    std::vector<std::string> lines = process_lines(mod);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "power-on");
    if (fs::exists(bin("bootstart"))) {
        // The count has to be asserted before lines[1] is read, because indexing past the end of a
        // vector is undefined. Where bootstart is not built, the power-on must be the only entry.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "\"\\Windows\\bootstart.exe\"");
    } else {
        EXPECT_EQ(lines.size(), 1u);
    }
    EXPECT_EQ(ok({"ps", mod, "--log"}).out, slurp(fs::path(mod) / "log" / "processes.log"));
    // The stamp 0.000000 at the very start of the log shows that the times count from the power-on
    // and that no older entry stands before it.
    EXPECT_EQ(ok({"ps", mod, "--log"}).out.rfind("0.000000 power-on\n", 0), 0u);
}

// A power-on ends what still runs on the module.
class ToolOnAttached : public tessaro_test::ModuleTest {};

// The test starts the program itself through CreateProcessW instead of the tool, because it needs
// a process handle to watch. Boot is then run from a separate process, and the handle shows
// whether that reached a program it did not start.
TEST_F(ToolOnAttached, BootEndsTheProgramsStillRunning) {
    spit(dir / "fs" / "Windows" / "hold.exe", "#!tessaro echo_program\n");
    // CreateProcessW takes a pointer to a command line it may write to, so this has to be a string
    // that can be changed and not a literal.
    std::u16string cmdline = u"hold";
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(u"\\Windows\\hold.exe", cmdline.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, nullptr, &pi));
    bool running = false;
    // The program's own log line proves that it is up, which a successful CreateProcessW alone
    // does not. The wait ends after 2000 rounds of 10 ms, about 20 seconds, so a program that
    // never starts fails the test instead of hanging it.
    for (int i = 0; i < 2000 && !running; ++i) {
        running = log("debug.log").find("cmdline=[hold]") != std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running);
    // A timeout of 0 only asks for the state: WAIT_TIMEOUT means the process has not ended.
    // Without this check a program that had finished by itself would look as if the boot had ended
    // it.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    RunResult r = tessaro({"boot", dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(log("debug.log").find("released"), std::string::npos);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    tessaro({"halt", dir.string()});  // the bootstart the power-on started
}

// ---------------------------------------------------------------------------
// Bad input: one error line, a failure status, nothing changed
// ---------------------------------------------------------------------------

struct BadInput {
    std::vector<std::string> args;
    const char* names;  // the error line mentions this
};

// Each command fails with one line "tessaro: ..." naming what is wrong, and
// nothing under `root` changes.
void expect_refused(const fs::path& root, const std::vector<BadInput>& cases) {
    // The snapshot is taken once and compared after every case, so a change is first reported
    // under the command that made it. Since it covers all of root, the host files and the damaged
    // modules are watched as well as mod.
    auto before = snapshot(root);
    for (auto& c : cases) {
        std::string what;
        for (auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        RunResult r = tessaro(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("tessaro: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(root), before);
    }
}

// The fixtures come before the table because expect_refused takes its snapshot on entry; whatever
// is made later would count as a change.
TEST_F(Tool, BadInputGivesOneErrorLineAndChangesNothing) {
    fs::path corrupt = root / "corrupt";
    ASSERT_EQ(tessaro({"init", corrupt.string()}).status, 0);
    spit(corrupt / "module.toml", "tessaro = 1\ncpu = \"not a word\"\n");
    fs::path empty = root / "empty";
    fs::create_directories(empty);
    std::string host = (root / "host.bin").string();
    spit(host, "data");
    spit(root / "broken.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nnot a value line\n");
    std::string missing = (root / "missing").string();
    // This folder bears the name of the host file, so putting the file into "\Windows" meets a
    // folder where it would have to write "\Windows\host.bin".
    fs::create_directories(fs::path(mod) / "fs" / "Windows" / "host.bin");

    // Where a command has several parts, one bad part must stop all of it: "shift=held" is valid,
    // but with "config.12=zz" beside it neither may be stored. The init cases with --force follow
    // the same rule, so a bad --cpu must be found before the old module is touched.
    const std::vector<BadInput> cases = {
        {{"frobnicate", mod}, "frobnicate"},
        {{"info"}, "DIR"},
        {{"info", missing}, "missing"},
        {{"info", empty.string()}, "not a module"},
        {{"info", corrupt.string()}, "cpu"},
        {{"get", corrupt.string(), "shift"}, "cpu"},
        {{"boot", corrupt.string()}, "cpu"},
        {{"put", corrupt.string(), host, "\\x"}, "cpu"},
        {{"init", mod}, "--force"},
        {{"init", mod, "--force", "--cpu", "pxa999"}, "pxa999"},
        {{"init", mod, "--force", "--flash", "nor:12"}, "nor:12"},
        {{"init", empty.string(), "--flash", "emmc:0x1"}, "emmc:0x1"},
        {{"set", mod, "nosuch=1"}, "nosuch"},
        {{"set", mod, "shift=held", "config.12=zz"}, "zz"},
        {{"set", mod, "shift=sideways"}, "sideways"},
        {{"set", mod, "config.5=1,2,3"}, "config.5"},
        {{"set", mod, "cpu=0x1"}, "cpu"},
        {{"set", mod, "shift"}, "KEY=VALUE"},
        {{"get", mod, "nosuch"}, "nosuch"},
        {{"put", mod, (root / "nohost").string(), "\\x"}, "nohost"},
        {{"put", mod, host, "\\..\\x"}, "leaves"},
        {{"put", mod, host, "\\Windows\\..\\..\\x"}, "leaves"},
        {{"put", mod, host, ""}, "empty module path"},
        {{"put", mod, host, "\\NoFolder\\x"}, "NoFolder"},
        {{"put", mod, host, "\\Windows"}, "\"\\Windows\\host.bin\" is a folder"},
        {{"put", mod, host, "\\NoFolder\\"}, "NoFolder"},
        {{"put", mod, host, "\\Windows\\clockmate.exe\\"}, "not a folder"},
        {{"put", mod, host, "/Windows/x"},
         "module paths separate names with \"\\\": \"\\Windows\\x\""},
        {{"cat", mod, "Windows/clockmate.exe"}, "\"Windows\\clockmate.exe\""},
        {{"mkdir", "-p", mod, "\\Windows\\clockmate.exe\\x"}, "is a file on the module"},
        {{"put", mod, host, "\\a:b"}, "a:b"},
        {{"mkdir", mod, "\\Windows"}, "exists"},
        {{"mkdir", mod, "\\No\\Sub"}, "No\\Sub"},
        {{"cat", mod, "\\nothing.txt"}, "nothing.txt"},
        {{"cat", mod, "\\Windows"}, "folder"},
        {{"cat", mod, "\\..\\module.toml"}, "leaves"},
        {{"ls", mod, "\\nothing"}, "nothing"},
        {{"reg", mod, "frob"}, "frob"},
        {{"reg", mod, "import"}, "FILE"},
        {{"reg", mod, "import", (root / "none.reg").string()}, "none.reg"},
        {{"reg", mod, "import", (root / "broken.reg").string()}, "broken.reg"},
        {{"reg", mod, "export", "x.reg"}, "export"},
        {{"log", missing}, "missing"},
        {{"ps", missing}, "missing"},
        {{"run", mod, "no_such_program"}, "programs: bootstart, clockmate, flashwright\n"},
        {{"run", mod, "tessaro"}, "tessaro"},
        {{"run", mod, "../bin/echo_program"}, "echo_program"},
        {{"run", missing, "echo_program"}, "missing"},
        {{"boot", missing}, "missing"},
    };
    expect_refused(root, cases);
}

// The modules here start out good and are damaged in one place each, so that every refusal can be
// tied to a single cause. All of them lie under root and are therefore part of the snapshot that
// expect_refused compares.
TEST_F(Tool, ModulesAndInputTheModuleCouldNotHaveAreRefused) {
    // Modules damaged by hand, each in its own folder.
    auto made = [&](const std::string& name) {
        fs::path m = root / name;
        // A fatal ASSERT cannot be used in this lambda, since it returns a value and gtest's fatal
        // assertions work only in functions returning void.
        EXPECT_EQ(tessaro({"init", m.string()}).status, 0);
        return m;
    };
    fs::path run_file = made("run-file");
    // The folder has to go first, because a file cannot be written under a name that a folder
    // still holds.
    fs::remove_all(run_file / "run");
    spit(run_file / "run", "");
    fs::path no_devices = made("no-devices");
    std::string profile = slurp(no_devices / "module.toml");
    spit(no_devices / "module.toml", profile.substr(0, profile.find("[[device]]")));
    fs::path short_image = made("short-image");
    // 0x100000 is 1048576, the size the message must report, against the 33554432 bytes
    // (0x2000000) the image should have.
    fs::resize_file(short_image / "flash.img", 0x100000);
    fs::path no_image = made("no-image");
    fs::remove(no_image / "flash.img");
    fs::path long_locks = made("long-locks");
    spit(long_locks / "flash.locks", std::string(1025, '\0'));
    fs::path no_locks = made("no-locks");
    fs::remove(no_locks / "flash.locks");
    fs::path bad_notes = made("bad-notes");
    spit(bad_notes / "notifications.toml", "next-id = 1\n[[notification]]\nid = 5\n");
    std::string deep = "REGEDIT4\n[HKEY_LOCAL_MACHINE";
    // The key ends up 20000 levels deep, far beyond the limit of 16 named in the message. The tool
    // must still answer with its one error line, so a parser that recursed once per level could
    // run out of stack here.
    for (int i = 0; i < 20000; ++i) deep += "\\k";
    spit(root / "deep.reg", deep + "]\n");
    std::string host = (root / "host.bin").string();
    spit(host, "data");
    const std::string fresh = (root / "fresh").string();
    const std::string s = run_file.string(), n = no_devices.string();

    // The last cases are byte sequences that UTF-8 forbids: 0xFF, which never occurs, a lead byte
    // 0xC3 with nothing after it, the overlong form C0 AF and the surrogate ED A0 80. The literal
    // with 0xFF is split before the "b" because a hex escape takes in every hex digit that
    // follows, and b is one.
    expect_refused(
        root,
        {
            {{"time", s, "get"}, "run is not a folder"},
            {{"boot", s}, "run is not a folder"},
            {{"ls", s}, "run is not a folder"},
            {{"info", n}, "[[device]]"},
            {{"boot", n}, "[[device]]"},
            {{"time", n, "get"}, "[[device]]"},
            {{"flash", short_image.string(), "info"}, "flash.img holds 1048576 bytes"},
            {{"boot", short_image.string()}, "33554432 bytes (0x2000000)"},
            {{"tester", short_image.string(), "list"}, "flash.img holds 1048576 bytes"},
            {{"flash", no_image.string(), "read", "0", "4"}, "flash.img is missing"},
            {{"boot", no_image.string()}, "flash.img is missing"},
            {{"flash", long_locks.string(), "info"}, "flash.locks holds 1025 bytes"},
            {{"boot", no_locks.string()}, "flash.locks is missing"},
            {{"time", bad_notes.string(), "set", "2024-01-01 10:00:00"}, "notifications.toml"},
            {{"reg", mod, "import", (root / "deep.reg").string()}, "deeper than 16"},
            {{"init", fresh, "--cpu", ""}, "--cpu"},
            {{"init", fresh, "--flash", ""}, "--flash"},
            {{"init", fresh, "--factory", "--boot-at", ""}, "--boot-at"},
            {{"bin", "make", (root / "x.bin").string(), "--start", "0", "--length", "4", "--entry",
              ""},
             "--entry"},
            {{"run", "--exe", "", mod, "echo_program"}, "--exe"},
            {{"put", mod, host,
              "\\a\xFF"
              "b"},
             "\"\\a\\xFFb\" is not a valid module path"},
            {{"mkdir", mod, "\\d\xC3"}, "not UTF-8"},
            {{"cat", mod, "\\Windows\\\xC0\xAF"}, "not UTF-8"},
            {{"ls", mod, "\\\xED\xA0\x80"}, "not UTF-8"},
            {{"mount", mod, "\\Card\xFF"}, "not UTF-8"},
            {{"boot", mod, "--mount", "\\Card\xFF"}, "not UTF-8"},
        });
    // The time stayed as it was: the module's clock chip was never set.
    EXPECT_FALSE(fs::exists(bad_notes / "rtc.toml"));
}

}  // namespace
