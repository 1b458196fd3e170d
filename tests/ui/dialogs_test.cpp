// The dialog manager driven by its front ends, with tiny dialog procedures
// over Flashwright's compiled templates: script semantics, the none front
// end, the transcript, calls from another thread, message boxes and the
// file-open dialog.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce.h"
#include "core/faults.h"
#include "core/runtime.h"
#include "support/module_fixture.h"
#include "ui/script.h"
#include "ui/ui.h"

namespace {

using sim::ui::FrontEnd;

LPCDLGTEMPLATEW dialog_template(int id) {
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_DIALOG);
    return static_cast<LPCDLGTEMPLATEW>(LockResource(LoadResource(nullptr, r)));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A thread of the program, started as a program starts one (CreateThread):
// a dialog does not wait for input while one runs that did not run when it
// opened.
class ProgramThread {
public:
    ~ProgramThread() { join(); }
    void start(LPTHREAD_START_ROUTINE routine, LPVOID param) {
        handle_ = CreateThread(nullptr, 0, routine, param, 0, nullptr);
        ASSERT_NE(handle_, nullptr);
    }
    bool joinable() const { return handle_ != nullptr; }
    void join() {
        if (!handle_) return;
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// A host thread that is not the program's, such as the simulator, a
// sanitizer or a test may run: it runs until stopped. A dialog manager that
// wrongly waited for it would wait for ever; after 30 s it stops by itself,
// so that such a fault fails the case instead of hanging it.
class HostThread {
public:
    ~HostThread() { stop(); }
    void start() {
        stop_ = false;
        running_ = true;
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lk(m_);
            changed_.wait_for(lk, std::chrono::seconds(30), [this] { return stop_; });
            running_ = false;
        });
    }
    // Stops it and waits until it is gone.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(m_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool running() const { return running_; }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// What the tiny dialog procedures saw; reset for every case.
struct Seen {
    std::vector<int> commands;
    std::thread::id init_thread, command_thread, user_thread;
    std::atomic<int> abort_at{-1};
    std::atomic<bool> abort{false};
    std::vector<int> box_results;
    ProgramThread worker;
    HostThread host;
    std::atomic<bool> host_ran_at_press{false};
};
Seen* seen = nullptr;

class Dialogs : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        sim::ui::ui_reset();
        InitCommonControls();
        seen = &seen_;
    }
    void TearDown() override {
        seen_.worker.join();
        seen_.host.stop();
        seen = nullptr;
        sim::ui::ui_reset();
        ModuleTest::TearDown();
    }
    void script(const std::string& text) { sim::ui::configure(FrontEnd::Script, text); }
    int run(int id, DLGPROC proc, HWND owner = nullptr) {
        return DialogBoxIndirectParamW(sim::os::program_instance(), dialog_template(id), owner,
                                       proc, 0);
    }
    std::string transcript() { return sim::ui::captured_transcript(); }
    Seen seen_;
};

// Main dialog: records commands; 2 ends it with 7; 1001 shows an OK box.
BOOL CALLBACK main_proc(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        seen->init_thread = std::this_thread::get_id();
        SetWindowTextW(h, u"Flashwright 2.4");
        return TRUE;
    }
    if (msg == WM_COMMAND) {
        seen->command_thread = std::this_thread::get_id();
        seen->commands.push_back(LOWORD(w));
        if (LOWORD(w) == 1001)
            seen->box_results.push_back(MessageBoxW(h, u"Saved", u"Registry", MB_OK));
        if (LOWORD(w) == IDCANCEL) EndDialog(h, 7);
        return TRUE;
    }
    return FALSE;
}

TEST_F(Dialogs, PressesGoToTheDialogInOrderOnItsThread) {
    script("# main dialog\npress 1001\n\npress 1004\npress 2\n");
    EXPECT_EQ(run(101, main_proc), 7);
    EXPECT_EQ(seen_.commands, (std::vector<int>{1001, 1004, 2}));
    EXPECT_EQ(seen_.init_thread, std::this_thread::get_id());
    EXPECT_EQ(seen_.command_thread, std::this_thread::get_id());
    EXPECT_EQ(transcript(),
              "dialog 101 \"Flashwright 2.4\"\n"
              "press 1001\n"
              "box \"Registry\" \"Saved\" 0x0 -> OK\n"
              "press 1004\n"
              "press 2\n"
              "end 101 7\n");
}

