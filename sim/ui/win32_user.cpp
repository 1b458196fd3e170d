// The win32 front end: the program's dialogs in the desktop's own windows.
//
// Each dialog is made by the host's DialogBoxIndirectParamW from the same
// template and runs in the host's modal loop on the dialog's thread. The
// dialog manager's model stays what the program talks to: its handles,
// texts and bars, the transcript. The real dialog's procedure passes the
// program what a person does (WM_COMMAND from a click or a key) with the
// model's handles, and shows what the program set: every change of the
// model wakes the real dialog, which copies the model into its controls on
// its own thread (a worker never waits for the window's thread).
//
// With a script, its presses are clicks on the real buttons, its answers
// clicks on the real boxes' buttons, its files typed into the real file
// dialog; without one, a person answers.
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "core/module.h"
#include "core/wstr.h"
#include "os/paths.h"
#include "transcript.h"
#include "ui_internal.h"
#include "win32_native.h"

namespace sim::ui {

namespace {

namespace fs = std::filesystem;

// The host window shown for a dialog or control handle of the model.
void* native_of(const Desk& desk, HWND h) {
    if (!h) return nullptr;
    for (Dialog* d : desk.stack) {
        if (d->hwnd == h) return d->native;
        for (auto& c : d->controls)
            if (c->hwnd == h) return c->native;
    }
    return nullptr;
}

// What a dialog shows, copied out of the model.
struct Shown {
    std::u16string caption;
    struct Item {
        void* wnd;
        Control::Kind kind;
        std::u16string text;
        int lo, hi, pos;
    };
    std::vector<Item> items;
};

std::u16string lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// The module path of a host file inside the module's file system, or ""
// for one outside it.
std::u16string module_path_of(const std::u16string& host) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(module().fs_root(), ec);
    fs::path file = fs::weakly_canonical(fs::path(host), ec);
    std::u16string r = lower(root.u16string()), f = lower(file.u16string());
    for (auto* s : {&r, &f})
        for (char16_t& c : *s)
            if (c == u'/') c = u'\\';
    while (!r.empty() && r.back() == u'\\') r.pop_back();
    if (f.size() <= r.size() + 1 || f.compare(0, r.size(), r) != 0 || f[r.size()] != u'\\')
        return {};
    // The file's own spelling, from the root on.
    std::u16string spelled = file.u16string();
    for (char16_t& c : spelled)
        if (c == u'/') c = u'\\';
    return spelled.substr(spelled.size() - (f.size() - r.size()));
}

class Win32User;

// One dialog in the host's modal loop.
class LiveDialog : public native::DialogEvents {
public:
    LiveDialog(Win32User& user, Dialog& d) : user_(user), d_(d) {}

    void init(void* dlg) override;
    void command(int id, int code) override;
    void woken() override { step(false); }
    void tick() override { step(true); }

private:
    void sync();
    void step(bool may_press);
    bool end_if_ended();

    Win32User& user_;
    Dialog& d_;
    void* dlg_ = nullptr;
    bool busy_ = false;      // the program's procedure runs (a box over it pumps our messages)
    int pending_ = -1;       // a script's press, held for a screenshot
    Shown applied_;          // what the real controls show
    int unshown_ticks_ = 0;  // ticks a press waited for the real texts
    static constexpr int kUnshownTicks = 200;
    bool ending_ = false;
};

class Win32User : public User {
public:
    explicit Win32User(std::shared_ptr<User> script) : script_(std::move(script)) {}

    // The modal loop is the host's (run_dialog): never asked.
    int next_press(Desk&, Dialog&, bool&) override { return -1; }

    int answer(Desk& desk, const BoxQuestion& box) override {
        int scripted = 0;
        if (script_) {
            scripted = script_->answer(desk, box);
            if (scripted == kStopRun) return kStopRun;
        }
        void* owner = native_of(desk, box.owner);
        desk.lock.unlock();
        int got = native::message_box(owner, box.text, box.caption, box.type, scripted);
        desk.lock.lock();
        if (got <= 0) {
            std::fprintf(stderr, "win32: the message box %s could not be shown; it takes %s\n",
                         quote(box.text).c_str(), answer_name(box.default_button()));
            return scripted ? scripted : box.default_button();
        }
        return got;
    }

    bool choose_file(Desk& desk, const std::u16string& dir, const std::u16string& filter,
                     std::u16string& path) override {
        os::ResolvedPath start = os::resolve_path(dir.empty() ? u"\\" : dir);
        std::u16string folder = start.error == 0 && start.exists ? start.host.u16string()
                                                                 : module().fs_root().u16string();
        for (char16_t& c : folder)
            if (c == u'/') c = u'\\';
        // Over the top dialog that shows (one in WM_INITDIALOG does not yet).
        void* owner = nullptr;
        for (Dialog* d : desk.stack)
            if (d->announced && d->native) owner = d->native;
        if (script_) {
            bool chosen = script_->choose_file(desk, dir, filter, path);
            // The script's name, typed as the host path it stands for when
            // there is such a file; otherwise the dialog is cancelled and the
            // dialog manager refuses the name as it would from any front end.
            std::u16string typed;
            if (chosen) {
                std::u16string full = path;
                if (full.empty() || full[0] != u'\\') {
                    std::u16string base = dir.empty() ? u"\\" : dir;
                    if (base.back() != u'\\') base += u'\\';
                    full = base + full;
                }
                os::ResolvedPath r = os::resolve_path(full);
                std::error_code ec;
                if (r.error == 0 && r.exists && fs::is_regular_file(r.host, ec)) {
                    typed = r.host.u16string();
                    for (char16_t& c : typed)
                        if (c == u'/') c = u'\\';
                }
            }
            desk.lock.unlock();
            std::u16string got;
            native::open_file(owner, folder, filter, &typed, got);
            desk.lock.lock();
            return chosen;
        }
        for (;;) {
            desk.lock.unlock();
            std::u16string got;
            bool chosen = native::open_file(owner, folder, filter, nullptr, got);
            std::u16string on_module = chosen ? module_path_of(got) : std::u16string();
            if (chosen && on_module.empty())
                native::message_box(owner,
                                    got +
                                        u"\nis not on the module. Choose a file in its file "
                                        u"system folder:\n" +
                                        folder,
                                    u"Open", 0x30 /* MB_ICONWARNING */, 0);
            desk.lock.lock();
            if (!chosen) return false;
            if (!on_module.empty()) {
                path = on_module;
                return true;
            }
        }
    }

