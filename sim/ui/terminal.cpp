// The terminal front end: dialogs, boxes and the file prompt shown to a
// person, answered from the keyboard a line at a time. Drawn on standard
// error; the live view of a dialog with progress bars is redrawn in place
// with ANSI cursor controls.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host_ui.h"
#include "os/paths.h"
#include "core/wstr.h"
#include "script.h"
#include "ui_internal.h"

namespace sim::ui::terminal {

namespace {

int drawn = 0;                  // lines of the live view now on screen
const Dialog* live = nullptr;   // the dialog the live view shows

std::FILE* tty() { return stderr; }

std::string bar(const Control& c, int width) {
    long long span = static_cast<long long>(c.hi) - c.lo;
    long long done = static_cast<long long>(c.pos) - c.lo;
    int fill = span > 0 ? static_cast<int>(done * width / span) : 0;
    fill = std::max(0, std::min(width, fill));
    return "[" + std::string(fill, '#') + std::string(width - fill, '.') + "] " +
           std::to_string(c.pos) + "/" + std::to_string(c.hi);
}

void erase_live() {
    if (drawn > 0) std::fprintf(tty(), "\x1b[%dF\x1b[J", drawn);
    drawn = 0;
}

void draw_live(const Dialog& d) {
    erase_live();
    std::FILE* f = tty();
    std::fprintf(f, "== %s ==\n", to_utf8(d.caption).c_str());
    int lines = 1;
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
    std::fflush(f);
    drawn = lines;
    live = &d;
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

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// A whole line, waiting as long as it takes; false at the end of input.
bool read_blocking(std::string& line) {
    for (;;) {
        int r = host::read_line(line, 200);
        if (r == 1) return true;
        if (r < 0) return false;
    }
}

}  // namespace

void dialog_opened(const Dialog& d) {
    if (d.has_progress())
        draw_live(d);
    else
        print_menu(d);
}

void dialog_changed(const Dialog& d) {
    if (d.has_progress()) draw_live(d);
}

void dialog_closed(const Dialog& d) {
    if (live == &d) {
        live = nullptr;
        drawn = 0;
        std::fprintf(tty(), "\n");
        std::fflush(tty());
    }
}

void before_line(std::FILE* out) {
    if (host::is_terminal(out)) erase_live();
}

void after_line(std::FILE* out, const Dialog* top) {
    if (host::is_terminal(out) && top && top == live && top->announced) draw_live(*top);
}

int parse_press(const Dialog& d, const std::string& raw) {
    std::string line = lower(trim(raw));
    if (line == "x" || line == "close") return IDCANCEL;
    if (!line.empty() && line.front() == '[' && line.back() == ']') line = line.substr(1, line.size() - 2);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && line.size() < 6) {
        int v = std::stoi(line);
        if (d.find(v)) return v;
        int n = 0;
        for (auto& c : d.controls)
            if (c->kind == Control::Button && ++n == v) return c->item.id;
    }
    std::fprintf(tty(), "  No such button: %s\n", raw.c_str());
    if (d.has_progress())
        draw_live(d);
    else
        print_menu(d);
    return -1;
}

int box(const std::u16string& caption, const std::u16string& text, const int* buttons, int count,
        int default_index, bool& eof) {
    std::FILE* f = tty();
    erase_live();
    for (;;) {
        std::fprintf(f, "\n*** %s ***\n%s\n", to_utf8(caption).c_str(), to_utf8(text).c_str());
        for (int i = 0; i < count; ++i)
            std::fprintf(f, "  %d) %s%s", i + 1, answer_name(buttons[i]),
                         i == default_index ? " (Enter)" : "");
        std::fprintf(f, "\n> ");
        std::fflush(f);
        std::string line;
        if (!read_blocking(line)) {
            eof = true;
            return buttons[default_index];
        }
        line = lower(trim(line));
        if (line.empty()) return buttons[default_index];
        for (int i = 0; i < count; ++i) {
            std::string name = lower(answer_name(buttons[i]));
            if (line == std::to_string(i + 1) || line == name || line == name.substr(0, 1))
                return buttons[i];
        }
        std::fprintf(f, "  Please choose one of the buttons.\n");
    }
}

int open_file(const std::u16string& initial_dir, const std::u16string& filter,
              std::u16string& path, bool& eof) {
    std::FILE* f = tty();
    erase_live();
    std::fprintf(f, "\n*** Open ***\nFolder: %s\n", to_utf8(initial_dir).c_str());
    // The filter's pairs: description, then patterns such as *.bin.
    std::u16string desc, pattern;
    size_t z = filter.find(u'\0');
    if (z != std::u16string::npos) {
        desc = filter.substr(0, z);
        size_t z2 = filter.find(u'\0', z + 1);
        pattern = filter.substr(z + 1, z2 == std::u16string::npos ? std::u16string::npos : z2 - z - 1);
        std::fprintf(f, "Files of type: %s (%s)\n", to_utf8(desc).c_str(), to_utf8(pattern).c_str());
    }
    os::ResolvedPath dir = os::resolve_path(initial_dir.empty() ? std::u16string(u"\\") : initial_dir);
    if (!dir.error && dir.exists) {
        std::error_code ec;
        std::u16string glob = pattern.empty() ? std::u16string(u"*") : pattern;
        size_t semi = glob.find(u';');
        if (semi != std::u16string::npos) glob = glob.substr(0, semi);
        for (auto& e : std::filesystem::directory_iterator(dir.host, ec)) {
            std::u16string name = from_utf8(e.path().filename().string());
            if (glob_match(fold_case(glob), fold_case(name)))
                std::fprintf(f, "  %s%s\n", to_utf8(name).c_str(), e.is_directory() ? "\\" : "");
        }
    }
    std::fprintf(f, "File name (a module path or a name in the folder; empty cancels)\n> ");
    std::fflush(f);
    std::string line;
    if (!read_blocking(line)) {
        eof = true;
        return 0;
    }
    line = trim(line);
    if (line.empty()) return 0;
    path = from_utf8(line);
    return 1;
}

}  // namespace sim::ui::terminal
