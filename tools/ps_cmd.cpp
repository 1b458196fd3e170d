// tessaro ps: the run history (os/run_history.h) of a module, read back.
#include "ps_cmd.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/module.h"
#include "json.h"
#include "os/host_process.h"
#include "os/run_history.h"

namespace fs = std::filesystem;

namespace tessaro_tool {

namespace {

std::string seconds(uint64_t ns) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%06llu",
                  static_cast<unsigned long long>(ns / 1000000000ull),
                  static_cast<unsigned long long>((ns / 1000ull) % 1000000ull));
    return buf;
}

std::string exit_text(int code) {
    char buf[16];
    // Codes of the kernel's own (an access violation) read as it writes them.
    if (code < 0)
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
    else
        std::snprintf(buf, sizeof buf, "%d", code);
    return buf;
}

// Where a run's UI events went: a file it was given, else its standard
// output, which for a program the module started is log/console.log.
std::string transcript_of(const sim::os::Run& r) {
    if (!r.runs) return "";
    if (!r.transcript.empty()) return r.transcript;
    return r.by_module ? "log/console.log" : "standard output";
}

std::string quoted_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + "\"";
}

std::vector<int> alive_programs(const fs::path& dir) {
    std::vector<int> pids;
    std::error_code ec;
    fs::path want = fs::weakly_canonical(fs::absolute(dir), ec);
    for (auto& p : sim::os::host::host_programs()) {
        std::error_code e2;
        if (fs::weakly_canonical(p.module, e2) == want) pids.push_back(p.pid);
    }
    return pids;
}

void print_table(const std::vector<sim::os::HistoryEntry>& entries) {
    using Row = std::vector<std::string>;
    std::vector<Row> rows = {{"BOOT", "START (s)", "END (s)", "PID", "PROGRAM", "BY", "EXIT",
                              "ENDED", "TRANSCRIPT", "COMMAND LINE"}};
    for (auto& e : entries) {
        if (e.is_event) {
            rows.push_back({std::to_string(e.boot), seconds(e.ns), "-", "-", "(" + e.event + ")",
                            "-", "-", "-", "-", "-"});
            continue;
        }
        const sim::os::Run& r = e.run;
        rows.push_back(
            {std::to_string(r.boot), seconds(r.start_ns), r.end_ns ? seconds(*r.end_ns) : "-",
             r.runs ? std::to_string(r.pid) : "-", r.program, r.by_module ? "module" : "host",
             r.exit_code ? exit_text(*r.exit_code) : "-", r.ended, r.runs ? transcript_of(r) : "-",
             r.cmdline ? quoted_text(*r.cmdline) : "-"});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    // Numbers to the right, words to the left; the command line runs on.
    static const bool right[] = {true, true, true, true, false, false, true, false, false, false};
    for (auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i) line += "  ";
            std::string pad(width[i] - row[i].size(), ' ');
            if (i + 1 == row.size())
                line += row[i];
            else
                line += right[i] ? pad + row[i] : row[i] + pad;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

void print_json(const std::vector<sim::os::HistoryEntry>& entries) {
    std::printf("[");
    bool first = true;
    for (auto& e : entries) {
        if (e.is_event) continue;
        const sim::os::Run& r = e.run;
        std::string o =
            "{\"boot\": " + std::to_string(r.boot) +
            ", \"pid\": " + (r.runs ? std::to_string(r.pid) : "null") +
            ", \"program\": " + Json::quote(r.program) + ", \"image\": " + Json::quote(r.image) +
            ", \"command_line\": " + (r.cmdline ? Json::quote(*r.cmdline) : "null") +
            ", \"started_by\": " + Json::quote(r.by_module ? "module" : "host") +
            ", \"start_s\": " + seconds(r.start_ns) +
            ", \"end_s\": " + (r.end_ns ? seconds(*r.end_ns) : "null") +
            ", \"exit_code\": " + (r.exit_code ? std::to_string(*r.exit_code) : "null") +
            ", \"ended\": " + Json::quote(r.ended) +
            ", \"transcript\": " + (r.runs ? Json::quote(transcript_of(r)) : "null") + "}";
        std::printf("%s\n  %s", first ? "" : ",", o.c_str());
        first = false;
    }
    std::printf("%s]\n", first ? "" : "\n");
}

}  // namespace

void print_runs(const std::string& dir, bool json) {
    sim::Module m(dir);
    auto entries = sim::os::read_history(m.dir(), alive_programs(m.dir()));
    if (json)
        print_json(entries);
    else
        print_table(entries);
}

}  // namespace tessaro_tool