TEST_F(Dialogs, UsedUpScriptAndNoneFrontEndCloseTheDialog) {
    for (FrontEnd fe : {FrontEnd::Script, FrontEnd::None}) {
        sim::ui::configure(fe, "");
        seen_.commands.clear();
        EXPECT_EQ(run(101, main_proc), 7);
        EXPECT_EQ(seen_.commands, std::vector<int>{IDCANCEL});
        EXPECT_EQ(transcript(), "dialog 101 \"Flashwright 2.4\"\npress 2\nend 101 7\n");
    }
}

// A dialog that ignores IDCANCEL, with nothing left that could end it, ends
// the run rather than waiting for ever.
BOOL CALLBACK stubborn_proc(HWND, UINT, WPARAM, LPARAM) { return TRUE; }

TEST_F(Dialogs, ADialogThatCannotEndEndsTheRun) {
    sim::ui::configure(FrontEnd::None);
    try {
        run(101, stubborn_proc);
        FAIL() << "the dialog returned";
    } catch (const sim::os::ProcessEnded& e) {
        EXPECT_EQ(e.code, 3);
    }
    // Its windows are gone.
    EXPECT_EQ(transcript(), "dialog 101 \"Flashwright\"\npress 2\n");
}

// Boxes in WM_INITDIALOG, each type once, then end.
const UINT kBoxTypes[] = {MB_OK,
                          MB_OKCANCEL,
                          MB_OKCANCEL | MB_DEFBUTTON2,
                          MB_YESNO | MB_ICONQUESTION,
                          MB_YESNO | MB_DEFBUTTON2,
                          MB_OK | MB_ICONERROR};
BOOL CALLBACK boxes_proc(HWND h, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_INITDIALOG) {
        for (UINT t : kBoxTypes) seen->box_results.push_back(MessageBoxW(h, u"Text", u"Cap", t));
        EndDialog(h, 1);
    }
    return msg == WM_INITDIALOG || msg == WM_COMMAND;
}

TEST_F(Dialogs, BoxesTakeTheirDefaultUnlessTheNextActionAnswersThem) {
    struct Row {
        const char* what;
        const char* script;
        std::vector<int> results;
        size_t left;
    };
    const Row rows[] = {
        {"none", nullptr, {IDOK, IDOK, IDCANCEL, IDYES, IDNO, IDOK}, 0},
        {"answers",
         "answer OK\nanswer CANCEL\nanswer OK\nanswer NO\nanswer YES\nanswer OK\n",
         {IDOK, IDCANCEL, IDOK, IDNO, IDYES, IDOK},
         0},
        // A press ahead: every box takes its default and the press stays.
        {"press first", "press 1001\nanswer NO\n", {IDOK, IDOK, IDCANCEL, IDYES, IDNO, IDOK}, 2},
    };
    std::string first;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.script)
            script(r.script);
        else
            sim::ui::configure(FrontEnd::None);
        seen_.box_results.clear();
        // The dialog ends in WM_INITDIALOG, so the press is never used.
        EXPECT_EQ(run(101, boxes_proc), 1);
        EXPECT_EQ(seen_.box_results, r.results);
        EXPECT_EQ(sim::ui::script_remaining(), r.left);
        if (first.empty()) first = transcript();
    }
    std::vector<std::string> l = lines(first);
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(l[0], "box \"Cap\" \"Text\" 0x0 -> OK");
    EXPECT_EQ(l[3], "box \"Cap\" \"Text\" 0x24 -> YES");
    EXPECT_EQ(l[4], "box \"Cap\" \"Text\" 0x104 -> NO");
    EXPECT_EQ(l[5], "box \"Cap\" \"Text\" 0x10 -> OK");
    EXPECT_EQ(l[6], "dialog 101 \"Flashwright\"");
    EXPECT_EQ(l[7], "end 101 1");
}

