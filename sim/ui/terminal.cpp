// The terminal front end: dialogs, boxes and the file prompt shown to a
// person, answered from the keyboard a line at a time. Drawn on standard
// error; the live view of a dialog with progress bars is redrawn in place
// with ANSI cursor controls. Once the input ends, nobody answers.
//
// Only what the person typed for a window answers it: whatever was typed
// before a box, the file prompt or a dialog's menu appeared is dropped when
// it appears (a line typed ahead during an update would otherwise answer the
// restart question that follows it). A dialog with progress bars is read
// while its program works, so its buttons (Abort) can be pressed at any
// time; it takes a button's id or name, not the numbers of a menu, which it
// does not show.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/wstr.h"
#include "host_ui.h"
#include "os/paths.h"
#include "script.h"
#include "ui_internal.h"

namespace sim::ui {

namespace {

std::FILE* tty() { return stderr; }

std::string bar(const Control& c, int width) {
    long long span = static_cast<long long>(c.hi) - c.lo;
    long long done = static_cast<long long>(c.pos) - c.lo;
    int fill = span > 0 ? static_cast<int>(done * width / span) : 0;
    fill = std::max(0, std::min(width, fill));
    return "[" + std::string(fill, '#') + std::string(width - fill, '.') + "] " +
           std::to_string(c.pos) + "/" + std::to_string(c.hi);
}

void print_menu(const Dialog& d) {
    std::FILE* f = tty();
    std::fprintf(f, "\n== %s ==\n", to_utf8(d.caption).c_str());
    int n = 0;
    for (auto& c : d.controls) {
        if (c->kind == Control::Button)
            std::fprintf(f, "  %d) [%d] %s\n", ++n, c->item.id, to_utf8(c->text).c_str());
        else if (c->kind == Control::Static && !c->text.empty())
            std::fprintf(f, "  %s\n", to_utf8(c->text).c_str());
    }
    std::fprintf(f, "  Type a number or [id] and Enter; x closes the dialog.\n> ");
    std::fflush(f);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A button's text as a person types it: without the & of its access key.
std::string button_name(const std::u16string& text) {
    std::string name;
    for (char c : to_utf8(text))
        if (c != '&') name += c;
    return std::string(trim(name));
}

// A whole line, waiting as long as it takes; false at the end of input.
bool read_blocking(std::string& line) {
    for (;;) {
        int r = host::read_line(line, 200);
        if (r == 1) return true;
        if (r < 0) return false;
    }
}

class TerminalUser : public User {
public:
    int next_press(Desk& desk, Dialog& d, bool& waited) override {
        if (input_eof_) return nobody_->next_press(desk, d, waited);
        if (box_active_) return -1;
        // Shown again once it waits after a command, a box or a dialog above it.
        if (!d.shown) {
            // A live view the program's work drew already dropped the
            // input typed before it when it first appeared.
            if (live_ != &d) host::discard_input();
            dialog_opened(d);
            d.shown = true;
        }
        std::string line;
        uint64_t epoch = 0;
        desk.lock.unlock();
        int r = host::read_line(line, 50, &epoch);
        desk.lock.lock();
        waited = true;
        if (r < 0) {
            input_eof_ = true;
            return nobody_->next_press(desk, d, waited);
        }
        if (r == 0) return -1;
        // A box or dialog opened by another thread while this one waited
        // for the line: the line was typed for it, unless it was typed
        // before that window appeared (its input was discarded since).
        if (box_active_ || d.ended || desk.top() != &d) {
            host::unread_line(line, epoch);
            return -1;
        }
        int id = parse_press(d, line);
        // A dialog with progress bars keeps its live view; any other shows
        // its menu again when it next waits.
        if (id >= 0) d.shown = d.has_progress();
        return id;
    }

    int answer(Desk& desk, const BoxQuestion& q) override {
        if (input_eof_) return nobody_->answer(desk, q);
        box_active_ = true;
        erase_live();
        desk.lock.unlock();
        bool eof = false;
        int answer = box(q, eof);
        desk.lock.lock();
        box_active_ = false;
        if (eof) input_eof_ = true;
        return answer;
    }

    bool choose_file(Desk& desk, const std::u16string& dir, const std::u16string& filter,
                     std::u16string& path) override {
        if (input_eof_) return nobody_->choose_file(desk, dir, filter, path);
        box_active_ = true;
        erase_live();
        desk.lock.unlock();
        bool eof = false;
        bool chosen = open_file(dir, filter, path, eof);
        desk.lock.lock();
        box_active_ = false;
        if (eof) input_eof_ = true;
        return chosen;
    }

    void dialog_changed(const Dialog& d) override {
        if (!d.has_progress()) return;
        if (live_ != &d) host::discard_input();  // it appears now
        draw_live(d);
    }

    void dialog_closed(const Dialog& d) override {
        if (live_ == &d) {
            live_ = nullptr;
            note_.clear();
            drawn_ = 0;
            std::fprintf(tty(), "\n");
            std::fflush(tty());
        }
    }

    bool shows_on_terminal() const override { return true; }

    void before_line(std::FILE* out) override {
        if (host::is_terminal(out)) erase_live();
    }

    void after_line(std::FILE* out, const Dialog* top) override {
        if (host::is_terminal(out) && top && top == live_ && top->announced) draw_live(*top);
    }

private:
    void erase_live() {
        if (drawn_ > 0) std::fprintf(tty(), "\x1b[%dF\x1b[J", drawn_);
        drawn_ = 0;
    }

    // The view begins with an empty line. The terminal echoes a line typed
    // while the view is up (an Abort) below it, so the next redraw starts one
    // line lower than it was drawn: then that empty line is what stays of
    // the old view, never a piece of it.
    void draw_live(const Dialog& d) {
        erase_live();
        std::FILE* f = tty();
        std::fprintf(f, "\n== %s ==\n", to_utf8(d.caption).c_str());
        int lines = 2;
        std::string buttons;
        // Top to bottom, left to right, as the dialog shows them.
        std::vector<const Control*> order;
        for (auto& c : d.controls) order.push_back(c.get());
        std::stable_sort(order.begin(), order.end(), [](const Control* a, const Control* b) {
            return a->item.y != b->item.y ? a->item.y < b->item.y : a->item.x < b->item.x;
        });
        for (const Control* c : order) {
            if (c->kind == Control::Static) {
                std::fprintf(f, "  %s\n", to_utf8(c->text).c_str());
                ++lines;
            } else if (c->kind == Control::Progress) {
                std::fprintf(f, "  %s\n", bar(*c, 40).c_str());
                ++lines;
            } else if (c->kind == Control::Button) {
                buttons += " [" + std::to_string(c->item.id) + "] " + to_utf8(c->text);
            }
        }
        if (!buttons.empty()) {
            std::fprintf(f, " %s  (type an id and Enter)\n", buttons.c_str());
            ++lines;
        }
        if (!note_.empty()) {
            std::fprintf(f, "  %s\n", note_.c_str());
            ++lines;
        }
        std::fflush(f);
        drawn_ = lines;
        live_ = &d;
    }

    void dialog_opened(const Dialog& d) {
        if (d.has_progress())
            draw_live(d);
        else
            print_menu(d);
    }

    // The id a person's line presses in the dialog, or -1 (with help printed).
    int parse_press(const Dialog& d, const std::string& raw) {
        note_.clear();
        std::string line = lower(std::string(trim(raw)));
        if (line == "x" || line == "close") return IDCANCEL;
        if (!line.empty() && line.front() == '[' && line.back() == ']')
            line = line.substr(1, line.size() - 2);
        // A live view shows the buttons' ids only, a menu numbers them too.
        const bool numbered = !d.has_progress();
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
            line.size() < 6) {
            int v = std::stoi(line);
            if (const Control* c = d.find(v); c && (c->kind == Control::Button || numbered))
                return v;
            int n = 0;
            for (auto& c : d.controls)
                if (numbered && c->kind == Control::Button && ++n == v) return c->item.id;
        }
        for (auto& c : d.controls)
            if (c->kind == Control::Button && !line.empty() && lower(button_name(c->text)) == line)
                return c->item.id;
        // A live view says so in itself: a line below it would be drawn over.
        if (d.has_progress()) {
            note_ = "No such button: " + raw;
            draw_live(d);
            return -1;
        }
        std::fprintf(tty(), "  No such button: %s\n", raw.c_str());
        dialog_opened(d);
        return -1;
    }

    // Blocking questions, asked without the dialog manager's lock (the live
    // view already erased). `eof` is set when the input ended.
    int box(const BoxQuestion& q, bool& eof) {
        std::FILE* f = tty();
        host::discard_input();
        for (;;) {
            std::fprintf(f, "\n*** %s ***\n%s\n", to_utf8(q.caption).c_str(),
                         to_utf8(q.text).c_str());
            for (int i = 0; i < q.count; ++i)
                std::fprintf(f, "  %d) %s%s", i + 1, answer_name(q.buttons[i]),
                             i == q.default_index ? " (Enter)" : "");
            std::fprintf(f, "\n> ");
            std::fflush(f);
            std::string line;
            if (!read_blocking(line)) {
                eof = true;
                return q.default_button();
            }
            line = lower(std::string(trim(line)));
            if (line.empty()) return q.default_button();
            for (int i = 0; i < q.count; ++i) {
                std::string name = lower(answer_name(q.buttons[i]));
                if (line == std::to_string(i + 1) || line == name || line == name.substr(0, 1))
                    return q.buttons[i];
            }
            std::fprintf(f, "  Please choose one of the buttons.\n");
        }
    }

    bool open_file(const std::u16string& initial_dir, const std::u16string& filter,
                   std::u16string& path, bool& eof) {
        std::FILE* f = tty();
        host::discard_input();
        std::fprintf(f, "\n*** Open ***\nFolder: %s\n", to_utf8(initial_dir).c_str());
        // The filter's pairs: description, then patterns such as *.bin.
        std::u16string desc, pattern;
        size_t z = filter.find(u'\0');
        if (z != std::u16string::npos) {
            desc = filter.substr(0, z);
            size_t z2 = filter.find(u'\0', z + 1);
            pattern = filter.substr(z + 1,
                                    z2 == std::u16string::npos ? std::u16string::npos : z2 - z - 1);
            std::fprintf(f, "Files of type: %s (%s)\n", to_utf8(desc).c_str(),
                         to_utf8(pattern).c_str());
        }
        os::ResolvedPath dir =
            os::resolve_path(initial_dir.empty() ? std::u16string(u"\\") : initial_dir);
        if (!dir.error && dir.exists) {
            std::error_code ec;
            std::u16string glob = pattern.empty() ? std::u16string(u"*") : pattern;
            size_t semi = glob.find(u';');
            if (semi != std::u16string::npos) glob = glob.substr(0, semi);
            for (auto& e : std::filesystem::directory_iterator(dir.host, ec)) {
                std::u16string name = from_utf8(e.path().filename().string());
                if (glob_match(fold_case(glob), fold_case(name)))
                    std::fprintf(f, "  %s%s\n", to_utf8(name).c_str(),
                                 e.is_directory() ? "\\" : "");
            }
        }
        std::fprintf(f, "File name (a module path or a name in the folder; empty cancels)\n> ");
        std::fflush(f);
        std::string line;
        if (!read_blocking(line)) {
            eof = true;
            return false;
        }
        line = std::string(trim(line));
        if (line.empty()) return false;
        path = from_utf8(line);
        return true;
    }

    bool input_eof_ = false;        // the terminal's input has ended
    bool box_active_ = false;       // a question is reading input
    int drawn_ = 0;                 // lines of the live view now on screen
    const Dialog* live_ = nullptr;  // the dialog the live view shows
    std::string note_;              // a line the live view shows below its buttons
    std::shared_ptr<User> nobody_ = make_no_user();
};

}  // namespace

std::shared_ptr<User> make_terminal_user() { return std::make_shared<TerminalUser>(); }

std::FILE* open_terminal_transcript(std::string& path) {
    namespace fs = std::filesystem;
    const std::string& program = os::process_info().program;
    if (!module_attached()) return nullptr;
    std::string name = program;  // flashwright.exe on a Windows host
    if (fs::path(name).extension() == ".exe") name = fs::path(name).stem().string();
    fs::path dir = module().log_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The first number that no earlier run took; created exclusively, so two
    // runs starting together never share a file.
    for (int n = 1; n < 1000000; ++n) {
        fs::path p = dir / ("transcript-" + name + "-" + std::to_string(n) + ".txt");
        if (fs::exists(p, ec)) continue;
        if (std::FILE* f = host::create_new_file(p.string())) {
            // Named from the current folder when the module is below it.
            fs::path shown = p.lexically_proximate(fs::current_path(ec));
            if (ec || shown.empty() || *shown.begin() == "..") shown = p;
            path = p.string();
            std::fprintf(stderr, "%s: the UI transcript goes to %s\n", program.c_str(),
                         shown.string().c_str());
            return f;
        }
        if (errno != EEXIST) break;
    }
    std::fprintf(stderr,
                 "%s: cannot create a transcript file in %s; the transcript is shown here\n",
                 program.c_str(), dir.string().c_str());
    return nullptr;
}

}  // namespace sim::ui
