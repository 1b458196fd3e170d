// The module's run history (run_history.h): records appended to log/runs.log.
#include "run_history.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>

#include "../core/flock_posix.h"
#include "../core/module.h"
#include "../core/runtime.h"
#include "../core/vclock.h"
#include "../core/wstr.h"

namespace fs = std::filesystem;

namespace sim::os {

namespace {

// Writers turn each happening into one tab-separated line, and read_history replays those lines in
// file order to rebuild the runs. One run may be spread over a launch, a start and an end record,
// tied together by pid alone, so the order of the lines matters. history_start arms the process:
// until it has run, both the end recorder and note_waiting_idle do nothing. The field helpers come
// in pairs, one for writing and one for reading, and a change to one needs the same change in its
// partner.
constexpr const char* kHistoryFile = "runs.log";

// Set once this process recorded its start: only a program's end is a run's.
std::atomic<bool> recording{false};
// Set by the first idle wait after history_start and never cleared here, so a process tries to
// write its marker once, even if that try fails.
std::atomic<bool> noted_idle{false};

// Leaves no raw tab or line break in a text, so the reader can cut lines and fields first and
// unescape afterwards.
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // Steps past the escaped character too: two backslashes followed by t give one backslash
        // and a plain t, not a tab.
        switch (text[++i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: out += text[i];
        }
    }
    return out;
}

std::string text_field(std::optional<std::string_view> text) {
    return text ? "=" + escape(*text) : "!";
}

std::optional<std::string> text_of(const std::string& field) {
    // Any field without the leading "=" counts as absent, not just "!".
    if (field.empty() || field[0] != '=') return std::nullopt;
    return unescape(std::string_view(field).substr(1));
}

std::optional<std::string> utf8(std::optional<std::u16string_view> text) {
    if (!text) return std::nullopt;
    return to_utf8(*text);
}

void append(const Module& m, const std::string& record) {
    m.append_log(kHistoryFile, record + "\n");
}

std::string number(uint64_t n) { return std::to_string(n); }

void record_program_end(int code) {
    // The exchange lets one call through, so a second end of the same process adds no second
    // record.
    if (!recording.exchange(false) || !module_attached()) return;
    try {
        std::string how = end_reason();
        append(module(), "end\t" + std::to_string(host_process_id()) + "\t" +
                             number(vclock_now_ns()) + "\t" + std::to_string(code) + "\t" +
                             text_field(how.empty() ? "exit" : how) + "\t" +
                             text_field(process_info().transcript));
    } catch (const std::exception&) {
        // A module gone under the program: nothing to record into.
    }
}

// Initialised for its side effect: it registers the recorder during static initialisation.
const bool end_recorder_set = set_end_recorder(record_program_end);

// Empty fields are kept and the result has at least one element, so f[0] exists even for a blank
// line. "a", tab, tab, "b" gives three fields, the middle one empty.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t t = line.find('\t', b);
        out.push_back(line.substr(b, t == std::string::npos ? std::string::npos : t - b));
        if (t == std::string::npos) return out;
        b = t + 1;
    }
}

