// tessaro ps: the run history of a module — runs started by the module and
// from the host, how each ended, the power-ons and power-offs between them;
// as a table and as JSON.
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "support/module_fixture.h"

namespace fs = std::filesystem;
using tessaro_test::bin;
using tessaro_test::RunResult;
using tessaro_test::slurp;

namespace {

// A small strict JSON reader: enough to check that the output parses and
// to read the runs back (objects of strings, numbers, null).
struct Json {
    enum Kind { null, number, string, array, object } kind = null;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;

    const Json& operator[](const std::string& key) const {
        for (auto& [k, v] : fields)
            if (k == key) return v;
        static const Json missing;
        ADD_FAILURE() << "no field " << key;
        return missing;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}
    std::optional<Json> parse() {
        Json v;
        if (!value(v)) return std::nullopt;
        blanks();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void blanks() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
    }
    bool literal(const char* word) {
        size_t n = std::strlen(word);
        if (s_.compare(i_, n, word) != 0) return false;
        i_ += n;
        return true;
    }
    bool text(std::string& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        for (++i_; i_ < s_.size(); ++i_) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (++i_ >= s_.size()) return false;
            switch (s_[i_]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i_ + 4 >= s_.size()) return false;
                unsigned v = static_cast<unsigned>(std::stoul(s_.substr(i_ + 1, 4), nullptr, 16));
                if (v >= 0x80) return false;  // the tool writes only control characters so
                out += static_cast<char>(v);
                i_ += 4;
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool value(Json& v) {
        blanks();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == 'n') return literal("null");
        if (c == '"') {
            v.kind = Json::string;
            return text(v.str);
        }
        if (c == '[') {
            v.kind = Json::array;
            ++i_;
            blanks();
            if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
            for (;;) {
                Json item;
                if (!value(item)) return false;
                v.items.push_back(item);
                blanks();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
                return false;
            }
        }
        if (c == '{') {
            v.kind = Json::object;
            ++i_;
            blanks();
            if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
            for (;;) {
                blanks();
                std::string key;
                if (!text(key)) return false;
                blanks();
                if (i_ >= s_.size() || s_[i_] != ':') return false;
                ++i_;
                Json item;
                if (!value(item)) return false;
                v.fields.emplace_back(key, item);
                blanks();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
                return false;
            }
        }
        // A number: -? digits (. digits)?
        size_t b = i_;
        if (s_[i_] == '-') ++i_;
        size_t d = i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ == d) return false;
        if (i_ < s_.size() && s_[i_] == '.') {
            size_t f = ++i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == f) return false;
        }
        v.kind = Json::number;
        v.num = std::stod(s_.substr(b, i_ - b));
        return true;
    }

    const std::string& s_;
    size_t i_ = 0;
};

