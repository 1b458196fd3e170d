// The host's own windows for the win32 front end: modal dialogs made by the
// real DialogBoxIndirectParamW from the program's templates, message boxes,
// the file-open dialog, and the clicks a script gives them.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// after windows.h, whose types they use
#include <commctrl.h>
#include <commdlg.h>
#include <dlgs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "win32_native.h"

namespace sim::ui::native {

namespace {

constexpr UINT kWake = WM_APP + 0x51;  // wake(): something came for the dialog
constexpr UINT_PTR kTickTimer = 0x7E51;
constexpr UINT kTickMs = 10;
constexpr UINT_PTR kScriptTimer = 0x7E52;

HWND hw(void* p) { return static_cast<HWND>(p); }
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

void common_controls() {
    static std::once_flag once;
    std::call_once(once, [] {
        INITCOMMONCONTROLSEX icc;
        icc.dwSize = sizeof icc;
        icc.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
        ::InitCommonControlsEx(&icc);
    });
}

INT_PTR CALLBACK dialog_proc(HWND dlg, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        auto* events = reinterpret_cast<DialogEvents*>(l);
        ::SetWindowLongPtrW(dlg, DWLP_USER, reinterpret_cast<LONG_PTR>(events));
        ::SetTimer(dlg, kTickTimer, kTickMs, nullptr);
        events->init(dlg);
        return TRUE;
    }
    auto* events = reinterpret_cast<DialogEvents*>(::GetWindowLongPtrW(dlg, DWLP_USER));
    if (!events) return FALSE;
    switch (msg) {
    case WM_COMMAND: events->command(LOWORD(w), HIWORD(w)); return TRUE;
    case kWake: events->woken(); return TRUE;
    case WM_TIMER:
        if (w != kTickTimer) return FALSE;
        events->tick();
        return TRUE;
    case WM_DESTROY: ::KillTimer(dlg, kTickTimer); return FALSE;
    default: return FALSE;
    }
}

}  // namespace

bool desktop_present() {
    HWINSTA station = ::GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD got = 0;
    if (!station || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &got))
        return false;
    if (!(flags.dwFlags & WSF_VISIBLE)) return false;
    // Under Wine a station is there without a display; a screen of no size
    // (or none at all) has nobody in front of it.
    HDC screen = ::GetDC(nullptr);
    if (!screen) return false;
    int width = ::GetDeviceCaps(screen, HORZRES);
    ::ReleaseDC(nullptr, screen);
    if (width <= 0 || ::GetSystemMetrics(SM_CXSCREEN) <= 0) return false;
    // Wine without a display driver has a screen but makes no windows.
    HWND probe = ::CreateWindowExW(0, L"Static", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    if (!probe) return false;
    ::DestroyWindow(probe);
    return true;
}

bool run_dialog(const void* tmpl, size_t size, void* owner, DialogEvents& events,
                std::string& error) {
    common_controls();
    // The dialog manager reads the template from a DWORD-aligned copy.
    std::vector<DWORD> copy((size + 3) / 4);
    std::memcpy(copy.data(), tmpl, size);
    ::SetLastError(0);
    INT_PTR r = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr),
                                          reinterpret_cast<LPCDLGTEMPLATEW>(copy.data()), hw(owner),
                                          dialog_proc, reinterpret_cast<LPARAM>(&events));
    if (r == -1) {
        error = "DialogBoxIndirectParamW failed (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    return true;
}

void end_dialog(void* dlg, int result) { ::EndDialog(hw(dlg), result); }

void wake(void* dlg) { ::PostMessageW(hw(dlg), kWake, 0, 0); }

void* item(void* dlg, int id) { return ::GetDlgItem(hw(dlg), id); }

void set_text(void* wnd, const std::u16string& text) { ::SetWindowTextW(hw(wnd), wide(text)); }

std::u16string text(void* wnd) {
    int n = ::GetWindowTextLengthW(hw(wnd));
    std::u16string s(static_cast<size_t>(n > 0 ? n : 0) + 1, u'\0');
    int got = ::GetWindowTextW(hw(wnd), reinterpret_cast<wchar_t*>(&s[0]), n + 1);
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return s;
}

