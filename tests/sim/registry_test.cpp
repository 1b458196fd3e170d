// The registry: the Reg* calls, the REGEDIT4 text file they persist to, and
// the copy in flash that a power-on restores.
#include "os/registry.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "core/faults.h"
#include "core/wstr.h"
#include "support/module_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes utf16z(std::u16string_view s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

class Registry : public tessaro_test::ModuleTest {
protected:
    HKEY create(HKEY root, const WCHAR* path, DWORD* disposition = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition),
            ERROR_SUCCESS);
        return k;
    }
    void set(HKEY k, const WCHAR* name, DWORD type, const Bytes& data) {
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }
    void set_dword(HKEY k, const WCHAR* name, DWORD v) {
        Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        set(k, name, REG_DWORD, b);
    }
    // The value's type and bytes; the type is REG_NONE - 1 when it is missing.
    std::pair<DWORD, Bytes> query(HKEY k, const WCHAR* name) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return {DWORD(-1), {}};
        Bytes data(size);
        EXPECT_EQ(RegQueryValueExW(k, name, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        return {type, data};
    }
    DWORD query_dword(HKEY root, const WCHAR* path, const WCHAR* name) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(root, path, 0, 0, &k) != ERROR_SUCCESS) return 0xDEAD;
        DWORD v = 0, size = 4, type = 0;
        LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        return rc == ERROR_SUCCESS ? v : 0xDEAD;
    }
    std::string file_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

struct TypeCase {
    const char* label;
    DWORD type;
    Bytes data;
};

TEST_F(Registry, EveryTypeReportsItsSizeAndRefusesASmallBuffer) {
    const TypeCase cases[] = {
        {"dword", REG_DWORD, {0x1f, 0x00, 0x00, 0x80}},
        {"sz", REG_SZ, utf16z(u"StrataFMD")},
        {"empty sz", REG_SZ, utf16z(u"")},
        {"expand_sz", REG_EXPAND_SZ, utf16z(u"%windir%\\x")},
        {"multi_sz", REG_MULTI_SZ,
         [] {
             Bytes b = utf16z(u"DSK1:");
             Bytes c = utf16z(u"FAT");
             b.insert(b.end(), c.begin(), c.end());
             b.push_back(0);
             b.push_back(0);
             return b;
         }()},
        {"binary", REG_BINARY, {0x00, 0xff, 0x10, 0x20, 0x30}},
        {"empty binary", REG_BINARY, {}},
    };
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Test\\Types");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set(k, u"v", c.type, c.data);
        DWORD size = 0, type = 0;
        ASSERT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());

        // Exactly big enough: the data; no type asked for is fine.
        Bytes out(c.data.size() + 4, 0xAA);
        size = static_cast<DWORD>(c.data.size());
        ASSERT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, out.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.data.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + size), c.data);
        EXPECT_EQ(out[size], 0xAA) << "wrote past the value";

        if (!c.data.empty()) {
            Bytes small(c.data.size() - 1, 0xAA);
            size = static_cast<DWORD>(small.size());
            type = 0;
            EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, small.data(), &size),
                      ERROR_MORE_DATA);
            EXPECT_EQ(size, c.data.size()) << "the size needed";
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(small, Bytes(c.data.size() - 1, 0xAA)) << "a refused query wrote data";
        }
    }
    RegCloseKey(k);
}