// Accepts digits only, with no sign or space, and leaves out untouched on failure.
bool parse_u64(const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

bool parse_int(const std::string& s, int& out) {
    std::istringstream in(s);
    long long v = 0;
    // Requiring the end of the stream rejects trailing characters, as in "12x". The range is
    // checked in the wider type before narrowing; negative values pass, which exit codes may need.
    if (!(in >> v) || !in.eof() || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

std::string program_of(const std::string& image) {
    // Without a backslash, npos + 1 wraps to 0 and the whole name is taken. "\Windows\My.App.EXE"
    // ends up as "my.app".
    std::string name = image.substr(image.find_last_of('\\') + 1);
    auto dot = name.rfind('.');
    // A dot in first place is no extension mark, so ".exe" does not become an empty name.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return name;
}

}  // namespace

void history_launch(int pid, std::u16string_view image,
                    std::optional<std::u16string_view> cmdline) {
    append(module(), "launch\t" + std::to_string(pid) + "\t" + number(vclock_now_ns()) + "\t" +
                         text_field(to_utf8(image)) + "\t" + text_field(utf8(cmdline)));
}

void history_file(unsigned id, std::u16string_view image,
                  std::optional<std::u16string_view> cmdline) {
    append(module(), "file\t" + std::to_string(id) + "\t" + number(vclock_now_ns()) + "\t" +
                         text_field(to_utf8(image)) + "\t" + text_field(utf8(cmdline)));
}

void history_start() {
    const ProcessInfo& p = process_info();
    std::u16string exe =
        p.exe_path.empty() ? from_utf8("\\Windows\\" + p.program + ".exe") : p.exe_path;
    append(module(), "start\t" + std::to_string(host_process_id()) + "\t" +
                         number(vclock_now_ns()) + "\t" + text_field(p.program) + "\t" +
                         text_field(to_utf8(exe)) + "\t" + text_field(to_utf8(p.cmdline)) + "\t" +
                         text_field(p.transcript));
    // Set after the append: if that throws, no end is recorded for a run that has no start.
    recording = true;
}

void history_event(const Module& m, std::string_view what, uint64_t ns) {
    append(m, "event\t" + number(ns) + "\t" + text_field(what));
}

void note_waiting_idle() {
    // recording is tested first, so a wait before history_start does not use up the single mark.
    if (!recording || noted_idle.exchange(true) || !module_attached()) return;
    try {
        fs::path dir = module().run_dir() / "started";
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The file is empty because its name carries the pid and program_started tests only that
        // it exists.
        write_file_atomic(dir / std::to_string(host_process_id()), "");
    } catch (const std::exception&) {
        // No run/ to mark in: the module is going.
    }
}

bool program_started(int pid) {
    std::error_code ec;
    // With the error_code form, a failed lookup reads as not started instead of throwing.
    return fs::exists(module().run_dir() / "started" / std::to_string(pid), ec);
}

// The maps hold indexes into out, not pointers, because push_back may move the entries.
std::vector<HistoryEntry> read_history(const fs::path& dir, const std::vector<int>& alive) {
    std::vector<HistoryEntry> out;
    std::string text;
    try {
        text = read_file(dir / "log" / kHistoryFile);
    } catch (const ModuleError&) {
        return out;  // nothing run yet
    }
    unsigned boot = 0;
    // Launches not yet begun, and runs not yet ended, by pid.
    std::map<int, size_t> launched, open;
    auto end_open = [&](const std::string& how, std::optional<uint64_t> ns) {
        // Started, or started by the module and not yet begun: both go.
        for (auto* runs : {&open, &launched})
            for (auto& [pid, at] : *runs) {
                out[at].run.ended = how;
                out[at].run.end_ns = ns;
            }
        open.clear();
        launched.clear();
    };
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Each branch below demands an exact field count, so a line cut short is skipped.
        std::vector<std::string> f = split_tabs(line);
        const std::string& kind = f[0];
        uint64_t ns = 0;
        int pid = 0;
        if (kind == "event" && f.size() == 3 && parse_u64(f[1], ns)) {
            // Only a power-off supplies an end time. Runs still open at a power-on get none, since
            // the clock has restarted.
            std::string what = text_of(f[2]).value_or("");
            // Whatever still ran went with the power.
            end_open("power-off", what == "power-off" ? std::optional<uint64_t>(ns) : std::nullopt);
            // Counted before the entry is made: the first power-on and its runs carry 1, and so
            // does the power-off that closes them.
            if (what == "power-on") ++boot;
            HistoryEntry e;
            e.is_event = true;
            e.event = what;
            e.ns = ns;
            e.boot = boot;
            out.push_back(e);
        } else if ((kind == "launch" || kind == "file") && f.size() == 5 && parse_int(f[1], pid) &&
                   parse_u64(f[2], ns)) {
            HistoryEntry e;
            e.boot = boot;
            Run& r = e.run;
            r.pid = pid;
            r.image = text_of(f[3]).value_or("");
            r.program = program_of(r.image);
            r.cmdline = text_of(f[4]);
            r.by_module = true;
            r.start_ns = ns;
            r.boot = boot;
            if (kind == "file") {
                // Complete at once and kept out of both maps, so no later record changes it.
                r.runs = false;
                r.end_ns = ns;
                r.ended = "not run";
            } else {
                r.ended = "not started";
                // Must precede the push_back below: the size now is the index this entry will get.
                launched[pid] = out.size();
            }
            out.push_back(e);
        } else if (kind == "start" && f.size() == 7 && parse_int(f[1], pid) &&
                   parse_u64(f[2], ns)) {
            if (auto o = open.find(pid); o != open.end()) {
                out[o->second].run.ended = "gone";  // its pid came again: it had ended
                open.erase(o);
            }
            size_t at;
            auto l = launched.find(pid);
            if (l != launched.end()) {
                at = l->second;  // the module's launch of it: one run
                launched.erase(l);
            } else {
                at = out.size();
                HistoryEntry e;
                e.boot = boot;
                e.run.pid = pid;
                e.run.boot = boot;
                // Taken only for a run without a launch record; otherwise the launch's command
                // line stands, including its absence.
                e.run.cmdline = text_of(f[5]);
                out.push_back(e);
            }
            Run& r = out[at].run;
            r.program = text_of(f[3]).value_or(r.program);
            r.image = text_of(f[4]).value_or(r.image);
            // Replaces the launch time, while the entry keeps its place in the list from the
            // launch.
            r.start_ns = ns;
            r.transcript = text_of(f[6]).value_or("");
            r.ended = "running";
            open[pid] = at;
        } else if (kind == "end" && f.size() == 6 && parse_int(f[1], pid) && parse_u64(f[2], ns)) {
            auto o = open.find(pid);
            // No open run has this pid, for instance because a power event already closed it, so
            // the record is dropped.
            if (o == open.end()) continue;
            Run& r = out[o->second].run;
            int code = 0;
            // An unreadable code leaves exit_code empty, but the run still counts as ended.
            if (parse_int(f[3], code)) r.exit_code = code;
            r.end_ns = ns;
            r.ended = text_of(f[4]).value_or("exit");
            if (auto t = text_of(f[5]); t && !t->empty()) r.transcript = *t;
            open.erase(o);
        }
    }
    // No end recorded: still running, or ended without a word.
    for (auto& [pid, at] : open) {
        Run& r = out[at].run;
        // Only begun runs are checked against alive; launches that never began stay "not started".
        if (std::find(alive.begin(), alive.end(), pid) == alive.end()) r.ended = "gone";
    }
    return out;
}

}  // namespace sim::os
