// The desktop's own windows for the win32 front end (win32_native.cpp): the
// real dialog manager of user32, its message boxes and the file-open dialog
// of comdlg32. This header holds neither the module's nor the host's
// declarations, so that the front end (win32_user.cpp, on the module's side)
// and the host's windows (win32_native.cpp) never meet in one source: a
// window of the host is a void*, texts are UTF-16.
#pragma once

#include <cstddef>
#include <string>

namespace sim::ui::native {

// A user can see windows: the process has a visible window station and a
// display behind it.
bool desktop_present();

// What a real dialog's messages become, each called on the dialog's thread.
class DialogEvents {
public:
    virtual ~DialogEvents() = default;
    virtual void init(void* dlg) = 0;            // WM_INITDIALOG: its controls exist
    virtual void command(int id, int code) = 0;  // WM_COMMAND from a control or a key
    virtual void woken() = 0;                    // wake() was called
    virtual void tick() = 0;                     // every few milliseconds while it is open
};

// Runs a modal dialog from the standard template at `tmpl` (at most `size`
// bytes), owned by `owner` (may be null), until it ends. False with the
// reason in `error` when the dialog manager would not create it.
bool run_dialog(const void* tmpl, size_t size, void* owner, DialogEvents& events,
                std::string& error);
void end_dialog(void* dlg, int result);  // on the dialog's thread
void wake(void* dlg);                    // from any thread

void* item(void* dlg, int id);
void set_text(void* wnd, const std::u16string& text);
std::u16string text(void* wnd);
void set_bar(void* bar, int lo, int hi, int pos);
// Draws what changed in the window and its controls now.
void paint(void* wnd);
// A press of control `id` as a person's click would give it: BM_CLICK on
// its button, or a WM_COMMAND for an id the dialog has no button for (the
// close box and Escape give IDCANCEL so).
void click(void* dlg, int id);
// "X Y W H": where a window is on the screen, in pixels.
std::string screen_rect(void* wnd);

// A message box of type `type` over `owner`; `scripted` nonzero: the box's
// button with that id is clicked once it shows. Returns the button pressed.
int message_box(void* owner, const std::u16string& text, const std::u16string& caption,
                unsigned type, int scripted);

// The file-open dialog in the host folder `folder`, with the program's
// filter (pairs of texts, each ended by a null). `scripted`: the host path
// typed into it and confirmed (an empty one: the dialog is cancelled), null
// for a person's choice. True with the host path chosen.
bool open_file(void* owner, const std::u16string& folder, const std::u16string& filter,
               const std::u16string* scripted, std::u16string& chosen);

// Screenshots and scripted runs (TESSARO_WIN32_HOLD=FILE): before each
// scripted action the front end writes `what` (the caption of the window it
// acts on) into FILE and holds the action while FILE is there, so that a
// screenshot tool can take the window as it stands and then remove FILE.
// True while the action is to be held.
bool holding(const std::u16string& what);
// TESSARO_WIN32_LAYOUT=FILE: a line about a window for tools that click on
// the drawn controls.
void note_layout(const std::string& line);

}  // namespace sim::ui::native