TEST_F(Registry, MissingValuesKeysAndHandles) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\StrataFMD");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"MemBase", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
        << "no default value was set";
    EXPECT_EQ(RegDeleteValueW(k, u"MemBase"), ERROR_FILE_NOT_FOUND);

    HKEY other = reinterpret_cast<HKEY>(0x1234);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BlockDevice\\StrataFMD", 0, 0, &other),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\Nothing"), ERROR_FILE_NOT_FOUND);

    HKEY bogus = reinterpret_cast<HKEY>(0x5678);
    EXPECT_EQ(RegQueryValueExW(bogus, u"x", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(bogus, u"x", 0, 0, &other), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegFlushKey(bogus), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE) << "a closed key";
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(k, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_INVALID_HANDLE);
    // Data without a size to hold it.
    HKEY k2 = create(HKEY_LOCAL_MACHINE, u"Drivers");
    set_dword(k2, u"d", 7);
    EXPECT_EQ(RegQueryValueExW(k2, u"d", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(k2);
}

TEST_F(Registry, KeysAndValuesIgnoreCaseAndKeepTheirSpelling) {
    DWORD disposition = 0;
    HKEY k = create(HKEY_LOCAL_MACHINE, u"System\\StorageManager\\Profiles\\MSFlash", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    set(k, u"Folder", REG_SZ, utf16z(u"Flash Disk"));
    RegCloseKey(k);

    HKEY again =
        create(HKEY_LOCAL_MACHINE, u"SYSTEM\\storagemanager\\PROFILES\\msflash", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(query(again, u"FOLDER").second, utf16z(u"Flash Disk"));
    set(again, u"folder", REG_SZ, utf16z(u"Other"));  // the same value
    RegCloseKey(again);

    std::string text = sim::os::registry_export();
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\n"
                        "\"Folder\"=\"Other\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("SYSTEM"), std::string::npos) << text;

    // A subkey opened relative to an open key; an empty subkey opens the key itself.
    HKEY parent = nullptr, child = nullptr, self = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\StorageManager", 0, 0, &parent),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(parent, u"profiles\\MSFLASH", 0, 0, &child), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(child, nullptr, 0, 0, &self), ERROR_SUCCESS);
    EXPECT_EQ(query(self, u"Folder").second, utf16z(u"Other"));
    for (HKEY h : {parent, child, self}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(Registry, DeletingAKeyTakesItsSubkeysAndStalesItsHandles) {
    HKEY k = create(HKEY_CURRENT_USER, u"A\\B\\C");
    set_dword(k, u"x", 1);
    HKEY a = create(HKEY_CURRENT_USER, u"A");
    EXPECT_EQ(RegDeleteKeyW(a, u"b"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"A\\B", 0, 0, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(a, u""), ERROR_INVALID_PARAMETER);
    RegCloseKey(a);
    RegCloseKey(k);
}

TEST_F(Registry, ChangesAreWrittenAtOnceAndOtherWritersAreSeen) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Comm");
    set_dword(k, u"Count", 0x1f);
    EXPECT_NE(file_text(mod().registry_file()).find("\"Count\"=dword:0000001f"), std::string::npos);

    // Another process replaces the file; the next call reads its version,
    // and a change made now keeps the other process's value.
    sim::write_file_atomic(mod().registry_file(),
                           "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Comm]\n\"Count\"=dword:00000020\n"
                           "\"Theirs\"=dword:00000001\n");
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Comm", u"Count"), 0x20u);
    set_dword(k, u"Mine", 2);
    std::string text = file_text(mod().registry_file());
    EXPECT_NE(text.find("\"Theirs\"=dword:00000001"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Mine\"=dword:00000002"), std::string::npos) << text;
    RegCloseKey(k);
}

// Two processes changing the registry at once: neither loses the other's values.
#ifndef _WIN32  // the second process is a fork
TEST_F(Registry, ConcurrentWritersInTwoProcessesKeepEveryChange) {
    constexpr int kEach = 40;
    auto write_values = [&](char16_t prefix) {
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, nullptr, 0, 0, nullptr, &k, nullptr))
            return false;
        for (int i = 0; i < kEach; ++i) {
            std::u16string name = std::u16string(1, prefix) + sim::from_utf8(std::to_string(i));
            DWORD v = static_cast<DWORD>(i);
            if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4))
                return false;
        }
        return RegCloseKey(k) == ERROR_SUCCESS;
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(write_values(u'c') ? 0 : 1);
    EXPECT_TRUE(write_values(u'p'));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < kEach; ++i) {
        for (char16_t prefix : {u'c', u'p'}) {
            std::u16string name = std::u16string(1, prefix) + sim::from_utf8(std::to_string(i));
            EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Shared", name.c_str()), DWORD(i))
                << sim::to_utf8(name);
        }
    }
}
#endif

TEST_F(Registry, ACorruptLiveFileFailsCallsAndIsKept) {
    const std::string broken = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:zz\n";
    sim::write_file_atomic(mod().registry_file(), broken);
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Y", 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, 0, &k), ERROR_REGISTRY_IO_FAILED);
    EXPECT_THROW(sim::os::registry_import("[HKLM\\Z]\n"), sim::ModuleError);
    EXPECT_EQ(file_text(mod().registry_file()), broken);
}

const char kAllKinds[] =
    "REGEDIT4\n"
    "\n"
    "; a platform file\n"
    "[HKLM\\Drivers\\BuiltIn\\StrataFMD]\n"
    "@=\"default\"\n"
    "\"MemBase\"=dword:00000000\n"
    "\"MemLen\"=dword:2000000\n"
    "\"Dll\"=\"strata.dll\"   ; trailing comment\n"
    "\"Quote \\\"and\\\" slash\"=\"C:\\\\path\\\\\\\"x\\\"\"\n"
    "\"Unicode\"=\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\"\n"
    "\"Bin\"=hex:00,01,fe,\\\n"
    "  ff\n"
    "\"Multi\"=hex(7):44,00,53,00,4b,00,00,00,46,00,00,00,00,00\n"
    "\"Expand\"=hex(2):25,00,00,00\n"
    "\"None\"=hex(0):\n"
    "\"List\"=multi_sz:\"a\",\"bc\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Empty\\Key]\n";

TEST_F(Registry, ImportReadsEveryKindOfValue) {
    sim::os::registry_import(kAllKinds);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\StrataFMD", 0, 0, &k),
              ERROR_SUCCESS);
    struct Expect {
        const char16_t* name;
        DWORD type;
        Bytes data;
    };
    const Expect expect[] = {
        {u"", REG_SZ, utf16z(u"default")},
        {u"MemBase", REG_DWORD, {0, 0, 0, 0}},
        {u"MemLen", REG_DWORD, {0, 0, 0, 2}},
        {u"Dll", REG_SZ, utf16z(u"strata.dll")},
        {u"Quote \"and\" slash", REG_SZ, utf16z(u"C:\\path\\\"x\"")},
        {u"Unicode", REG_SZ, utf16z(u"Gr\u00fc\u00df \u20ac \U0001F600")},
        {u"Bin", REG_BINARY, {0x00, 0x01, 0xfe, 0xff}},
        {u"Multi", REG_MULTI_SZ, {0x44, 0, 0x53, 0, 0x4b, 0, 0, 0, 0x46, 0, 0, 0, 0, 0}},
        {u"Expand", REG_EXPAND_SZ, {0x25, 0, 0, 0}},
        {u"None", REG_NONE, {}},
        {u"List", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(sim::to_utf8(e.name));
        auto [type, data] = query(k, e.name);
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(data, e.data);
    }
    RegCloseKey(k);
    HKEY empty = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Empty\\Key", 0, 0, &empty), ERROR_SUCCESS);
    RegCloseKey(empty);
}

TEST(Utf8, OverlongFormsAreNoCharacters) {
    // Each overlong form decodes to U+FFFD per byte it spoils, never to the
    // character it spells ('\\', '.', '/', NUL); the shortest forms decode.
    struct Case {
        const char* bytes;
        std::u16string want;
    } cases[] = {
        {"\xC1\x9C", u"\uFFFD\uFFFD"},            // '\\' in two bytes
        {"\xC0\xAE", u"\uFFFD\uFFFD"},            // '.'
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // '/' in three
        {"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},  // U+07FF in three
        {"\xC2\x80", u"\u0080"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::escaped_bytes(c.bytes));
        EXPECT_EQ(sim::from_utf8(c.bytes), c.want);
    }
}

TEST_F(Registry, AnOverlongSeparatorInAKeyNameDoesNotSplitTheKeyOnTheWayBack) {
    // "\xC1\x9C" spells '\\' in an overlong form: decoded as one, the key
    // "A\xC1\x9CB" was one key whose name held a separator, exported as two.
    sim::os::registry_import(
        "[HKEY_LOCAL_MACHINE\\A\xC1\x9C"
        "B]\n");
    std::string first = sim::os::registry_export();
    HKEY k = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\B", 0, 0, &k), ERROR_SUCCESS);
    recreate(sim::ModuleSpec{});
    sim::os::registry_import(first);
    EXPECT_EQ(sim::os::registry_export(), first);
}

TEST_F(Registry, ExportImportsBackToTheSameRegistry) {
    sim::os::registry_import(kAllKinds);
    // Values the text can only hold as hex: a string without terminator, a
    // short dword, a string with a line break.
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Odd");
    set(k, u"NoTerminator", REG_SZ, {'h', 0, 'i', 0});
    set(k, u"ShortDword", REG_DWORD, {1, 2});
    set(k, u"Lines", REG_SZ, utf16z(u"one\r\ntwo"));
    set(k, u"Long", REG_BINARY, Bytes(100, 0x5a));
    RegCloseKey(k);
    std::string first = sim::os::registry_export();
    EXPECT_EQ(first.rfind("REGEDIT4\n", 0), 0u);

    // Into a fresh module: the same text comes out, and the values are equal.
    recreate(sim::ModuleSpec{});
    sim::os::registry_import(first);
    EXPECT_EQ(sim::os::registry_export(), first);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Odd", 0, 0, &k), ERROR_SUCCESS);
    EXPECT_EQ(query(k, u"NoTerminator"), std::make_pair(DWORD(REG_SZ), Bytes{'h', 0, 'i', 0}));
    EXPECT_EQ(query(k, u"ShortDword"), std::make_pair(DWORD(REG_DWORD), Bytes{1, 2}));
    EXPECT_EQ(query(k, u"Lines").second, utf16z(u"one\r\ntwo"));
    EXPECT_EQ(query(k, u"Long").second, Bytes(100, 0x5a));
    RegCloseKey(k);
    // Non-ASCII text is written as UTF-8, readable in the file.
    EXPECT_NE(first.find("\"Unicode\"=\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""),
              std::string::npos)
        << first;
}

// Key names may begin or end with blanks: the text form keeps them, so the
// key comes back under its own name and not under a trimmed one.
TEST_F(Registry, KeyNamesWithBlanksAtTheirEndsSurviveExportAndImport) {
    const WCHAR* const names[] = {u"Software\\Blank ", u"Software\\ Lead", u"Software\\ "};
    for (const WCHAR* name : names) {
        HKEY k = create(HKEY_LOCAL_MACHINE, name);
        set_dword(k, u"v", 1);
        RegCloseKey(k);
    }
    std::string first = sim::os::registry_export();
    recreate(sim::ModuleSpec{});
    sim::os::registry_import(first);
    EXPECT_EQ(sim::os::registry_export(), first);
    for (const WCHAR* name : names)
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, name, u"v"), 1u) << sim::to_utf8(name);
    HKEY trimmed = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Blank", 0, 0, &trimmed),
              ERROR_FILE_NOT_FOUND);
    // Blanks around the root's name are not part of any key.
    sim::os::registry_import("[ HKEY_CURRENT_USER \\Pad ]\n\"w\"=dword:2\n");
    EXPECT_EQ(query_dword(HKEY_CURRENT_USER, u"Pad ", u"w"), 2u);
}

TEST_F(Registry, ExportSortsKeysAndValuesWithoutRegardToCase) {
    sim::os::registry_import(
        "REGEDIT4\n[HKLM\\b]\n\"Zeta\"=dword:1\n\"alpha\"=dword:2\n@=\"d\"\n[HKLM\\A]\n"
        "[HKLM\\a\\C]\n[HKCU\\x]\n");
    EXPECT_EQ(sim::os::registry_export(),
              "REGEDIT4\n"
              "\n[HKEY_CURRENT_USER\\x]\n"
              "\n[HKEY_LOCAL_MACHINE\\A]\n"
              "\n[HKEY_LOCAL_MACHINE\\A\\C]\n"
              "\n[HKEY_LOCAL_MACHINE\\b]\n"
              "@=\"d\"\n"
              "\"alpha\"=dword:00000002\n"
              "\"Zeta\"=dword:00000001\n");
}

TEST_F(Registry, ImportDeletesKeysAndValues) {
    sim::os::registry_import(
        "REGEDIT4\n[HKLM\\Keep]\n\"a\"=dword:1\n\"b\"=dword:2\n"
        "[HKLM\\Drop\\Sub]\n\"c\"=dword:3\n");
    sim::os::registry_import("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\drop]\n[HKLM\\KEEP]\n\"A\"=-\n");
    EXPECT_EQ(sim::os::registry_export(),
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Keep]\n\"b\"=dword:00000002\n");
}

