#include "script.h"

#include <cstdlib>

#include "ce.h"
#include "core/wstr.h"
#include "transcript.h"

namespace sim::ui {

namespace {

struct Answer {
    const char* name;
    int id;
};
const Answer kAnswers[] = {{"OK", IDOK},         {"CANCEL", IDCANCEL}, {"YES", IDYES},
                           {"NO", IDNO},         {"ABORT", IDABORT},   {"RETRY", IDRETRY},
                           {"IGNORE", IDIGNORE}};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool parse_id(std::string_view s, int& id) {
    if (s.empty() || s.size() > 5) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 0xFFFF) return false;
    id = v;
    return true;
}

// A text argument: quoted with escapes, or the rest of the line as it is.
bool parse_text(std::string_view s, std::u16string& out) {
    if (!s.empty() && s.front() == '"') return unquote(s, out);
    out = from_utf8(s);
    return true;
}

}  // namespace

const char* answer_name(int id) {
    for (const Answer& a : kAnswers)
        if (a.id == id) return a.name;
    return "?";
}

std::vector<ScriptAction> parse_script(std::string_view text, const std::string& name) {
    std::vector<ScriptAction> out;
    int line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        auto fail = [&](const std::string& why) {
            throw ScriptError(name + " line " + std::to_string(line_no) + ": " + why + ": " +
                              std::string(line));
        };
        size_t sp = line.find_first_of(" \t");
        std::string_view verb = line.substr(0, sp);
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp));
        ScriptAction a;
        a.line = line_no;
        a.source = std::string(line);
        if (verb == "press") {
            a.kind = ScriptAction::Press;
            if (!parse_id(rest, a.id)) fail("press needs a control id (0 to 65535)");
        } else if (verb == "answer") {
            a.kind = ScriptAction::Answer;
            bool found = false;
            for (const Answer& ans : kAnswers) {
                if (rest == ans.name) {
                    a.answer = ans.id;
                    found = true;
                }
            }
            if (!found) fail("answer needs OK, CANCEL, YES, NO, ABORT, RETRY or IGNORE");
        } else if (verb == "file") {
            a.kind = ScriptAction::File;
            if (rest.empty()) fail("file needs a path or cancel");
            if (rest == "cancel") {
                a.cancel = true;
            } else if (!parse_text(rest, a.text) || a.text.empty()) {
                fail("file needs a path or cancel");
            }
        } else if (verb == "wait") {
            a.kind = ScriptAction::Wait;
            size_t sp2 = rest.find_first_of(" \t");
            if (!parse_id(rest.substr(0, sp2), a.id)) fail("wait needs a control id");
            std::string_view glob =
                sp2 == std::string_view::npos ? std::string_view() : trim(rest.substr(sp2));
            if (glob.empty() || !parse_text(glob, a.text)) fail("wait needs a text pattern");
        } else {
            fail("unknown action (press, answer, file or wait)");
        }
        out.push_back(std::move(a));
    }
    return out;
}

bool glob_match(std::u16string_view g, std::u16string_view t) {
    // Iterative match with one backtrack point for the last '*'.
    size_t gi = 0, ti = 0, star = std::u16string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (gi < g.size() && g[gi] == u'*') {
            star = gi++;
            mark = ti;
        } else if (gi < g.size() && (g[gi] == u'?' || g[gi] == t[ti])) {
            ++gi;
            ++ti;
        } else if (star != std::u16string_view::npos) {
            gi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (gi < g.size() && g[gi] == u'*') ++gi;
    return gi == g.size();
}

}  // namespace sim::ui
