// Inside the dialog manager: its windows, and the interface of its front
// ends. Everything here is guarded by the dialog manager's lock.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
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
    void* native = nullptr;  // the host's own window for it (win32 front end)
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
    int baseline_threads = 0;      // the program's own threads when it opened
    bool cancel_sent = false;      // the front end closed it once already
    bool shown = false;            // the terminal shows its current state
    void* native = nullptr;        // the host's own window for it (win32 front end)
    const void* source = nullptr;  // its template, as the program gave it
    size_t source_size = 0;        // bytes of the template that may be read
    LPARAM init_param = 0;         // the program's WM_INITDIALOG parameter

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

// A message box's question, for the front end to answer.
struct BoxQuestion {
    HWND owner = nullptr;
    UINT type = 0;  // MB_OK, MB_YESNO, ... as the program gave it
    std::u16string caption;
    std::u16string text;
    const int* buttons = nullptr;  // the ids of its buttons, left to right
    int count = 0;
    int default_index = 0;  // the button a box takes when nobody answers
    int default_button() const { return buttons[default_index]; }
};

// The dialog manager as its front end sees it. The manager calls its front
// end with its lock held: `lock` is that lock, which a front end may release
// while it waits for a person, and holds again when it returns.
struct Desk {
    std::unique_lock<std::mutex>& lock;
    std::condition_variable& changed;   // notified when the front end moved on
    const std::vector<Dialog*>& stack;  // open dialogs, the top last
    Dialog* top() const { return stack.empty() ? nullptr : stack.back(); }
};

// The dialog waits for input: the program runs no more threads of its own
// (started by CreateThread) than when the dialog opened, so nothing else can
// change what it shows.
bool program_idle(const Dialog& d);

// The dialog manager's side of a dialog whose modal loop a front end runs
// in windows of the host (User::run_dialog). Each is called on the dialog's
// own thread, without the lock.
//
// WM_INITDIALOG for the program's procedure, then the dialog's line.
void dialog_init(Dialog& d);
// A WM_COMMAND that the dialog's window got (a click, a key): to the
// program's procedure with the control's handle, in the transcript as a
// press when it is a click (code 0).
void dialog_command(Dialog& d, int id, int code);
// Messages that other threads sent to the dialog; true once it has ended.
bool dialog_serve(Dialog& d);
// Calls fn with the lock held (the state of every dialog is read under it).
void with_desk(const std::function<void(Desk&)>& fn);

// The user of the dialogs, as a front end brings them: a script (--ui FILE),
// a person at the terminal, or nobody (and on a Windows host, a person at
// the desktop's own windows). One is chosen for the process at its first UI
// call; the dialog manager asks it for every press, box answer and file
// choice, and tells it what the dialogs show.
class User {
public:
    virtual ~User() = default;

    // The id of a WM_COMMAND for the dialog d, on top and idle in its modal
    // loop, or -1 for none yet. `waited` is set when the call itself waited
    // for a while (for a person's line), so the modal loop need not.
    virtual int next_press(Desk& desk, Dialog& d, bool& waited) = 0;
    // The button a message box returns, or kStopRun: the run cannot go on
    // (a script's answer that fits no button of the box).
    virtual int answer(Desk& desk, const BoxQuestion& box) = 0;
    static constexpr int kStopRun = -1;
    // The file-open dialog: true with `path` (a module path, or a name in the
    // initial folder `dir`), false for a cancel. `filter` holds the
    // structure's pairs of texts, each ended by a null.
    virtual bool choose_file(Desk& desk, const std::u16string& dir, const std::u16string& filter,
                             std::u16string& path) = 0;

    // What the dialogs do, for a front end that follows them. None of these
    // releases the lock.
    //
    // A control's text was set. True when the thread that set it is to be
    // held until the dialog on top has been given its next press.
    virtual bool text_set(Desk&) { return false; }
    // An announced dialog's caption, a text or a bar changed.
    virtual void dialog_changed(const Dialog&) {}
    virtual void dialog_closed(const Dialog&) {}
    // Around each transcript line written to `out` (not to a test's capture).
    virtual void before_line(std::FILE*) {}
    virtual void after_line(std::FILE*, const Dialog* /*top*/) {}
    // Script actions not yet used.
    virtual size_t script_remaining() const { return 0; }

    // A front end with windows of its own runs each dialog's modal loop
    // itself: called on the dialog's thread once its controls exist, it
    // releases the lock while the loop runs (calling dialog_init first and
    // dialog_command, dialog_serve as things come) and returns once the
    // dialog has ended, with the lock held again.
    virtual bool runs_dialogs() const { return false; }
    virtual void run_dialog(Desk&, Dialog&) {}
    // Something came for the dialog's own thread (a sent message, its end).
    virtual void dialog_woken(const Dialog&) {}
    // Draws its dialogs on the terminal (where a transcript would run
    // through them).
    virtual bool shows_on_terminal() const { return false; }
};

std::shared_ptr<User> make_script_user(std::vector<ScriptAction> actions);  // script.cpp
std::shared_ptr<User> make_terminal_user();                                 // terminal.cpp
std::shared_ptr<User> make_no_user();                                       // dialogs.cpp
#ifdef _WIN32
// The desktop's own windows, with a script's actions (null: a person's).
std::shared_ptr<User> make_win32_user(std::shared_ptr<User> script);  // win32_user.cpp
bool desktop_present();                                               // win32_native.cpp
#endif

// A new transcript file log/transcript-<program>-<n>.txt in the module, for a
// person at a terminal that would otherwise show the transcript; says where
// on standard error and sets `path` (absolute). Null (also said) when none
// can be made.
std::FILE* open_terminal_transcript(std::string& path);  // terminal.cpp

}  // namespace sim::ui