struct BadImport {
    const char* text;
    int line;
    const char* what;
};

TEST_F(Registry, ImportErrorsNameTheLineAndChangeNothing) {
    sim::os::registry_import("REGEDIT4\n[HKLM\\Before]\n\"v\"=dword:1\n");
    const std::string before = sim::os::registry_export();
    const std::string file_before = file_text(mod().registry_file());
    const BadImport cases[] = {
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=dword:1\n\"y\"=dword:123456789\n", 4, "dword"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=dword:zz\n", 3, "dword"},
        {"REGEDIT4\n\"x\"=dword:1\n", 2, "before any [key]"},
        {"REGEDIT4\n[HKEY_NOWHERE\\A]\n", 2, "root key"},
        {"REGEDIT4\n[HKLM\\A\n", 2, "]"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=\"open\n", 3, "quote"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=\"bad \\n escape\"\n", 3, "escape"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=hex:01,2g\n", 3, "hex"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=hex:01,\\\n  123\n", 3, "hex"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=hex(q):01\n", 3, "type"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=qword:1\n", 3, "value data"},
        {"REGEDIT4\n[HKLM\\A]\n\"x\" dword:1\n", 3, "="},
        {"REGEDIT4\n[HKLM\\A]\n\"x\"=dword:1 extra\n", 3, "after the value"},
        {"REGEDIT4\n[HKLM\\A\\\\B]\n", 2, "empty key name"},
        {"REGEDIT4\n[-HKLM]\n", 2, "root"},
        {"REGEDIT4\n[HKLM\\A]\njunk\n", 3, "expected"},
        {"REGEDIT4\r\n\r\n[HKLM\\A]\r\n\"x\"=dword:1\r\nREGEDIT4\r\n", 5, "expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            sim::os::registry_import(c.text);
            ADD_FAILURE() << "no error";
        } catch (const sim::ModuleError& e) {
            std::string msg = e.what();
            EXPECT_EQ(msg.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
        }
        EXPECT_EQ(sim::os::registry_export(), before);
    }
    EXPECT_EQ(file_text(mod().registry_file()), file_before);
}

// "HKEY_LOCAL_MACHINE\k1\k2...\kN".
std::string nested(size_t depth) {
    std::string path = "HKEY_LOCAL_MACHINE";
    for (size_t i = 1; i <= depth; ++i) path += "\\k" + std::to_string(i);
    return path;
}

TEST_F(Registry, TheOsLimitsHoldForTheTextAndTheCalls) {
    // Names of at most 255 characters, keys at most 16 deep below a root.
    struct Case {
        std::string name;
        std::string text;
        const char* error;  // nullptr: taken
    };
    const std::string name255(255, 'n');
    const Case cases[] = {
        {"16 levels", "REGEDIT4\n[" + nested(16) + "]\n\"v\"=dword:1\n", nullptr},
        {"17 levels", "REGEDIT4\n[" + nested(17) + "]\n", "line 2: key nested deeper than 16"},
        {"50,000 levels", "REGEDIT4\n[" + nested(50000) + "]\n",
         "line 2: key nested deeper than 16"},
        {"a key name of 255", "REGEDIT4\n[HKLM\\" + name255 + "]\n", nullptr},
        {"a key name of 256", "REGEDIT4\n[HKLM\\" + name255 + "x]\n", "line 2: key name longer"},
        {"a value name of 255", "REGEDIT4\n[HKLM\\V]\n\"" + name255 + "\"=dword:1\n", nullptr},
        {"a value name of 256", "REGEDIT4\n[HKLM\\V]\n\"" + name255 + "x\"=dword:1\n",
         "line 3: value name longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recreate(sim::ModuleSpec{});
        try {
            sim::os::registry_import(c.text);
            EXPECT_EQ(c.error, nullptr) << "taken";
            // What is taken comes back as it went in.
            std::string exported = sim::os::registry_export();
            recreate(sim::ModuleSpec{});
            sim::os::registry_import(exported);
            EXPECT_EQ(sim::os::registry_export(), exported);
        } catch (const sim::ModuleError& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            EXPECT_EQ(sim::os::registry_export(), "REGEDIT4\n");
        }
    }

    // The calls: a key 16 deep is made, one deeper is not, from a root or
    // from an open key part of the way down.
    recreate(sim::ModuleSpec{});
    std::u16string sixteen = sim::from_utf8(nested(16).substr(19));  // below the root
    HKEY k = create(HKEY_LOCAL_MACHINE, sixteen.c_str());
    RegCloseKey(k);
    const std::string before = sim::os::registry_export();
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (sixteen + u"\\k17").c_str(), 0, nullptr, 0, 0,
                              nullptr, &h, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(h, nullptr);
    HKEY ten = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sim::from_utf8(nested(10).substr(19)).c_str(), 0, 0,
                            &ten),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCreateKeyExW(ten, u"a\\b\\c\\d\\e\\f\\g", 0, nullptr, 0, 0, nullptr, &h, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(ten, u"a\\b\\c\\d\\e\\f", 0, nullptr, 0, 0, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    RegCloseKey(ten);
    EXPECT_NE(sim::os::registry_export(), before);
    EXPECT_EQ(sim::os::registry_export().find("\\k17"), std::string::npos);
}

TEST_F(Registry, PowerOnRestoresTheFlushedCopy) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Saved");
    set_dword(k, u"v", 1);
    ASSERT_EQ(RegFlushKey(k), ERROR_SUCCESS);
    set_dword(k, u"v", 2);
    set_dword(k, u"after", 3);
    HKEY later = create(HKEY_LOCAL_MACHINE, u"MadeLater");
    RegCloseKey(later);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Saved", u"v"), 2u);

    mod().power_on();
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Saved", u"v"), 1u);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Saved", u"after"), 0xDEADu);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"MadeLater", 0, 0, &gone), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

