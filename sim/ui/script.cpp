#include "script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ce.h"
#include "core/text.h"
#include "core/wstr.h"
#include "transcript.h"
#include "ui_internal.h"

namespace sim::ui {

namespace {

struct Answer {
    const char* name;
    int id;
};
const Answer kAnswers[] = {{"OK", IDOK},        {"CANCEL", IDCANCEL}, {"YES", IDYES},
                           {"NO", IDNO},        {"ABORT", IDABORT},   {"RETRY", IDRETRY},
                           {"IGNORE", IDIGNORE}};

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
        std::string_view rest =
            sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp));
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

// ---------------------------------------------------------------------------
// The script front end
// ---------------------------------------------------------------------------

namespace {

// Runs the actions in order, each when its occasion comes; once they are
// used up, nobody answers.
class ScriptUser : public User {
public:
    explicit ScriptUser(std::vector<ScriptAction> actions) : actions_(std::move(actions)) {}

    int next_press(Desk& desk, Dialog& d, bool& waited) override {
        while (active()) {
            advance_waits(desk);
            if (!active()) break;
            const ScriptAction& a = actions_[next_];
            if (a.kind == ScriptAction::Press) {
                if (!handoff_ && !program_idle(d)) return -1;
                int id = a.id;
                consume(desk);
                return id;
            }
            if (!program_idle(d)) return -1;
            // Nothing runs that could bring this action's occasion.
            note(a, a.kind == ScriptAction::Wait
                        ? "the text never came; the dialog on top waits for input"
                        : "skipped: the dialog on top waits for input");
            consume(desk);
        }
        return nobody_->next_press(desk, d, waited);
    }

    int answer(Desk& desk, const BoxQuestion& box) override {
        if (!active()) return nobody_->answer(desk, box);
        const ScriptAction& a = actions_[next_];
        // Any other action is for later: the box takes its default.
        if (a.kind != ScriptAction::Answer) return box.default_button();
        if (std::find(box.buttons, box.buttons + box.count, a.answer) == box.buttons + box.count) {
            // An answer meant for another box: taking the default instead
            // could do what the script never asked for (the default of the
            // reset question restarts the module), so the run stops.
            std::string names;
            for (int i = 0; i < box.count; ++i)
                names += std::string(i ? ", " : "") + answer_name(box.buttons[i]);
            std::fprintf(stderr,
                         "ui script line %d: %s: the box %s %s has no %s button (it has %s): "
                         "the script stops the run\n",
                         a.line, a.source.c_str(), quote(box.caption).c_str(),
                         quote(box.text).c_str(), answer_name(a.answer), names.c_str());
            return kStopRun;
        }
        consume(desk);
        return a.answer;
    }

    bool choose_file(Desk& desk, const std::u16string& dir, const std::u16string& filter,
                     std::u16string& path) override {
        if (!active()) return nobody_->choose_file(desk, dir, filter, path);
        const ScriptAction& a = actions_[next_];
        if (a.kind != ScriptAction::File) return false;
        bool chosen = !a.cancel;
        path = a.text;
        consume(desk);
        return chosen;
    }

    // A text that satisfies a wait followed by a press holds its thread
    // until the press is delivered, so that a script can press Abort at a
    // chosen point of the program's work.
    bool text_set(Desk& desk) override {
        if (!active()) return false;
        size_t before = next_;
        advance_waits(desk);
        return next_ != before && active() && actions_[next_].kind == ScriptAction::Press;
    }

    size_t script_remaining() const override {
        return actions_.size() - std::min(next_, actions_.size());
    }

private:
    bool active() const { return next_ < actions_.size(); }

    void consume(Desk& desk) {
        ++next_;
        handoff_ = false;
        desk.changed.notify_all();
    }

    // Uses up the waits that the dialog on top already satisfies.
    void advance_waits(Desk& desk) {
        while (active()) {
            const ScriptAction& a = actions_[next_];
            if (a.kind != ScriptAction::Wait) return;
            Dialog* d = desk.top();
            if (!d) return;
            Control* c = d->find(a.id);
            if (!c || !glob_match(a.text, c->text)) return;
            ++next_;
            handoff_ = true;
            desk.changed.notify_all();
        }
    }

    static void note(const ScriptAction& a, const char* why) {
        std::fprintf(stderr, "ui script line %d: %s: %s\n", a.line, a.source.c_str(), why);
    }

    std::vector<ScriptAction> actions_;
    size_t next_ = 0;
    bool handoff_ = false;  // the last action used was a satisfied wait
    std::shared_ptr<User> nobody_ = make_no_user();
};

}  // namespace

std::shared_ptr<User> make_script_user(std::vector<ScriptAction> actions) {
    return std::make_shared<ScriptUser>(std::move(actions));
}

}  // namespace sim::ui