// An answer the box has no button for was meant for another box: the run
// stops as a script error (exit code 3) naming the box and the answer,
// rather than taking a default the script never chose.
TEST_F(Dialogs, AnAnswerThatDoesNotFitTheBoxStopsTheRun) {
    struct Case {
        const char* script;
        UINT type;
        std::string says;
    };
    const Case cases[] = {
        {"answer OK\n", MB_YESNO,
         "ui script line 1: answer OK: the box \"RESET\" \"Reset now?\" has no OK button (it has "
         "YES, NO): the script stops the run\n"},
        {"# the warning\nanswer YES\n", MB_OKCANCEL | MB_DEFBUTTON2,
         "ui script line 2: answer YES: the box \"RESET\" \"Reset now?\" has no YES button (it "
         "has OK, CANCEL): the script stops the run\n"},
        {"answer NO\n", MB_OK,
         "ui script line 1: answer NO: the box \"RESET\" \"Reset now?\" has no NO button (it has "
         "OK): the script stops the run\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        script(c.script);
        testing::internal::CaptureStderr();
        int code = -1;
        try {
            MessageBoxW(nullptr, u"Reset now?", u"RESET", c.type);
        } catch (const sim::os::ProcessEnded& e) {
            code = e.code;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.says);
        EXPECT_EQ(code, 3);
        EXPECT_EQ(transcript(), "");  // the box was never answered
        sim::ui::ui_reset();
    }
}

#ifndef _WIN32  // a pseudo-terminal
// This process's standard input as a pseudo-terminal that the case types
// into; given back on destruction.
class TypedInput {
public:
    TypedInput() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) return;
        termios t{};
        ::tcgetattr(slave_, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(slave_, TCSANOW, &t);
        saved_ = ::dup(0);
        ::dup2(slave_, 0);
    }
    ~TypedInput() {
        if (saved_ >= 0) ::dup2(saved_, 0), ::close(saved_);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return saved_ >= 0; }
    void type(const std::string& text) {
        EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Waits until the terminal holds `n` unread bytes (what was typed has
    // arrived, or what it held was read or dropped); false after 30 s.
    bool wait_unread(int n) {
        for (int i = 0; i < 30000; ++i) {
            int unread = -1;
            if (::ioctl(slave_, FIONREAD, &unread) == 0 && unread == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST_F(Dialogs, AtTheTerminalABoxTakesNothingTypedBeforeItAppeared) {
    TypedInput input;
    if (!input.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    sim::ui::configure(FrontEnd::Terminal);
    // A 1 typed while the program still worked, meant for nothing yet.
    input.type("1\n");
    ASSERT_TRUE(input.wait_unread(2));
    // The person answers once the box is up: once the early line is gone.
    std::thread person([&] {
        if (input.wait_unread(0)) input.type("2\n");
    });
    int answer = MessageBoxW(nullptr, u"Reset now?", u"RESET", MB_YESNO);
    person.join();
    EXPECT_EQ(answer, IDNO);
    EXPECT_NE(transcript().find("box \"RESET\" \"Reset now?\" 0x4 -> NO"), std::string::npos)
        << transcript();
}
#endif

TEST_F(Dialogs, BoxArgumentsAreChecked) {
    sim::ui::configure(FrontEnd::None);
    EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", 7), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(uintptr_t(0x77)), u"t", u"c", MB_OK), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    sim::os::fault_inject("MessageBoxW", ERROR_NOT_ENOUGH_MEMORY, 1, "boom");
    EXPECT_EQ(MessageBoxW(nullptr, u"boom", u"c", MB_OK), 0);
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, MB_OK), IDOK);
    EXPECT_EQ(transcript(), "box \"Error\" \"\" 0x0 -> OK\n");
}

// Progress dialog: a worker thread drives the controls, stops when Abort was
// pressed and ends the dialog itself.
DWORD WINAPI progress_worker(LPVOID param) {
    HWND h = static_cast<HWND>(param);
    // Served in the dialog's modal loop: the work starts once the dialog
    // shows, so that its positions are thinned as the transcript's are
    // (those of a dialog still in WM_INITDIALOG are all kept).
    SendMessageW(h, WM_USER + 100, 0, 0);
    SendMessageW(GetDlgItem(h, 1003), PBM_SETRANGE32, 0, 99);
    for (int i = 0; i <= 100; ++i) {
        if (seen->abort) {
            seen->abort_at = i;
            break;
        }
        if (i == 100) break;
        std::u16string t =
            u"Step " + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10);
        SetDlgItemTextW(h, 1004, t.c_str());
        SendMessageW(GetDlgItem(h, 1003), PBM_SETPOS, static_cast<WPARAM>(i), 0);
    }
    SetDlgItemTextW(h, 1005, u"done");
    EndDialog(h, seen->abort ? 3 : 4);
    return 0;
}

BOOL CALLBACK progress_proc(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        seen->worker.start(progress_worker, static_cast<LPVOID>(h));
        return TRUE;
    }
    if (msg == WM_COMMAND) {
        seen->commands.push_back(LOWORD(w));
        if (LOWORD(w) == IDCANCEL) seen->abort = true;
        return TRUE;
    }
    if (msg == WM_USER + 100) {
        seen->user_thread = std::this_thread::get_id();
        return static_cast<BOOL>(w + 1);
    }
    return FALSE;
}

TEST_F(Dialogs, WaitThenPressLandsAtTheMatchingText) {
    for (int step : {0, 37, 99}) {
        SCOPED_TRACE(step);
        char line[64];
        std::snprintf(line, sizeof line, "wait 1004 \"Step %02d\"\npress 2\n", step);
        script(line);
        seen_.abort = false;
        seen_.abort_at = -1;
        seen_.commands.clear();
        EXPECT_EQ(run(102, progress_proc), 3);
        seen_.worker.join();
        // The worker was held at the text until the press was delivered.
        EXPECT_EQ(seen_.abort_at, step + 1);
        EXPECT_EQ(seen_.commands, std::vector<int>{IDCANCEL});
        EXPECT_EQ(sim::ui::script_remaining(), 0u);
    }
}

TEST_F(Dialogs, PressWaitsWhileAnotherThreadRuns) {
    // Without a wait, the press (and the none front end's IDCANCEL) wait until
    // the worker is gone; the worker ends the dialog first.
    for (const char* s :
         {static_cast<const char*>("press 2\n"), static_cast<const char*>(nullptr)}) {
        if (s)
            script(s);
        else
            sim::ui::configure(FrontEnd::None);
        seen_.abort = false;
        seen_.commands.clear();
        EXPECT_EQ(run(102, progress_proc), 4);
        seen_.worker.join();
        EXPECT_TRUE(seen_.commands.empty());
    }
}

// Threads of the host are not the program's: a dialog waits for input as if
// they were not there, whether one starts while it is open and runs on ...
BOOL CALLBACK host_starts_proc(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        seen->host.start();
        return TRUE;
    }
    if (msg == WM_COMMAND) {
        seen->commands.push_back(LOWORD(w));
        seen->host_ran_at_press = seen->host.running();
        seen->host.stop();
        EndDialog(h, 7);
    }
    return TRUE;
}

// ... or one that ran when it opened ends while the program's worker runs.
// The worker keeps running while the dialog's thread looks for input once
// more: that thread serves each sent message in its modal loop and looks for
// input after the first before it can take the second.
DWORD WINAPI host_ends_worker(LPVOID param) {
    HWND h = static_cast<HWND>(param);
    seen->host.stop();
    SendMessageW(h, WM_USER + 100, 0, 0);
    SendMessageW(h, WM_USER + 100, 0, 0);
    EndDialog(h, 4);
    return 0;
}

BOOL CALLBACK host_ends_proc(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        seen->worker.start(host_ends_worker, static_cast<LPVOID>(h));
        return TRUE;
    }
    if (msg == WM_COMMAND) seen->commands.push_back(LOWORD(w));
    return TRUE;
}

TEST_F(Dialogs, HostThreadsDoNotMoveWhenAPressLands) {
    for (const char* s :
         {static_cast<const char*>("press 2\n"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(s ? "script" : "none");
        auto front_end = [&] {
            if (s)
                script(s);
            else
                sim::ui::configure(FrontEnd::None);
            seen_.commands.clear();
        };
        // Started during the dialog: the press lands while it still runs.
        front_end();
        EXPECT_EQ(run(101, host_starts_proc), 7);
        EXPECT_EQ(seen_.commands, std::vector<int>{IDCANCEL});
        EXPECT_TRUE(seen_.host_ran_at_press);
        // Ended during the dialog: the press still waits for the worker,
        // which ends the dialog first.
        front_end();
        seen_.host.start();
        EXPECT_EQ(run(102, host_ends_proc), 4);
        seen_.worker.join();
        EXPECT_TRUE(seen_.commands.empty());
        EXPECT_EQ(sim::ui::script_remaining(), s ? 1u : 0u);
    }
}

TEST_F(Dialogs, WaitThatCanNeverMatchIsDroppedOnceNothingRuns) {
    script("wait 1004 never\npress 2\n");
    EXPECT_EQ(run(101, main_proc), 7);
    EXPECT_EQ(seen_.commands, std::vector<int>{IDCANCEL});
    EXPECT_EQ(sim::ui::script_remaining(), 0u);
}

TEST_F(Dialogs, ControlsServeAnyThreadAndTheTranscriptKeepsTheLastPositions) {
    script("");
    seen_.abort = false;
    EXPECT_EQ(run(102, progress_proc), 4);
    seen_.worker.join();
    std::vector<std::string> l = lines(transcript());
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l.front(), "dialog 102 \"Updating IMAGE\"");
    EXPECT_EQ(l.back(), "end 102 4");
    EXPECT_EQ(l[l.size() - 2], "text 1005 \"done\"");
    // Every text set is there in order; positions thinned, the last kept.
    std::vector<std::string> texts, pos;
    for (auto& s : l) {
        if (s.rfind("text 1004 ", 0) == 0) texts.push_back(s);
        if (s.rfind("pos 1003 ", 0) == 0) pos.push_back(s);
    }
    ASSERT_EQ(texts.size(), 100u);
    EXPECT_EQ(texts[42], "text 1004 \"Step 42\"");
    ASSERT_FALSE(pos.empty());
    EXPECT_LT(pos.size(), 40u);
    EXPECT_EQ(pos.back(), "pos 1003 99");
    EXPECT_NE(std::find(l.begin(), l.end(), "range 1003 0 99"), l.end());
}

BOOL CALLBACK thinning_proc(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg != WM_COMMAND || LOWORD(w) != IDCANCEL) return TRUE;
    HWND bar = GetDlgItem(h, 1002);
    auto run_to = [bar](int from, int to) {
        for (int i = from; i <= to; ++i) SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(i), 0);
    };
    SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
    run_to(1, 500);
    MessageBoxW(h, u"half", u"Q", MB_OK);
    run_to(501, 700);
    SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
    run_to(1, 333);
    EndDialog(h, 0);
    return TRUE;
}

