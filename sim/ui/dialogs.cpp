// The simulated dialog manager: modal dialogs from standard templates, their
// controls (push buttons, static texts, progress bars), message boxes and the
// file-open dialog, answered by one of three front ends.
//
// Threads. A dialog belongs to the thread that runs DialogBoxIndirectParamW;
// its dialog procedure is called on that thread only (WM_INITDIALOG, a
// WM_COMMAND for the user, a message another thread sent to the dialog).
// Controls are plain state under one lock, so any thread may set texts and
// bar positions, as the OS serves such messages from a worker while the
// dialog's thread sits in its modal loop. Dialog procedures and blocking
// questions run without the lock.
//
// When a dialog "waits for input": its thread is idle in the modal loop and
// the program runs no more threads of its own (those CreateThread started)
// than when the dialog opened: nothing else can change what it shows. Host
// threads that the simulator, a sanitizer or a test runs do not count. A
// script's press waits for that, except right after a satisfied wait, where
// it is delivered at once; the thread whose text satisfied the wait is held
// until the press has been delivered (the dialog procedure has returned from
// its WM_COMMAND, or has opened a box or dialog of its own), so that a script
// can press Abort at a chosen point of the program's work.
//
// The front end (ui_internal.h: User) is chosen once per process: the script,
// the terminal or nobody. The dialog manager asks it for presses, answers and
// file choices, and tells it what the dialogs show.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "core/faults.h"
#include "core/process_state.h"
#include "core/runtime.h"
#include "core/wstr.h"
#include "host_ui.h"
#include "os/paths.h"
#include "os/threads.h"
#include "resources.h"
#include "transcript.h"
#include "ui_internal.h"