    bool text_set(Desk& desk) override { return script_ && script_->text_set(desk); }
    void dialog_changed(const Dialog& d) override { dialog_woken(d); }
    void dialog_woken(const Dialog& d) override {
        if (d.native) native::wake(d.native);
    }
    size_t script_remaining() const override { return script_ ? script_->script_remaining() : 0; }

    bool runs_dialogs() const override { return true; }
    void run_dialog(Desk& desk, Dialog& d) override {
        void* owner = native_of(desk, d.owner);
        LiveDialog live(*this, d);
        desk.lock.unlock();
        std::string error;
        bool ran = native::run_dialog(d.source, d.source_size, owner, live, error);
        desk.lock.lock();
        if (!ran) {
            std::fprintf(stderr, "win32: dialog %d: %s\n", d.id, error.c_str());
            d.ended = true;
            d.result = -1;
        }
        d.native = nullptr;
        for (auto& c : d.controls) c->native = nullptr;
    }

    // The script's next press for dialog d, -1 for none yet. Lock held.
    int script_press(Desk& desk, Dialog& d) {
        if (!script_) return -1;
        bool waited = false;
        return script_->next_press(desk, d, waited);
    }

private:
    std::shared_ptr<User> script_;  // null: a person answers
};

void LiveDialog::init(void* dlg) {
    dlg_ = dlg;
    with_desk([&](Desk&) {
        d_.native = dlg;
        for (auto& c : d_.controls) c->native = native::item(dlg, c->item.id);
    });
    busy_ = true;
    dialog_init(d_);
    busy_ = false;
    sync();
    native::note_layout("dialog " + std::to_string(d_.id) + " " + native::screen_rect(dlg));
    for (auto& c : d_.controls)
        if (c->native)
            native::note_layout("control " + std::to_string(d_.id) + " " +
                                std::to_string(c->item.id) + " " + native::screen_rect(c->native));
    end_if_ended();
}

void LiveDialog::command(int id, int code) {
    if (ending_) return;
    busy_ = true;
    dialog_command(d_, id, code);
    busy_ = false;
    sync();
    end_if_ended();
}

void LiveDialog::step(bool may_press) {
    if (ending_ || busy_) {
        if (!ending_) sync();
        return;
    }
    sync();
    busy_ = true;
    bool ended = dialog_serve(d_);
    busy_ = false;
    if (ended) {
        end_if_ended();
        return;
    }
    if (!may_press) return;
    if (pending_ < 0)
        with_desk([&](Desk& desk) {
            if (!d_.ended && desk.top() == &d_) pending_ = user_.script_press(desk, d_);
        });
    if (pending_ < 0) return;
    // The click waits until the real controls show the texts the model holds
    // (a script's wait was met by one of them), read back from the windows;
    // a screenshot taken during the hold shows them drawn.
    sync();
    native::paint(dlg_);
    for (const Shown::Item& it : applied_.items)
        if (it.kind != Control::Progress && native::text(it.wnd) != it.text) {
            // A window that never takes its text must not stop the run.
            if (++unshown_ticks_ < kUnshownTicks) return;
            if (unshown_ticks_ == kUnshownTicks)
                std::fprintf(stderr,
                             "win32: dialog %d: a control does not show %s; clicked anyway\n",
                             d_.id, quote(it.text).c_str());
            break;
        }
    if (native::holding(applied_.caption)) return;
    unshown_ticks_ = 0;
    int id = pending_;
    pending_ = -1;
    native::click(dlg_, id);
    end_if_ended();
}

void LiveDialog::sync() {
    Shown now;
    with_desk([&](Desk&) {
        now.caption = d_.caption;
        for (auto& c : d_.controls)
            if (c->native) now.items.push_back({c->native, c->kind, c->text, c->lo, c->hi, c->pos});
    });
    bool first = applied_.items.empty();
    if (first || now.caption != applied_.caption) native::set_text(dlg_, now.caption);
    for (size_t i = 0; i < now.items.size(); ++i) {
        const Shown::Item& n = now.items[i];
        const Shown::Item* a = first || i >= applied_.items.size() ? nullptr : &applied_.items[i];
        if (n.kind == Control::Progress) {
            if (!a || a->lo != n.lo || a->hi != n.hi || a->pos != n.pos)
                native::set_bar(n.wnd, n.lo, n.hi, n.pos);
        } else if (!a || a->text != n.text) {
            native::set_text(n.wnd, n.text);
        }
    }
    applied_ = std::move(now);
}

bool LiveDialog::end_if_ended() {
    bool ended = false;
    int result = 0;
    with_desk([&](Desk&) {
        ended = d_.ended;
        result = d_.result;
    });
    if (ended && !ending_) {
        ending_ = true;
        native::end_dialog(dlg_, result);
    }
    return ended;
}

}  // namespace

std::shared_ptr<User> make_win32_user(std::shared_ptr<User> script) {
    return std::make_shared<Win32User>(std::move(script));
}

bool desktop_present() { return native::desktop_present(); }

}  // namespace sim::ui