TEST_F(Dialogs, HeldBackPositionsGoOutBeforeARangeABoxAndTheEnd) {
    sim::ui::configure(FrontEnd::None);
    EXPECT_EQ(run(102, thinning_proc), 0);
    std::vector<std::string> l = lines(transcript());
    auto before = [&](const std::string& what) {
        auto it = std::find(l.begin(), l.end(), what);
        EXPECT_NE(it, l.end()) << what;
        return it == l.begin() || it == l.end() ? std::string() : *(it - 1);
    };
    EXPECT_EQ(before("box \"Q\" \"half\" 0x0 -> OK"), "pos 1002 500");
    EXPECT_EQ(before("end 102 0"), "pos 1002 333");
    // The second range line follows the last position of the first.
    auto second = std::find(std::find(l.begin(), l.end(), "range 1002 0 1000") + 1, l.end(),
                            "range 1002 0 1000");
    ASSERT_NE(second, l.end());
    EXPECT_EQ(*(second - 1), "pos 1002 700");
    int positions = 0, last = 0;
    for (auto& s : l) {
        if (s.rfind("pos 1002 ", 0) != 0) continue;
        ++positions;
        int v = std::stoi(s.substr(9));
        if (s != *(second - 1) && v < last)
            ADD_FAILURE() << "positions go back within a range: " << s;
        last = s == *(second - 1) ? 0 : v;
    }
    EXPECT_LT(positions, 60);
}