namespace sim::ui {

namespace {

constexpr size_t kLooseTemplateLimit = 0x10000;  // a template not from a resource
constexpr size_t kFilterLimit = 4096;            // characters of an OFN filter

struct State {
    std::mutex m;
    std::condition_variable cv;
    std::map<HWND, Dialog*> dialogs;
    std::map<HWND, Control*> controls;
    std::vector<Dialog*> stack;  // open dialogs, the top last
    uintptr_t next_hwnd = 0x00A00010;
    bool common_controls = false;
    bool started = false;
    std::shared_ptr<User> user = make_no_user();  // the front end
    uint64_t generation = 0;                      // counts changes of the front end
    uint64_t delivered = 0;  // presses handled, or whose handler opened a modal window
    std::FILE* out = nullptr;
    bool own_out = false;
    bool capture = false;
    std::string captured;
};

State& st() {
    static State s;
    return s;
}

using Lock = std::unique_lock<std::mutex>;

void set_user(State& s, std::shared_ptr<User> user) {
    s.user = std::move(user);
    ++s.generation;
    s.cv.notify_all();
}

// ---------------------------------------------------------------------------
// Transcript
// ---------------------------------------------------------------------------

Dialog* top(State& s) { return s.stack.empty() ? nullptr : s.stack.back(); }

void write_raw(State& s, const std::string& line) {
    if (s.capture) {
        s.captured += line;
        s.captured += '\n';
        return;
    }
    std::FILE* f = s.out ? s.out : stdout;
    s.user->before_line(f);
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
    s.user->after_line(f, top(s));
}

std::string pos_line(const Control& c, int v) {
    return "pos " + std::to_string(c.item.id) + " " + std::to_string(v);
}

// A position held back by thinning is written when its bar gets a new
// range, when its dialog ends, or never if a newer one replaces it first.
void flush_pos(State& s, Control* c) {
    if (!c->pos_pending) return;
    c->pos_pending = false;
    c->have_written = true;
    c->written = c->pending;
    write_raw(s, pos_line(*c, c->pending));
}

void flush_positions(State& s) {
    for (Dialog* d : s.stack)
        for (auto& c : d->controls) flush_pos(s, c.get());
}

// A line about dialog d (null: about none). Lines of a dialog that is still in
// WM_INITDIALOG wait for its "dialog" line.
void emit(State& s, Dialog* d, std::string line) {
    if (d && !d->announced) {
        d->pending_lines.push_back(std::move(line));
        return;
    }
    write_raw(s, line);
}

// A bar position: the first after a range, moves of a sixteenth of the range
// or more, and the end of the range are written at once; a smaller move waits
// (see flush_pos).
void note_pos(State& s, Control* c) {
    Dialog* d = c->dialog;
    int v = c->pos;
    if (!d->announced) {
        d->pending_lines.push_back(pos_line(*c, v));
        c->have_written = true;
        c->written = v;
        return;
    }
    if (c->have_written && v == c->written) {
        c->pos_pending = false;
        return;
    }
    long long span = static_cast<long long>(c->hi) - c->lo;
    long long thin = std::max<long long>(1, span / 16);
    long long moved = std::llabs(static_cast<long long>(v) - c->written);
    if (!c->have_written || moved >= thin || v == c->hi) {
        c->pos_pending = false;
        emit(s, d, pos_line(*c, v));
        c->have_written = true;
        c->written = v;
    } else {
        c->pos_pending = true;
        c->pending = v;
    }
}

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

void set_text(State& s, Lock& lk, Control* c, std::u16string text) {
    c->text = std::move(text);
    Dialog* d = c->dialog;
    emit(s, d, "text " + std::to_string(c->item.id) + " " + quote(c->text));
    if (d->announced) s.user->dialog_changed(*d);
    Desk desk{lk, s.cv, s.stack};
    if (!s.user->text_set(desk)) return;
    Dialog* t = top(s);
    if (!t || t->thread == std::this_thread::get_id()) return;
    // Hold this thread until the dialog's thread has delivered the press.
    HWND h = t->hwnd;
    uint64_t before_press = s.delivered;
    uint64_t generation = s.generation;
    s.cv.wait(lk, [&] {
        auto it = s.dialogs.find(h);
        return s.delivered > before_press || s.generation != generation || it == s.dialogs.end() ||
               it->second->ended;
    });
}

int clamp(const Control* c, long long v) {
    long long lo = std::min(c->lo, c->hi), hi = std::max(c->lo, c->hi);
    return static_cast<int>(std::max(lo, std::min(hi, v)));
}

void set_range(State& s, Control* c, int lo, int hi) {
    flush_pos(s, c);
    c->lo = lo;
    c->hi = hi;
    c->pos = clamp(c, c->pos);
    emit(s, c->dialog,
         "range " + std::to_string(c->item.id) + " " + std::to_string(lo) + " " +
             std::to_string(hi));
    c->have_written = false;
    c->pos_pending = false;
    if (c->dialog->announced) s.user->dialog_changed(*c->dialog);
}

void set_pos(State& s, Control* c, long long v) {
    c->pos = clamp(c, v);
    note_pos(s, c);
    if (c->dialog->announced) s.user->dialog_changed(*c->dialog);
}

LRESULT control_message(State& s, Lock& lk, Control* c, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_SETTEXT:
        set_text(s, lk, c, std::u16string(wview(reinterpret_cast<LPCWSTR>(l))));
        return TRUE;
    case WM_GETTEXT:
        if (!l || !w) return 0;
        return static_cast<LRESULT>(copy_bounded(reinterpret_cast<WCHAR*>(l), w, c->text));
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(c->text.size());
    default: break;
    }
    if (c->kind != Control::Progress) return 0;
    int prev = c->pos;
    switch (msg) {
    case PBM_SETRANGE: {
        LRESULT old = MAKELONG(c->lo, c->hi);
        set_range(s, c, LOWORD(l), HIWORD(l));
        return old;
    }
    case PBM_SETRANGE32: {
        LRESULT old = MAKELONG(c->lo, c->hi);
        set_range(s, c, static_cast<int>(w), static_cast<int>(l));
        return old;
    }
    case PBM_SETPOS: set_pos(s, c, static_cast<int>(w)); return prev;
    case PBM_DELTAPOS:
        set_pos(s, c, static_cast<long long>(c->pos) + static_cast<int>(w));
        return prev;
    case PBM_SETSTEP: {
        int old = c->step;
        c->step = static_cast<int>(w);
        return old;
    }
    case PBM_STEPIT: {
        // Past the end the bar starts over from the beginning.
        long long v = static_cast<long long>(c->pos) + c->step;
        if (v > c->hi) v = c->lo + (v - c->hi);
        set_pos(s, c, v);
        return prev;
    }
    case PBM_GETRANGE:
        if (l) {
            int* r = reinterpret_cast<int*>(l);  // PBRANGE: iLow, iHigh
            r[0] = c->lo;
            r[1] = c->hi;
        }
        return w ? c->lo : c->hi;
    case PBM_GETPOS: return c->pos;
    default: return 0;
    }
}

bool window_known(State& s, HWND h) { return s.dialogs.count(h) || s.controls.count(h); }

// A box that another thread raises over a dialog still in WM_INITDIALOG shows
// once the dialog does, so its line follows the dialog's in the transcript
// however the threads run.
void wait_until_shown(State& s, Lock& lk, HWND owner) {
    auto dialog_of = [&](HWND h) -> Dialog* {
        if (auto d = s.dialogs.find(h); d != s.dialogs.end()) return d->second;
        if (auto c = s.controls.find(h); c != s.controls.end()) return c->second->dialog;
        return nullptr;
    };
    Dialog* d = dialog_of(owner);
    if (!d || d->announced || d->thread == std::this_thread::get_id()) return;
    s.cv.wait(lk, [&] {
        Dialog* now = dialog_of(owner);
        return now != d || d->announced;
    });
}

// ---------------------------------------------------------------------------
// Nobody: the front end when there is no script and no person
// ---------------------------------------------------------------------------

class NoUser : public User {
public:
    // The close box, once nothing else runs.
    int next_press(Desk& desk, Dialog& d, bool&) override {
        if (!program_idle(d)) return -1;
        if (!d.cancel_sent) {
            d.cancel_sent = true;
            return IDCANCEL;
        }
        // The dialog stayed open after IDCANCEL and nothing else runs that
        // could end it: the run would never end.
        std::fprintf(stderr, "dialog %d stays open after IDCANCEL and nothing can end it\n", d.id);
        desk.lock.unlock();
        os::end_process(3);
    }
    int answer(Desk&, const BoxQuestion& box) override { return box.default_button(); }
    bool choose_file(Desk&, const std::u16string&, const std::u16string&,
                     std::u16string&) override {
        return false;
    }
};

// The id of a WM_COMMAND for the idle dialog d now, or -1 for none yet.
int idle_step(State& s, Lock& lk, Dialog* d, bool& waited) {
    waited = false;
    if (top(s) != d) return -1;
    std::shared_ptr<User> user = s.user;  // kept while it may release the lock
    Desk desk{lk, s.cv, s.stack};
    return user->next_press(desk, *d, waited);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

[[noreturn]] void start_failed(Lock& lk, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", os::process_info().program.c_str(), what.c_str());
    lk.unlock();
    os::end_process(2);
}

// Every modal call starts here: one opened while a press is being handled
// releases a thread held for that press, which the new window may wait for.
void start_locked(State& s, Lock& lk) {
    ++s.delivered;
    s.cv.notify_all();
    if (s.started) return;
    s.started = true;
    host::ignore_broken_pipe();
    const os::ProcessInfo& info = os::process_info();
    if (!info.transcript.empty() && info.transcript != "-") {
        // Binary: one "\n" a line on every host, as the transcript's readers expect.
        s.out = std::fopen(info.transcript.c_str(), "wb");
        if (!s.out)
            start_failed(
                lk, "cannot write the transcript " + info.transcript + ": " + std::strerror(errno));
        s.own_out = true;
    }
    // One front end for the process.
    std::shared_ptr<User> script;
    if (!info.ui_script.empty()) {
        std::string text;
        if (info.ui_script == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
            std::ifstream f(info.ui_script, std::ios::binary);
            if (!f) start_failed(lk, "cannot read the UI script " + info.ui_script);
            text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        std::vector<ScriptAction> actions;
        try {
            actions =
                parse_script(text, info.ui_script == "-" ? "ui script (stdin)" : info.ui_script);
        } catch (const ScriptError& e) {
            start_failed(lk, e.what());
        }
        script = make_script_user(std::move(actions));
    }
    const std::string& front = info.ui_front_end;
    if (front == "win32") {
#ifdef _WIN32
        set_user(s, make_win32_user(script));
#else
        start_failed(lk, "--ui win32: the desktop's windows are there in the Windows build only");
#endif
    } else if (front == "terminal" || front == "none") {
        if (script) start_failed(lk, "--ui " + front + " takes no UI script");
        set_user(s, front == "terminal" ? make_terminal_user() : make_no_user());
    } else if (script) {
        set_user(s, script);
#ifdef _WIN32
    } else if (desktop_present()) {
        set_user(s, make_win32_user(nullptr));
#endif
    } else if (host::stdin_is_terminal()) {
        set_user(s, make_terminal_user());
    } else {
        set_user(s, make_no_user());
    }
    // A person at the terminal: the transcript's lines would run through the
    // dialogs drawn there, so they go to a file of the module instead.
    if (!s.out && info.transcript.empty() && s.user->shows_on_terminal() &&
        host::is_terminal(stdout)) {
        std::string path;
        s.out = open_terminal_transcript(path);
        s.own_out = s.out != nullptr;
        if (s.out) os::process_info().transcript = path;
    }
}

}  // namespace

void dialog_init(Dialog& d) {
    State& s = st();
    Lock lk(s.m);
    HWND focus = nullptr;
    for (auto& c : d.controls)
        if (c->item.style & WS_TABSTOP) {
            focus = c->hwnd;
            break;
        }
    lk.unlock();
    d.proc(d.hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), d.init_param);
    lk.lock();

    // The dialog's line, then what happened to it during WM_INITDIALOG.
    d.announced = true;
    write_raw(s, "dialog " + std::to_string(d.id) + " " + quote(d.caption));
    for (auto& line : d.pending_lines) write_raw(s, line);
    d.pending_lines.clear();
    s.cv.notify_all();
}

namespace {

// A WM_COMMAND for dialog d, called and left with the lock held.
void command_locked(State& s, Lock& lk, Dialog& d, int id, int code) {
    if (d.ended) return;
    if (code == 0) emit(s, &d, "press " + std::to_string(id));
    Control* c = d.find(id);
    LPARAM from = reinterpret_cast<LPARAM>(c ? c->hwnd : nullptr);
    lk.unlock();
    d.proc(d.hwnd, WM_COMMAND, MAKEWPARAM(id, code), from);
    lk.lock();
    ++s.delivered;
    s.cv.notify_all();
}

}  // namespace

void dialog_command(Dialog& d, int id, int code) {
    State& s = st();
    Lock lk(s.m);
    command_locked(s, lk, d, id, code);
}

bool dialog_serve(Dialog& d) {
    State& s = st();
    Lock lk(s.m);
    while (!d.queue.empty()) {
        auto m = d.queue.front();
        d.queue.pop_front();
        lk.unlock();
        LRESULT r = d.proc(d.hwnd, m->msg, m->w, m->l);
        lk.lock();
        m->result = r;
        m->done = true;
        s.cv.notify_all();
    }
    return d.ended;
}

void with_desk(const std::function<void(Desk&)>& fn) {
    State& s = st();
    Lock lk(s.m);
    Desk desk{lk, s.cv, s.stack};
    fn(desk);
}

bool program_idle(const Dialog& d) { return os::program_threads() <= d.baseline_threads; }

std::shared_ptr<User> make_no_user() { return std::make_shared<NoUser>(); }

void ui_start() {
    State& s = st();
    Lock lk(s.m);
    start_locked(s, lk);
}

void configure(FrontEnd front_end, const std::string& script) {
    std::vector<ScriptAction> actions;
    if (front_end == FrontEnd::Script) actions = parse_script(script, "ui script");
    State& s = st();
    Lock lk(s.m);
    s.started = true;
    switch (front_end) {
    case FrontEnd::Script: set_user(s, make_script_user(std::move(actions))); break;
    case FrontEnd::Terminal: set_user(s, make_terminal_user()); break;
    case FrontEnd::None: set_user(s, make_no_user()); break;
    }
    s.capture = true;
    s.captured.clear();
    s.cv.notify_all();
}

std::string captured_transcript() {
    State& s = st();
    Lock lk(s.m);
    flush_positions(s);
    return s.captured;
}

size_t script_remaining() {
    State& s = st();
    Lock lk(s.m);
    return s.user->script_remaining();
}

void ui_reset() {
    State& s = st();
    Lock lk(s.m);
    if (s.own_out && s.out) std::fclose(s.out);
    s.out = nullptr;
    s.own_out = false;
    s.started = false;
    set_user(s, make_no_user());
    s.capture = false;
    s.captured.clear();
    s.common_controls = false;
    s.cv.notify_all();
}

namespace {
const bool ui_reset_registered = os::register_process_reset(os::ResetStage::ui, ui_reset);
}  // namespace

}  // namespace sim::ui