TEST_F(Registry, ACopyInFlashThatCannotBeReadIsNotRestored) {
    // As the kernel does with a bad copy: the module starts with the
    // registry it has, and the trace says why.
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Live");
    set_dword(k, u"v", 7);
    RegCloseKey(k);
    const std::string live = file_text(mod().registry_file());
    sim::write_file_atomic(mod().registry_flash_file(),
                           "REGEDIT4\n[HKLM\\Saved]\n\"v\"=dword:zz\n");
    mod().power_on();
    EXPECT_EQ(file_text(mod().registry_file()), live);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Live", u"v"), 7u);
    EXPECT_EQ(log("trace.log"),
              "power-on: registry-flash.reg not restored, the registry stays as it was: line 3: "
              "bad dword value \"zz\" (1 to 8 hex digits)\n");
    // A good copy is restored again.
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    set_dword(HKEY_LOCAL_MACHINE, u"after", 1);
    mod().power_on();
    EXPECT_EQ(file_text(mod().registry_file()), live);
}

TEST_F(Registry, AFailedFlushKeepsTheOldCopyInFlash) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Saved");
    set_dword(k, u"v", 1);
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "a root flushes too";
    set_dword(k, u"v", 2);
    sim::os::fault_inject("RegFlushKey", ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(RegFlushKey(k), ERROR_REGISTRY_IO_FAILED);
    mod().power_on();
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Saved", u"v"), 1u);
    RegCloseKey(k);
}