// The dialog's own procedure runs on its thread even for a message sent from
// another; controls answer at once.
DWORD WINAPI sender_worker(LPVOID param) {
    HWND h = static_cast<HWND>(param);
    LRESULT r = SendMessageW(h, WM_USER + 100, 41, 0);
    HWND bar = GetDlgItem(h, 1002);
    SendMessageW(bar, PBM_SETRANGE32, 10, 20);
    LRESULT before = SendMessageW(bar, PBM_SETPOS, 50, 0);
    LRESULT clamped = SendMessageW(bar, PBM_GETPOS, 0, 0);
    WCHAR buf[8];
    SetDlgItemTextW(h, 1005, u"Image: 123456789");
    UINT n = GetDlgItemTextW(h, 1005, buf, 8);
    bool ok =
        r == 42 && before == 10 && clamped == 20 && n == 7 && std::u16string(buf) == u"Image: ";
    EndDialog(h, ok ? 5 : 6);
    return 0;
}

BOOL CALLBACK sender_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        seen->worker.start(sender_worker, static_cast<LPVOID>(h));
        return TRUE;
    }
    return progress_proc(h, msg, w, l);
}

TEST_F(Dialogs, MessagesFromAnotherThreadAreServedOnTheDialogsThread) {
    sim::ui::configure(FrontEnd::None);
    EXPECT_EQ(run(102, sender_proc), 5);
    seen_.worker.join();
    EXPECT_EQ(seen_.user_thread, std::this_thread::get_id());
    EXPECT_EQ(transcript(),
              "dialog 102 \"Updating IMAGE\"\n"
              "range 1002 10 20\n"
              "pos 1002 20\n"
              "text 1005 \"Image: 123456789\"\n"
              "end 102 5\n");
}