// ===========================================================================
// The OS calls
// ===========================================================================

using namespace sim::ui;
using sim::copy_bounded;
using sim::wview;

void WINAPI InitCommonControls(void) {
    State& s = st();
    Lock lk(s.m);
    start_locked(s, lk);
    s.common_controls = true;
}

int WINAPI DialogBoxIndirectParamW(HINSTANCE, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                   DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (DWORD e = sim::os::fault_check("DialogBoxIndirectParamW")) {
        SetLastError(e);
        return -1;
    }
    State& s = st();
    Lock lk(s.m);
    start_locked(s, lk);
    if (!lpTemplate || !lpDialogFunc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWndParent && !window_known(s, hWndParent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    int res_id = 0;
    size_t limit = kLooseTemplateLimit;
    if (!resource_containing(lpTemplate, res_id, limit)) res_id = 0, limit = kLooseTemplateLimit;
    DialogTemplate t;
    std::string error;
    if (!parse_dialog_template(lpTemplate, limit, t, error)) {
        std::fprintf(stderr, "DialogBoxIndirectParamW: %s\n", error.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }

    auto d = std::make_unique<Dialog>();
    d->id = res_id;
    d->caption = t.caption;
    d->proc = lpDialogFunc;
    d->owner = hWndParent;
    d->thread = std::this_thread::get_id();
    for (const DialogItem& item : t.items) {
        auto c = std::make_unique<Control>();
        c->item = item;
        c->dialog = d.get();
        c->text = item.text;
        std::u16string cls = item.class_text();
        if (sim::equal_nocase(cls, u"Button")) {
            c->kind = Control::Button;
        } else if (sim::equal_nocase(cls, u"Static")) {
            c->kind = Control::Static;
        } else if (sim::equal_nocase(cls, u"msctls_progress32") && s.common_controls) {
            c->kind = Control::Progress;
        } else if (sim::equal_nocase(cls, u"Edit") || sim::equal_nocase(cls, u"ListBox") ||
                   sim::equal_nocase(cls, u"ComboBox") || sim::equal_nocase(cls, u"ScrollBar")) {
            c->kind = Control::Other;
        } else {
            // The progress bar class exists once InitCommonControls ran.
            std::fprintf(stderr, "DialogBoxIndirectParamW: no window class \"%s\"%s\n",
                         sim::to_utf8(cls).c_str(),
                         sim::equal_nocase(cls, u"msctls_progress32")
                             ? " (InitCommonControls was not called)"
                             : "");
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return -1;
        }
        d->controls.push_back(std::move(c));
    }
    auto new_hwnd = [&] {
        HWND h = reinterpret_cast<HWND>(s.next_hwnd);
        s.next_hwnd += 4;
        return h;
    };
    d->hwnd = new_hwnd();
    s.dialogs[d->hwnd] = d.get();
    for (auto& c : d->controls) {
        c->hwnd = new_hwnd();
        s.controls[c->hwnd] = c.get();
    }
    s.stack.push_back(d.get());
    d->baseline_threads = sim::os::program_threads();

    // Drops the dialog's windows on every way out, a process end included.
    struct Cleanup {
        State& s;
        Dialog* d;
        ~Cleanup() {
            Lock lk(s.m);
            for (auto& c : d->controls) s.controls.erase(c->hwnd);
            s.dialogs.erase(d->hwnd);
            s.stack.erase(std::remove(s.stack.begin(), s.stack.end(), d), s.stack.end());
            for (auto& m : d->queue) m->done = true;
            s.cv.notify_all();
        }
    };

    d->source = lpTemplate;
    d->source_size = limit;
    d->init_param = dwInitParam;
    std::shared_ptr<User> user = s.user;  // kept while it may release the lock

    lk.unlock();
    Cleanup cleanup{s, d.get()};
    if (user->runs_dialogs()) {
        lk.lock();
        Desk desk{lk, s.cv, s.stack};
        user->run_dialog(desk, *d);
    } else {
        dialog_init(*d);
        lk.lock();
        while (!d->ended) {
            if (!d->queue.empty()) {
                lk.unlock();
                dialog_serve(*d);
                lk.lock();
                continue;
            }
            bool waited = false;
            int press = idle_step(s, lk, d.get(), waited);
            if (press >= 0 && !d->ended) {
                command_locked(s, lk, *d, press, 0);
                continue;
            }
            if (!waited && !d->ended && d->queue.empty())
                s.cv.wait_for(lk, std::chrono::milliseconds(5));
        }
    }
    int result = d->result;
    for (auto& c : d->controls) flush_pos(s, c.get());
    // The live view leaves the screen as it was last drawn, before the end's
    // line: after that line it would be drawn once more.
    s.user->dialog_closed(*d);
    if (d->announced)
        emit(s, d.get(), "end " + std::to_string(d->id) + " " + std::to_string(result));
    lk.unlock();
    return result;
}

BOOL WINAPI EndDialog(HWND hDlg, int nResult) {
    State& s = st();
    Lock lk(s.m);
    auto it = s.dialogs.find(hDlg);
    if (it == s.dialogs.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    it->second->ended = true;
    it->second->result = nResult;
    s.user->dialog_woken(*it->second);
    s.cv.notify_all();
    return TRUE;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    State& s = st();
    Lock lk(s.m);
    if (auto c = s.controls.find(hWnd); c != s.controls.end()) {
        set_text(s, lk, c->second, std::u16string(wview(lpString)));
        return TRUE;
    }
    auto it = s.dialogs.find(hWnd);
    if (it == s.dialogs.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Dialog* d = it->second;
    d->caption = std::u16string(wview(lpString));
    // A caption set in WM_INITDIALOG shows in the dialog's own line.
    if (d->announced) {
        emit(s, d, "caption " + std::to_string(d->id) + " " + quote(d->caption));
        s.user->dialog_changed(*d);
    }
    return TRUE;
}

// The control `id` of dialog `dlg`; null with the OS's error when the
// dialog or the control is not there. Called with the state's lock held.
static Control* dialog_item(State& s, HWND dlg, int id) {
    auto it = s.dialogs.find(dlg);
    if (it == s.dialogs.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    Control* c = it->second->find(id);
    if (!c) SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return c;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    State& s = st();
    Lock lk(s.m);
    Control* c = dialog_item(s, hDlg, nIDDlgItem);
    if (!c) return nullptr;
    return c->hwnd;
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    State& s = st();
    Lock lk(s.m);
    Control* c = dialog_item(s, hDlg, nIDDlgItem);
    if (!c) return FALSE;
    set_text(s, lk, c, std::u16string(wview(lpString)));
    return TRUE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int nMaxCount) {
    State& s = st();
    Lock lk(s.m);
    if (lpString && nMaxCount > 0) lpString[0] = 0;
    Control* c = dialog_item(s, hDlg, nIDDlgItem);
    if (!c) return 0;
    if (!lpString || nMaxCount <= 0) return 0;
    return static_cast<UINT>(copy_bounded(lpString, static_cast<size_t>(nMaxCount), c->text));
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    State& s = st();
    Lock lk(s.m);
    if (auto c = s.controls.find(hWnd); c != s.controls.end())
        return control_message(s, lk, c->second, Msg, wParam, lParam);
    auto it = s.dialogs.find(hWnd);
    if (it == s.dialogs.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    Dialog* d = it->second;
    switch (Msg) {
    case WM_SETTEXT: lk.unlock(); return SetWindowTextW(hWnd, reinterpret_cast<LPCWSTR>(lParam));
    case WM_GETTEXT:
        if (!lParam || !wParam) return 0;
        return static_cast<LRESULT>(
            copy_bounded(reinterpret_cast<WCHAR*>(lParam), wParam, d->caption));
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(d->caption.size());
    default: break;
    }
    // Anything else goes to the dialog procedure, on the dialog's thread.
    if (d->thread == std::this_thread::get_id()) {
        DLGPROC proc = d->proc;
        lk.unlock();
        return proc(hWnd, Msg, wParam, lParam);
    }
    auto m = std::make_shared<SentMessage>();
    m->msg = Msg;
    m->w = wParam;
    m->l = lParam;
    d->queue.push_back(m);
    s.user->dialog_woken(*d);
    s.cv.notify_all();
    s.cv.wait(lk, [&] { return m->done; });
    return m->result;
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    if (DWORD e = sim::os::fault_check("MessageBoxW", lpText)) {
        SetLastError(e);
        return 0;
    }
    static const int kButtons[6][3] = {
        {IDOK},        {IDOK, IDCANCEL},   {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
        {IDYES, IDNO}, {IDRETRY, IDCANCEL}};
    static const int kCounts[6] = {1, 2, 3, 3, 2, 2};
    UINT set = uType & 0xF;
    if (set > 5) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int* buttons = kButtons[set];
    int count = kCounts[set];
    std::u16string text(wview(lpText));
    std::u16string caption = lpCaption ? std::u16string(lpCaption) : u"Error";

    State& s = st();
    Lock lk(s.m);
    start_locked(s, lk);
    if (hWnd && !window_known(s, hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    wait_until_shown(s, lk, hWnd);
    BoxQuestion question;
    question.owner = hWnd;
    question.type = uType;
    question.caption = caption;
    question.text = text;
    question.buttons = buttons;
    question.count = count;
    int def = static_cast<int>((uType >> 8) & 0xF);  // MB_DEFBUTTON1..4
    question.default_index = def < count ? def : 0;
    std::shared_ptr<User> user = s.user;  // kept while it may release the lock
    Desk desk{lk, s.cv, s.stack};
    int answer = user->answer(desk, question);
    if (answer == User::kStopRun) {
        flush_positions(s);
        lk.unlock();
        sim::os::end_process(3);
    }
    char type[16];
    std::snprintf(type, sizeof type, "0x%x", uType);
    // A question may be the run's last event (a restart follows): positions
    // held back go out first.
    flush_positions(s);
    emit(s, nullptr,
         "box " + quote(caption) + " " + quote(text) + " " + type + " -> " + answer_name(answer));
    return answer;
}

BOOL WINAPI GetOpenFileNameW(LPOPENFILENAMEW lpofn) {
    if (DWORD e = sim::os::fault_check("GetOpenFileNameW")) {
        SetLastError(e);
        return FALSE;
    }
    // The module's structure is 76 bytes; the host's has 64-bit pointers.
    if (!lpofn || (lpofn->lStructSize != sizeof(OPENFILENAMEW) && lpofn->lStructSize != 76) ||
        !lpofn->lpstrFile || lpofn->nMaxFile == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string dir(wview(lpofn->lpstrInitialDir));
    std::u16string filter;
    if (lpofn->lpstrFilter) {
        // Pairs of null-terminated texts, ended by an empty one.
        const WCHAR* f = lpofn->lpstrFilter;
        size_t i = 0;
        while (i < kFilterLimit && !(f[i] == 0 && (i == 0 || f[i - 1] == 0))) ++i;
        filter.assign(f, i);
    }

    State& s = st();
    Lock lk(s.m);
    start_locked(s, lk);
    if (lpofn->hwndOwner && !window_known(s, lpofn->hwndOwner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::u16string path;
    std::shared_ptr<User> user = s.user;  // kept while it may release the lock
    Desk desk{lk, s.cv, s.stack};
    bool chosen = user->choose_file(desk, dir, filter, path);
    std::string line = "open-file " + quote(dir) + " -> ";
    flush_positions(s);
    if (!chosen) {
        emit(s, nullptr, line + "cancel");
        return FALSE;
    }
    // A name without a folder is in the initial folder.
    if (path.empty() || path[0] != u'\\') {
        std::u16string base = dir.empty() ? u"\\" : dir;
        if (base.back() != u'\\') base += u'\\';
        path = base + path;
    }
    sim::os::ResolvedPath r = sim::os::resolve_path(path);
    // Names the OS refuses, or that leave the file system, are never taken;
    // a missing folder only with OFN_PATHMUSTEXIST.
    bool refused = r.error != 0 && r.error != ERROR_PATH_NOT_FOUND;
    if ((lpofn->Flags & OFN_PATHMUSTEXIST) && !r.parent_exists) refused = true;
    if ((lpofn->Flags & OFN_FILEMUSTEXIST) && (!r.exists || std::filesystem::is_directory(r.host)))
        refused = true;
    if (refused) {
        // The dialog would not take the name; the caller sees a cancel.
        emit(s, nullptr, line + "refused " + quote(path));
        return FALSE;
    }
    if (path.size() + 1 > lpofn->nMaxFile) {
        // FNERR_BUFFERTOOSMALL: the first character holds the size needed.
        lpofn->lpstrFile[0] = static_cast<WCHAR>(std::min<size_t>(path.size() + 1, 0xFFFF));
        emit(s, nullptr, line + "too-long " + quote(path));
        return FALSE;
    }
    copy_bounded(lpofn->lpstrFile, lpofn->nMaxFile, path);
    size_t slash = path.rfind(u'\\');
    size_t name_at = slash == std::u16string::npos ? 0 : slash + 1;
    size_t dot = path.rfind(u'.');
    lpofn->nFileOffset = static_cast<WORD>(name_at);
    lpofn->nFileExtension =
        static_cast<WORD>(dot != std::u16string::npos && dot >= name_at ? dot + 1 : path.size());
    if (lpofn->lpstrFileTitle && lpofn->nMaxFileTitle)
        copy_bounded(lpofn->lpstrFileTitle, lpofn->nMaxFileTitle, path.substr(name_at));
    emit(s, nullptr, line + quote(path));
    return TRUE;
}
