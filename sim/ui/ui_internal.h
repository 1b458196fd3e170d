// Inside the dialog manager: its windows and the state the front ends read.
// Everything here is guarded by State::m.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ce.h"
#include "dialog_template.h"
#include "script.h"
#include "ui.h"

namespace sim::ui {

struct Dialog;

struct Control {
    enum Kind { Button, Static, Progress, Other } kind = Other;
    HWND hwnd = nullptr;
    Dialog* dialog = nullptr;
    DialogItem item;
    std::u16string text;
    // Progress bars: range, position, step.
    int lo = 0, hi = 100, pos = 0, step = 10;
    // Transcript thinning of positions.
    bool pos_pending = false;
    int pending = 0;
    bool have_written = false;
    int written = 0;
};

// A message sent to a dialog from another thread, served by the dialog's own.
struct SentMessage {
    UINT msg = 0;
    WPARAM w = 0;
    LPARAM l = 0;
    LRESULT result = 0;
    bool done = false;
};

struct Dialog {
    HWND hwnd = nullptr;
    int id = 0;  // resource id of the template, 0 if it came from elsewhere
    std::u16string caption;
    DLGPROC proc = nullptr;
    HWND owner = nullptr;
    std::vector<std::unique_ptr<Control>> controls;
    std::thread::id thread;
    bool ended = false;
    int result = 0;
    bool announced = false;
    std::vector<std::string> pending_lines;  // transcript lines before the announcement
    std::deque<std::shared_ptr<SentMessage>> queue;
    int baseline_threads = 0;  // the program's own threads when it opened
    bool cancel_sent = false;  // the front end closed it once already
    bool shown = false;        // the terminal shows its current state

    Control* find(int control_id) const {
        for (auto& c : controls)
            if (c->item.id == control_id) return c.get();
        return nullptr;
    }
    bool has_progress() const {
        for (auto& c : controls)
            if (c->kind == Control::Progress) return true;
        return false;
    }
};

// Terminal rendering (terminal.cpp), called with State::m held unless noted.
namespace terminal {
void dialog_opened(const Dialog& d);
void dialog_changed(const Dialog& d);
void dialog_closed(const Dialog& d);
void before_line(std::FILE* out);
void after_line(std::FILE* out, const Dialog* top);
// The id a person's line presses in the dialog, or -1 (with help printed).
int parse_press(const Dialog& d, const std::string& line);
// Called without State::m: blocking questions. `eof` is set when input ended.
int box(const std::u16string& caption, const std::u16string& text, const int* buttons,
        int count, int default_index, bool& eof);
// 1: a path in `path`; 0: cancelled.
int open_file(const std::u16string& initial_dir, const std::u16string& filter,
              std::u16string& path, bool& eof);
}  // namespace terminal

}  // namespace sim::ui