class History : public tessaro_test::ToolModuleTest {
protected:
    std::vector<Json> runs() {
        RunResult r = ok({"ps", mod, "--json"});
        auto parsed = JsonReader(r.out).parse();
        EXPECT_TRUE(parsed) << r.out;
        if (!parsed) return {};
        EXPECT_EQ(parsed->kind, Json::array);
        return parsed->items;
    }
    // The runs of `program`, in order.
    std::vector<Json> runs_of(const std::string& program) {
        std::vector<Json> out;
        for (auto& r : runs())
            if (r["program"].str == program) out.push_back(r);
        return out;
    }
    std::vector<std::string> table() {
        std::vector<std::string> lines;
        std::istringstream in(ok({"ps", mod}).out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    RunResult program(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {bin(args[0]), "--module", mod};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return tessaro_test::run(argv);
    }
};

TEST_F(History, RunsFromTheHostAndFromTheModuleAreListedWithHowTheyEnded) {
    // From the host: a command line with characters a table and JSON must escape.
    const std::string words = "exit 3";
    ASSERT_EQ(program({"echo_program", "--", "exit", "3"}).status, 3);
    fs::path transcript = root / "ui transcript.txt";
    ASSERT_EQ(program({"flashwright", "--transcript", transcript.string(), "--", "/rc100"}).status,
              0);
    // The module's power-on starts bootstart, and halt ends it once it is up
    // (waiting for announcements: bounded real-time poll).
    ok({"boot", mod});
    fs::path up = fs::path(mod) / "run" / "started";
    for (int i = 0; i < 2000 && (!fs::exists(up) || fs::is_empty(up)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(up) && !fs::is_empty(up));
    ok({"halt", mod});

    std::vector<Json> all = runs();
    ASSERT_EQ(all.size(), 3u) << ok({"ps", mod}).out;
    const Json& echo = all[0];
    EXPECT_EQ(echo["program"].str, "echo_program");
    EXPECT_EQ(echo["started_by"].str, "host");
    EXPECT_EQ(echo["command_line"].str, words);
    EXPECT_EQ(echo["exit_code"].num, 3);
    EXPECT_EQ(echo["ended"].str, "exit");
    EXPECT_EQ(echo["transcript"].str, "standard output");
    EXPECT_EQ(echo["boot"].num, 0);
    EXPECT_EQ(echo["end_s"].kind, Json::number);

    const Json& fw = all[1];
    EXPECT_EQ(fw["program"].str, "flashwright");
    EXPECT_EQ(fw["command_line"].str, "/rc100");
    EXPECT_EQ(fw["ended"].str, "restart cold");
    EXPECT_EQ(fw["exit_code"].num, 0);
    EXPECT_EQ(fw["transcript"].str, transcript.string());
    // The restart came 100 ms of virtual time after the start.
    EXPECT_NEAR(fw["end_s"].num - fw["start_s"].num, 0.1, 1e-6);

    const Json& boot = all[2];
    EXPECT_EQ(boot["program"].str, "bootstart");
    EXPECT_EQ(boot["started_by"].str, "module");
    EXPECT_EQ(boot["image"].str, "\\Windows\\bootstart.exe");
    EXPECT_EQ(boot["command_line"].kind, Json::null);  // started with none
    EXPECT_EQ(boot["boot"].num, 1);
    EXPECT_EQ(boot["ended"].str, "power-off");
    EXPECT_EQ(boot["exit_code"].kind, Json::null);
    EXPECT_EQ(boot["transcript"].str, "log/console.log");
    EXPECT_GE(boot["end_s"].num, 1.5);  // it had slept through its start-up pause

    // The table: headers with units, a row per run and per power-on/off.
    std::vector<std::string> t = table();
    ASSERT_EQ(t.size(), 6u);
    for (const char* head : {"START (s)", "END (s)", "PID", "PROGRAM", "BY", "EXIT", "ENDED",
                             "TRANSCRIPT", "COMMAND LINE"})
        EXPECT_NE(t[0].find(head), std::string::npos) << head;
    EXPECT_NE(t[1].find("echo_program"), std::string::npos) << t[1];
    EXPECT_NE(t[1].find("\"exit 3\""), std::string::npos) << t[1];
    EXPECT_NE(t[2].find("restart cold"), std::string::npos) << t[2];
    EXPECT_NE(t[3].find("(power-on)"), std::string::npos) << t[3];
    EXPECT_NE(t[4].find("bootstart"), std::string::npos) << t[4];
    EXPECT_NE(t[5].find("(power-off)"), std::string::npos) << t[5];

    // info counts them too, the host's runs among them.
    EXPECT_NE(ok({"info", mod}).out.find("runs        3 runs (2 from the host"), std::string::npos)
        << ok({"info", mod}).out;
}

TEST_F(History, TextsAreEscapedAndAPowerCutOrAKilledProgramIsShown) {
    // Words with a tab, quotes, a backslash and a line feed: one command line.
    const std::string tricky = "a\tb \"q\" c:\\d\ne";
    // A power cut in the middle of Flashwright's update of a factory module.
    ok({"init", mod, "--factory", "--force"});
    tessaro_test::spit(root / "k.dat", std::string(0x8000, 'k'));
    ok({"bin", "make", (root / "os.bin").string(), "--start", "0x80001000", "--length", "0x10000",
        "--record", "0x80001000:" + (root / "k.dat").string()});
    ok({"put", mod, (root / "os.bin").string(), "\\os.bin"});
    ASSERT_EQ(program({"echo_program", "--", tricky}).status, 0);
    ok({"set", mod, "power-cut-at=5000"});
    EXPECT_NE(program({"flashwright", "--", "/u", "\\os.bin"}).status, 0);
    ok({"set", mod, "power-cut-at=0"});
    // A program killed on the host: no end of its own.
    tessaro_test::Background held({bin("echo_program"), "--module", mod, "--", "hold"});
    ASSERT_TRUE(held.started());
    for (int i = 0; i < 2000 && runs_of("echo_program").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(runs_of("echo_program").size(), 2u);
    EXPECT_EQ(runs_of("echo_program")[1]["ended"].str, "running");
    held.kill();
    held.join();

    std::vector<Json> echo = runs_of("echo_program");
    ASSERT_EQ(echo.size(), 2u);
    EXPECT_EQ(echo[0]["command_line"].str, tricky);
    EXPECT_EQ(echo[1]["ended"].str, "gone");
    EXPECT_EQ(echo[1]["end_s"].kind, Json::null);
    std::vector<Json> fw = runs_of("flashwright");
    ASSERT_EQ(fw.size(), 1u);
    EXPECT_EQ(fw[0]["ended"].str, "power cut at bus access 5000");
    EXPECT_EQ(fw[0]["end_s"].kind, Json::number);
    // One table row per run, the tricky line on one row.
    std::string out = ok({"ps", mod}).out;
    EXPECT_NE(out.find("\"a\\tb \\\"q\\\" c:\\\\d\\ne\""), std::string::npos) << out;
}

TEST_F(History, BadFlagsAndABrokenHistoryAreHandled) {
    RunResult both = tessaro_test::tessaro({"ps", mod, "--json", "--log"});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("choose one"), std::string::npos) << both.err;
    // Lines that cannot be read (a torn write, a hand edit) are passed over.
    tessaro_test::spit(fs::path(mod) / "log" / "runs.log",
                       "start\tnot a pid\n\nend\t1\nstart\t7\t1000\t=p\t=\\\\p.exe\t!\t!\nbogus\n");
    std::vector<Json> all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["program"].str, "p");
    EXPECT_EQ(all[0]["ended"].str, "gone");
    EXPECT_EQ(all[0]["start_s"].num, 0.000001);
}

// ---------------------------------------------------------------------------
// What the power-on starts: HKEY_LOCAL_MACHINE\\init
// ---------------------------------------------------------------------------

TEST_F(History, AFactoryPowerOnSetsTheTimeFromTheClockBeforeBootstartStarts) {
    ok({"init", mod, "--factory", "--force"});
    ok({"rtc", mod, "set", "2026-12-18 15:00:00"});
    ok({"boot", mod, "--until-idle"});
    std::string now = ok({"time", mod, "get"}).out;
    EXPECT_EQ(now.rfind("2026-12-18 15:00:", 0), 0u) << now;
    EXPECT_NE(slurp(fs::path(mod) / "log" / "debug.log").find("RTC Time restored\r\n"),
              std::string::npos);
    std::vector<Json> all = runs();
    ASSERT_GE(all.size(), 2u) << ok({"ps", mod}).out;
    // clockmate, as at every start of the module: no command line.
    EXPECT_EQ(all[0]["program"].str, "clockmate");
    EXPECT_EQ(all[0]["command_line"].kind, Json::null);
    EXPECT_EQ(all[0]["started_by"].str, "module");
    EXPECT_EQ(all[0]["ended"].str, "exit");
    // bootstart depends on it: it started once clockmate had done its job.
    const Json& boot = all.back();
    EXPECT_EQ(boot["program"].str, "bootstart");
    EXPECT_GE(boot["start_s"].num, all[0]["end_s"].num);
}

TEST_F(History, LaunchesStartInOrderAfterWhatTheyDependOn) {
    tessaro_test::spit(root / "echo.exe", "#!tessaro echo_program\n");
    ok({"put", mod, (root / "echo.exe").string(), "\\Windows\\echo.exe"});
    tessaro_test::spit(root / "plain.exe", "no program");
    ok({"put", mod, (root / "plain.exe").string(), "\\plain.exe"});
    tessaro_test::spit(root / "init.reg",
                       "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\init]\n"
                       "\"Launch70\"=\"clockmate.exe\"\n"
                       "\"Depend70\"=hex:1e,00\n"          // bootstart, up once it waits
                       "\"Launch10\"=\"\\\\plain.exe\"\n"  // a file: recorded, nothing runs
                       "\"Launch5\"=\"echo.exe\"\n"
                       "\"Launch30\"=\"bootstart.exe\"\n"
                       "\"Depend30\"=hex:0a,00,05,00\n"
                       "\"Launch40\"=\"echo.exe\"\n"
                       "\"Depend40\"=hex:63,00\n"  // 99: never listed
                       "\"Launch50\"=dword:00000001\n"
                       "\"Launch60\"=\"\\\\missing.exe\"\n"
                       "\"Launch80\"=\"echo.exe\"\n"
                       "\"Depend80\"=hex:05\n");  // not a list of 16-bit numbers
    ok({"reg", mod, "import", (root / "init.reg").string()});
    // A power-on restores the registry copy in flash: the module keeps it there.
    fs::copy_file(fs::path(mod) / "registry.reg", fs::path(mod) / "registry-flash.reg",
                  fs::copy_options::overwrite_existing);

    RunResult boot = tessaro_test::tessaro({"boot", mod});
    // What cannot start is named, one line each; the rest started.
    EXPECT_EQ(boot.status, 1);
    std::istringstream lines(boot.err);
    std::vector<std::string> errs;
    for (std::string line; std::getline(lines, line);) errs.push_back(line);
    ASSERT_EQ(errs.size(), 4u) << boot.err;
    EXPECT_NE(errs[0].find("Launch40 \"echo.exe\" not started: it depends on launch 99"),
              std::string::npos)
        << errs[0];
    EXPECT_NE(errs[1].find("Launch50"), std::string::npos) << errs[1];
    EXPECT_NE(errs[2].find("Launch60 \"\\missing.exe\" not started: no such program"),
              std::string::npos)
        << errs[2];
    EXPECT_NE(errs[3].find("Launch80"), std::string::npos) << errs[3];

    std::vector<Json> all = runs();
    ASSERT_EQ(all.size(), 4u) << ok({"ps", mod}).out;
    EXPECT_EQ(all[0]["program"].str, "echo_program");
    EXPECT_EQ(all[0]["image"].str, "\\Windows\\echo.exe");
    EXPECT_EQ(all[1]["image"].str, "\\plain.exe");
    EXPECT_EQ(all[1]["ended"].str, "not run");
    EXPECT_EQ(all[2]["program"].str, "bootstart");
    EXPECT_EQ(all[3]["program"].str, "clockmate");
    // bootstart waited for launch 5 to end; clockmate for bootstart to be up,
    // which it is once it waits for announcements, after its 1.5 s pause.
    ASSERT_EQ(all[0]["end_s"].kind, Json::number);
    EXPECT_GE(all[2]["start_s"].num, all[0]["end_s"].num);
    EXPECT_GE(all[3]["start_s"].num, 1.5);
    EXPECT_TRUE(fs::exists(fs::path(mod) / "run" / "started" /
                           std::to_string(static_cast<int>(all[2]["pid"].num))));
}

}  // namespace