TEST_F(Registry, InjectedFaultsFailTheCallAndChangeNothing) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn");
    set_dword(k, u"Index", 1);
    const std::string before = sim::os::registry_export();
    struct Case {
        const char* call;
        std::function<LONG()> run;
    } cases[] = {
        {"RegOpenKeyExW",
         [&] {
             HKEY h = nullptr;
             return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, 0, &h);
         }},
        {"RegCreateKeyExW",
         [&] {
             HKEY h = nullptr;
             return RegCreateKeyExW(k, u"New", 0, nullptr, 0, 0, nullptr, &h, nullptr);
         }},
        {"RegQueryValueExW",
         [&] {
             DWORD size = 0;
             return RegQueryValueExW(k, u"Index", nullptr, nullptr, nullptr, &size);
         }},
        {"RegSetValueExW",
         [&] {
             DWORD v = 2;
             return RegSetValueExW(k, u"Index", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
         }},
        {"RegDeleteValueW", [&] { return RegDeleteValueW(k, u"Index"); }},
        {"RegDeleteKeyW", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        sim::os::fault_inject(c.call, ERROR_CANTWRITE);
        EXPECT_EQ(c.run(), ERROR_CANTWRITE);
        EXPECT_EQ(sim::os::registry_export(), before);
        EXPECT_EQ(c.run(), ERROR_SUCCESS) << "the fault was for one call";
        sim::write_file_atomic(mod().registry_file(), before);  // undoes the second call
    }
    RegCloseKey(k);
}

TEST_F(Registry, PowerOnWithoutAFlushedCopyEmptiesTheRegistry) {
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Unsaved");
    RegCloseKey(k);
    mod().power_on();
    EXPECT_EQ(sim::os::registry_export(), "REGEDIT4\n");
}

}  // namespace