void set_bar(void* bar, int lo, int hi, int pos) {
    ::SendMessageW(hw(bar), PBM_SETRANGE32, static_cast<WPARAM>(lo), static_cast<LPARAM>(hi));
    ::SendMessageW(hw(bar), PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void paint(void* wnd) {
    ::RedrawWindow(hw(wnd), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void click(void* dlg, int id) {
    HWND button = ::GetDlgItem(hw(dlg), id);
    wchar_t cls[16] = {};
    if (button) ::GetClassNameW(button, cls, 16);
    if (button && ::_wcsicmp(cls, L"Button") == 0 && ::IsWindowEnabled(button))
        ::SendMessageW(button, BM_CLICK, 0, 0);
    else
        ::SendMessageW(hw(dlg), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                       reinterpret_cast<LPARAM>(button));
}

std::string screen_rect(void* wnd) {
    RECT r{};
    ::GetWindowRect(hw(wnd), &r);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld %ld %ld %ld", r.left, r.top, r.right - r.left,
                  r.bottom - r.top);
    return buf;
}

// ---------------------------------------------------------------------------
// Holds for screenshots, and the layout for clicking tools
// ---------------------------------------------------------------------------

namespace {

std::mutex hold_lock;
bool hold_posted = false;

}  // namespace

bool holding(const std::u16string& what) {
    const char* file = std::getenv("TESSARO_WIN32_HOLD");
    if (!file || !*file) return false;
    std::lock_guard<std::mutex> guard(hold_lock);
    if (!hold_posted) {
        // Written aside and renamed, so that a reader never sees half of it.
        std::string part = std::string(file) + ".part";
        std::FILE* f = std::fopen(part.c_str(), "wb");
        if (!f) return false;
        int n = ::WideCharToMultiByte(CP_UTF8, 0, wide(what), static_cast<int>(what.size()),
                                      nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<size_t>(n), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide(what), static_cast<int>(what.size()), &utf8[0], n,
                              nullptr, nullptr);
        std::fputs(utf8.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
        ::MoveFileExA(part.c_str(), file, MOVEFILE_REPLACE_EXISTING);
        hold_posted = true;
        return true;
    }
    if (::GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES) return true;
    hold_posted = false;
    return false;
}

void note_layout(const std::string& line) {
    const char* file = std::getenv("TESSARO_WIN32_LAYOUT");
    if (!file || !*file) return;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (std::FILE* f = std::fopen(file, "ab")) {
        std::fputs(line.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// ---------------------------------------------------------------------------
// Scripted answers: a hook on the calling thread finds the box or the file
// dialog once it is activated, and a timer on it gives the answer once no
// hold stands in the way.
// ---------------------------------------------------------------------------

namespace {

struct Scripted {
    bool armed = false;
    HWND window = nullptr;
    int button = 0;          // a box: the button to click
    bool file = false;       // the file dialog
    std::u16string path;     // its name to type; empty: cancel it
    std::u16string caption;  // for the hold
    HHOOK hook = nullptr;
};
// The calling thread's scripted window, on its stack. A pointer: a thread
// object with a destructor would be torn down at the thread's end, which
// the process's end may cut short (a worker ends as the program returns).
thread_local Scripted* scripted_now = nullptr;

void CALLBACK scripted_timer(HWND wnd, UINT, UINT_PTR id, DWORD) {
    if (!scripted_now || wnd != scripted_now->window) return;
    Scripted& sc = *scripted_now;
    if (holding(sc.caption)) return;
    ::KillTimer(wnd, id);
    if (sc.file) {
        if (sc.path.empty()) {
            ::PostMessageW(wnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return;
        }
        // The name box of the file dialog: a combo box in the Explorer-style
        // dialog, an edit control in the old one.
        if (::GetDlgItem(wnd, cmb13))
            ::SetDlgItemTextW(wnd, cmb13, wide(sc.path));
        else
            ::SetDlgItemTextW(wnd, edt1, wide(sc.path));
        ::PostMessageW(wnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return;
    }
    HWND button = ::GetDlgItem(wnd, sc.button);
    if (button)
        ::PostMessageW(button, BM_CLICK, 0, 0);
    else
        ::PostMessageW(wnd, WM_COMMAND, MAKEWPARAM(sc.button, BN_CLICKED), 0);
}

LRESULT CALLBACK scripted_hook(int code, WPARAM w, LPARAM l) {
    if (!scripted_now) return ::CallNextHookEx(nullptr, code, w, l);
    Scripted& sc = *scripted_now;
    if (code == HCBT_ACTIVATE && !sc.armed) {
        HWND wnd = reinterpret_cast<HWND>(w);
        wchar_t cls[16] = {};
        ::GetClassNameW(wnd, cls, 16);
        if (std::wcscmp(cls, L"#32770") == 0 && !(::GetWindowLongW(wnd, GWL_STYLE) & WS_CHILD)) {
            sc.armed = true;
            sc.window = wnd;
            ::SetTimer(wnd, kScriptTimer, kTickMs, scripted_timer);
        }
    }
    return ::CallNextHookEx(sc.hook, code, w, l);
}

// Arms the hook for the window the calling thread is about to open.
struct ScriptedScope {
    explicit ScriptedScope(bool on) : on(on) {
        if (!on) return;
        scripted_now = &now;
        now.hook = ::SetWindowsHookExW(WH_CBT, scripted_hook, nullptr, ::GetCurrentThreadId());
    }
    ~ScriptedScope() {
        if (!on) return;
        if (now.hook) ::UnhookWindowsHookEx(now.hook);
        scripted_now = nullptr;
    }
    bool on;
    Scripted now;
};

}  // namespace

int message_box(void* owner, const std::u16string& text, const std::u16string& caption,
                unsigned type, int scripted) {
    common_controls();
    ScriptedScope scope(scripted != 0);
    scope.now.button = scripted;
    scope.now.caption = caption;
    return ::MessageBoxW(hw(owner), wide(text), wide(caption), type);
}

bool open_file(void* owner, const std::u16string& folder, const std::u16string& filter,
               const std::u16string* scripted, std::u16string& chosen) {
    common_controls();
    std::u16string filters = filter;
    filters.push_back(u'\0');
    filters.push_back(u'\0');
    std::vector<wchar_t> buf(32768, L'\0');
    OPENFILENAMEW ofn;
    std::memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hw(owner);
    ofn.lpstrFilter = filter.empty() ? nullptr : wide(filters);
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buf.data();
    ofn.nMaxFile = static_cast<DWORD>(buf.size());
    ofn.lpstrInitialDir = wide(folder);
    ofn.Flags =
        OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    ScriptedScope scope(scripted != nullptr);
    scope.now.file = true;
    if (scripted) scope.now.path = *scripted;
    scope.now.caption = u"Open";
    if (!::GetOpenFileNameW(&ofn)) return false;
    chosen.assign(reinterpret_cast<const char16_t*>(buf.data()));
    return true;
}

}  // namespace sim::ui::native