TEST_F(Dialogs, CallsOnClosedOrUnknownWindowsFail) {
    sim::ui::configure(FrontEnd::None);
    HWND kept = nullptr;
    static HWND* out;
    out = &kept;
    auto proc = [](HWND h, UINT msg, WPARAM, LPARAM) -> BOOL {
        if (msg == WM_INITDIALOG) {
            *out = h;
            EndDialog(h, 9);
        }
        return TRUE;
    };
    EXPECT_EQ(run(101, proc), 9);
    EXPECT_FALSE(EndDialog(kept, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(SetDlgItemTextW(kept, 1001, u"x"));
    EXPECT_EQ(GetDlgItem(kept, 1001), nullptr);
    WCHAR buf[4] = {u'z', u'z', u'z', 0};
    EXPECT_EQ(GetDlgItemTextW(kept, 1001, buf, 4), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(SendMessageW(kept, WM_SETTEXT, 0, 0), 0);
    EXPECT_FALSE(SetWindowTextW(kept, u"x"));
    // Bad arguments of the dialog call itself.
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, dialog_template(101), nullptr, nullptr, 0), -1);
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, dialog_template(101), kept, proc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(transcript(), "dialog 101 \"Flashwright\"\nend 101 9\n");
}

TEST_F(Dialogs, ProgressBarsNeedInitCommonControls) {
    sim::ui::ui_reset();
    sim::ui::configure(FrontEnd::None);
    EXPECT_EQ(run(102, progress_proc), -1);
    EXPECT_EQ(GetLastError(), 1407u);  // ERROR_CANNOT_FIND_WND_CLASS
    EXPECT_EQ(transcript(), "");
}

TEST_F(Dialogs, TextsSetDuringInitFollowTheDialogLine) {
    sim::ui::configure(FrontEnd::None);
    auto proc = [](HWND h, UINT msg, WPARAM w, LPARAM) -> BOOL {
        if (msg == WM_INITDIALOG) {
            SetDlgItemTextW(h, 1004, u"quote \" back \\ nl \n cr \r tab \t bell \x07 \u00e9");
            SendMessageW(GetDlgItem(h, 1002), PBM_SETRANGE, 0, MAKELPARAM(0, 40));
            SetWindowTextW(h, u"Busy");
            return TRUE;
        }
        if (msg == WM_COMMAND && LOWORD(w) == IDCANCEL) {
            SetWindowTextW(h, u"Closing");
            EndDialog(h, 0);
        }
        return TRUE;
    };
    EXPECT_EQ(run(102, proc), 0);
    EXPECT_EQ(transcript(),
              "dialog 102 \"Busy\"\n"
              "text 1004 \"quote \\\" back \\\\ nl \\n cr \\r tab \\t bell \\x07 \xc3\xa9\"\n"
              "range 1002 0 40\n"
              "press 2\n"
              "caption 102 \"Closing\"\n"
              "end 102 0\n");
}

// ---------------------------------------------------------------------------
// The file-open dialog
// ---------------------------------------------------------------------------

class OpenFile : public Dialogs {
protected:
    void SetUp() override {
        Dialogs::SetUp();
        std::filesystem::create_directories(mod().fs_root() / "Images");
        std::ofstream(mod().fs_root() / "nk.bin") << "B000FF\n";
        std::ofstream(mod().fs_root() / "Images" / "eboot.bin") << "B000FF\n";
    }
    // Asks with a buffer of `size` characters inside a larger one whose tail
    // must stay untouched.
    BOOL ask(DWORD size, DWORD flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST) {
        buf.assign(size + 16, u'#');
        OPENFILENAMEW ofn;
        std::memset(&ofn, 0, sizeof ofn);
        ofn.lStructSize = sizeof ofn;
        ofn.lpstrFilter = u"IMAGE files\0*.bin\0";
        ofn.nFilterIndex = 1;
        ofn.lpstrFile = buf.data();
        ofn.lpstrFile[0] = 0;
        ofn.nMaxFile = size;
        ofn.lpstrInitialDir = u"\\";
        ofn.Flags = flags;
        BOOL r = GetOpenFileNameW(&ofn);
        offset = ofn.nFileOffset;
        extension = ofn.nFileExtension;
        for (size_t i = size; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], u'#') << "written past the buffer at " << i;
        return r;
    }
    std::u16string answer() const { return std::u16string(buf.data()); }
    std::vector<WCHAR> buf;
    WORD offset = 0, extension = 0;
};

TEST_F(OpenFile, AnswersAreWrittenWithinTheCallersBuffer) {
    struct Row {
        const char* line;
        DWORD size;
        BOOL result;
        std::u16string path;  // when result is TRUE
        const char* transcript;
    };
    const Row rows[] = {
        {"file \\nk.bin", 260, TRUE, u"\\nk.bin", "open-file \"\\\\\" -> \"\\\\nk.bin\""},
        {"file nk.bin", 260, TRUE, u"\\nk.bin", "open-file \"\\\\\" -> \"\\\\nk.bin\""},
        {"file \\IMAGES\\eboot.bin", 260, TRUE, u"\\IMAGES\\eboot.bin",
         "open-file \"\\\\\" -> \"\\\\IMAGES\\\\eboot.bin\""},
        {"file \"\\\\nk.bin\"", 8, TRUE, u"\\nk.bin", "open-file \"\\\\\" -> \"\\\\nk.bin\""},
        {"file \\nk.bin", 7, FALSE, u"", "open-file \"\\\\\" -> too-long \"\\\\nk.bin\""},
        {"file \\nk.bin", 1, FALSE, u"", "open-file \"\\\\\" -> too-long \"\\\\nk.bin\""},
        {"file cancel", 260, FALSE, u"", "open-file \"\\\\\" -> cancel"},
        {"file \\missing.bin", 260, FALSE, u"",
         "open-file \"\\\\\" -> refused \"\\\\missing.bin\""},
        {"file \\Images", 260, FALSE, u"", "open-file \"\\\\\" -> refused \"\\\\Images\""},
        {"file \\no\\where.bin", 260, FALSE, u"",
         "open-file \"\\\\\" -> refused \"\\\\no\\\\where.bin\""},
        {"press 2", 260, FALSE, u"", "open-file \"\\\\\" -> cancel"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        script(std::string(r.line) + "\n");
        EXPECT_EQ(ask(r.size), r.result);
        if (r.result) {
            EXPECT_EQ(answer(), r.path);
            size_t slash = r.path.rfind(u'\\');
            EXPECT_EQ(offset, slash + 1);
            EXPECT_EQ(extension, r.path.rfind(u'.') + 1);
        } else if (std::string(r.transcript).find("too-long") != std::string::npos) {
            EXPECT_EQ(buf[0], 8);  // the size needed, terminator included
        }
        EXPECT_EQ(transcript(), std::string(r.transcript) + "\n");
    }
}

TEST_F(OpenFile, WithoutTheFlagsAnyNameIsTaken) {
    script("file \\new\\image.nb0\n");
    EXPECT_TRUE(ask(260, 0));
    EXPECT_EQ(answer(), u"\\new\\image.nb0");
    EXPECT_EQ(extension, 11);
}

TEST_F(OpenFile, BadStructuresAreRefused) {
    sim::ui::configure(FrontEnd::None);
    EXPECT_FALSE(GetOpenFileNameW(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    OPENFILENAMEW ofn;
    std::memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = 12;
    WCHAR file[4];
    ofn.lpstrFile = file;
    ofn.nMaxFile = 4;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    ofn.lStructSize = sizeof ofn;
    ofn.nMaxFile = 0;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(transcript(), "");
    // The none front end cancels.
    EXPECT_FALSE(ask(260));
    EXPECT_EQ(transcript(), "open-file \"\\\\\" -> cancel\n");
}

}  // namespace
