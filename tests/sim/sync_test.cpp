// Mutexes, threads, Sleep and timed waits in virtual time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ce.h"
#include "core/faults.h"
#include "core/runtime.h"
#include "core/vclock.h"
#include "os/threads.h"
#include "os/waits.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

using tessaro_test::ModuleTest;

uint64_t now_ms() { return sim::os::vclock_now_ns() / 1000000ull; }

// Runs `body` on another host thread to its end (thread exit included) and
// returns its result.
template <class F>
auto on_other_thread(F body) -> decltype(body()) {
    decltype(body()) result{};
    std::thread t([&] { result = body(); });
    t.join();
    return result;
}

// A thread that owns `m` until told to let go (or to end without releasing).
class Owner {
public:
    explicit Owner(HANDLE m) {
        std::promise<DWORD> took;
        auto taken = took.get_future();
        thread_ = std::thread([this, m, took = std::move(took)]() mutable {
            took.set_value(WaitForSingleObject(m, INFINITE));
            auto how = go_.get_future().get();
            if (how == Release) ReleaseMutex(m);
        });
        result = taken.get();
    }
    ~Owner() { finish(Release); }
    enum How { Release, Abandon };
    void finish(How how) {
        if (!thread_.joinable()) return;
        go_.set_value(how);
        thread_.join();
    }
    DWORD result;

private:
    std::promise<How> go_;
    std::thread thread_;
};

// --- Virtual time -----------------------------------------------------------

using SleepTest = ModuleTest;

TEST_F(SleepTest, AdvancesTheTickCountByExactlyItsTime) {
    for (DWORD ms : {0u, 1u, 7u, 250u, 10000u, 3600000u}) {
        SCOPED_TRACE(ms);
        DWORD before = GetTickCount();
        Sleep(ms);
        EXPECT_EQ(GetTickCount() - before, ms);
    }
}

TEST_F(SleepTest, TickCountWrapsAsADword) {
    sim::os::vclock_advance_ms(0x100000000ull - 2);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFEu);
    Sleep(5);
    EXPECT_EQ(GetTickCount(), 3u);
}

TEST_F(SleepTest, WaitHelperStepsVirtualTimeUntilSatisfied) {
    // Satisfied once 30 ms of virtual time have passed: the wait must get
    // there by its own steps, and stop as soon as it is.
    uint64_t start = now_ms();
    DWORD r = sim::os::wait_until([&] { return now_ms() - start >= 30; }, 1000);
    EXPECT_EQ(r, static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_GE(now_ms() - start, 30u);
    EXPECT_LT(now_ms() - start, 40u);

    start = now_ms();
    EXPECT_EQ(sim::os::wait_until([] { return false; }, 2500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(now_ms() - start, 2500u);

    start = now_ms();
    EXPECT_EQ(sim::os::wait_until([] { return false; }, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(now_ms(), start);
}

TEST_F(SleepTest, InfiniteWaitAddsNoVirtualTime) {
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flag = true;
    });
    uint64_t start = sim::os::vclock_now_ns();
    EXPECT_EQ(sim::os::wait_until([&] { return flag.load(); }, INFINITE),
              static_cast<DWORD>(WAIT_OBJECT_0));
    setter.join();
    EXPECT_EQ(sim::os::vclock_now_ns(), start);
}

// --- Process-local mutexes --------------------------------------------------

using MutexTest = ModuleTest;

TEST_F(MutexTest, TimedWaitOnAnOwnedMutexTimesOutInVirtualTime) {
    HANDLE m = CreateMutexW(NULL, FALSE, NULL);
    ASSERT_NE(m, nullptr);
    Owner owner(m);
    ASSERT_EQ(owner.result, static_cast<DWORD>(WAIT_OBJECT_0));

    uint64_t start = now_ms();
    EXPECT_EQ(WaitForSingleObject(m, 10000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(now_ms() - start, 10000u);
    EXPECT_LT(now_ms() - start, 10100u);

    start = now_ms();
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(now_ms(), start);

    owner.finish(Owner::Release);
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(MutexTest, TimedWaitEndsWhenTheOwnerReleases) {
    HANDLE m = CreateMutexW(NULL, TRUE, NULL);
    ASSERT_NE(m, nullptr);
    DWORD got = 0;
    std::thread waiter([&] { got = WaitForSingleObject(m, 60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ReleaseMutex(m));
    waiter.join();
    EXPECT_EQ(got, static_cast<DWORD>(WAIT_OBJECT_0));
    // The waiter's thread has ended owning it: abandoned for the next one.
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(MutexTest, OwnershipIsRecursiveForTheOwnerThread) {
    HANDLE m = CreateMutexW(NULL, TRUE, NULL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    // Owned three times: two releases leave it owned.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(on_other_thread([m] { return WaitForSingleObject(m, 0); }),
              static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    CloseHandle(m);
}

TEST_F(MutexTest, ReleaseByAThreadThatDoesNotOwnItFails) {
    HANDLE m = CreateMutexW(NULL, FALSE, NULL);
    ASSERT_NE(m, nullptr);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));  // nobody owns it
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    ASSERT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    auto [ok, error] = on_other_thread([m] {
        SetLastError(0);
        BOOL r = ReleaseMutex(m);
        return std::make_pair(r, GetLastError());
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));
    // Still ours.
    EXPECT_EQ(on_other_thread([m] { return WaitForSingleObject(m, 0); }),
              static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(MutexTest, AThreadEndingAsOwnerAbandonsIt) {
    for (const WCHAR* name : {static_cast<const WCHAR*>(nullptr), TEXT("Abandoned")}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        HANDLE m = CreateMutexW(NULL, FALSE, name);
        ASSERT_NE(m, nullptr);
        {
            Owner owner(m);
            ASSERT_EQ(owner.result, static_cast<DWORD>(WAIT_OBJECT_0));
            owner.finish(Owner::Abandon);
        }
        EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_ABANDONED));
        EXPECT_TRUE(ReleaseMutex(m));
        // Released properly this time: no longer abandoned.
        EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(m);
    }
}

TEST_F(MutexTest, InfiniteWaitBlocksUntilReleased) {
    for (const WCHAR* name : {static_cast<const WCHAR*>(nullptr), TEXT("Blocking")}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        HANDLE m = CreateMutexW(NULL, TRUE, name);
        ASSERT_NE(m, nullptr);
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            DWORD r = WaitForSingleObject(m, INFINITE);
            got = true;
            EXPECT_EQ(r, static_cast<DWORD>(WAIT_OBJECT_0));
            ReleaseMutex(m);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(got.load());
        uint64_t before = sim::os::vclock_now_ns();
        EXPECT_TRUE(ReleaseMutex(m));
        waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_EQ(sim::os::vclock_now_ns(), before);
        CloseHandle(m);
    }
}

TEST_F(MutexTest, InjectedFaultsFailTheCalls) {
    sim::os::fault_inject("CreateMutexW", ERROR_NOT_ENOUGH_MEMORY, 1, "I2C");
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(NULL, FALSE, TEXT("I2C")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    HANDLE m = CreateMutexW(NULL, FALSE, TEXT("I2C"));
    ASSERT_NE(m, nullptr);
    sim::os::fault_inject("WaitForSingleObject", ERROR_INVALID_HANDLE, 1, "I2C");
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), static_cast<DWORD>(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

// --- Named mutexes in one process ---------------------------------------------

TEST_F(MutexTest, HandlesToOneNameShareOneMutex) {
    HANDLE a = CreateMutexW(NULL, TRUE, TEXT("OnModuleFlash"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE b = CreateMutexW(NULL, TRUE, TEXT("OnModuleFlash"));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Opening it did not take it a second time: one release frees it.
    EXPECT_TRUE(ReleaseMutex(b));
    EXPECT_FALSE(ReleaseMutex(a));
    // Owned through one handle, it is owned through the other.
    ASSERT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(on_other_thread([b] { return WaitForSingleObject(b, 100); }),
              static_cast<DWORD>(WAIT_TIMEOUT));
    // Another name, or the same name in another letter case, is another mutex.
    for (const WCHAR* other : {TEXT("OnModuleFlash2"), TEXT("onmoduleflash")}) {
        HANDLE c = CreateMutexW(NULL, FALSE, other);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(on_other_thread([c] {
                      DWORD r = WaitForSingleObject(c, 0);
                      ReleaseMutex(c);
                      return r;
                  }),
                  static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(c);
    }
    EXPECT_TRUE(ReleaseMutex(a));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(MutexTest, NamesCannotReachOutsideTheRunFolder) {
    const WCHAR* names[] = {TEXT("..\\..\\escape"), TEXT("../../escape"), TEXT("/tmp/x"),
                            TEXT("a b\xE9\x4E2D"), TEXT("%2F..")};
    for (const WCHAR* name : names) {
        HANDLE m = CreateMutexW(NULL, TRUE, name);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(m);
    }
    // Every file the names made is directly in run/.
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        fs::path rel = fs::relative(entry.path(), dir);
        if (rel.string().find("escape") != std::string::npos && rel.parent_path() != "run")
            ADD_FAILURE() << "stray file " << rel;
    }
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
    std::vector<std::string> locks;
    for (auto& entry : fs::directory_iterator(dir / "run"))
        if (entry.path().filename().string().rfind("mutex-", 0) == 0)
            locks.push_back(entry.path().filename().string());
    EXPECT_NE(std::find(locks.begin(), locks.end(), "mutex-%002E%002E%005C%002E%002E%005Cescape"),
              locks.end());
    EXPECT_NE(std::find(locks.begin(), locks.end(), "mutex-a%0020b%00E9%4E2D"), locks.end());
    // "%2F.." and "/.." must not meet in one file.
    EXPECT_NE(std::find(locks.begin(), locks.end(), "mutex-%00252F%002E%002E"), locks.end());

    std::u16string long_name(300, u'\x4E2D');
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(NULL, FALSE, long_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

// --- Named mutexes between processes ----------------------------------------

// A mutex_holder process on the test's module.
class Holder {
public:
    Holder(const fs::path& module, const std::string& name, const std::string& tag,
           const std::string& mode)
        : base_(module / tag),
          process_(
              {tessaro_test::bin("mutex_holder"), "--module", module.string(), name, tag, mode}) {}
    bool started() const { return process_.started(); }
    // Waits (in real time, a few seconds at most) for the holder's signal file.
    bool wait_for(const std::string& suffix) {
        return process_.wait_for_file(base_.string() + suffix);
    }
    std::string held() { return sim::read_file(base_.string() + ".held"); }
    void go() { sim::write_file_atomic(base_.string() + ".go", "go\n"); }
    void kill() { process_.kill(); }
    int join() { return process_.join(); }

private:
    fs::path base_;
    tessaro_test::Background process_;
};

using NamedMutexTest = ModuleTest;

TEST_F(NamedMutexTest, HeldByAnotherProcessBlocksUntilItIsKilled) {
    Holder holder(dir, "OnModuleFlash", "h1", "release");
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.wait_for(".held"));
    EXPECT_EQ(holder.held(), "0\n");

    HANDLE m = CreateMutexW(NULL, TRUE, TEXT("OnModuleFlash"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Opening an existing mutex did not take it, whatever bInitialOwner said.
    EXPECT_FALSE(ReleaseMutex(m));
    uint64_t start = now_ms();
    EXPECT_EQ(WaitForSingleObject(m, 10000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(now_ms() - start, 10000u);

    holder.kill();
    EXPECT_EQ(WaitForSingleObject(m, 10000), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(NamedMutexTest, ReleasedOrAbandonedByAnotherProcess) {
    struct Case {
        const char* mode;
        DWORD expected;
    };
    for (const Case& c : {Case{"release", WAIT_OBJECT_0}, Case{"exit", WAIT_ABANDONED}}) {
        SCOPED_TRACE(c.mode);
        std::string tag = std::string("h-") + c.mode;
        Holder holder(dir, "I2C", tag, c.mode);
        ASSERT_TRUE(holder.wait_for(".held"));
        HANDLE m = CreateMutexW(NULL, FALSE, TEXT("I2C"));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(WaitForSingleObject(m, 50), static_cast<DWORD>(WAIT_TIMEOUT));
        // An INFINITE wait blocks until the holder lets go, then takes it.
        std::future<DWORD> waiter = std::async(std::launch::async, [m] {
            DWORD r = WaitForSingleObject(m, INFINITE);
            ReleaseMutex(m);
            return r;
        });
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        holder.go();
        EXPECT_EQ(waiter.get(), c.expected);
        EXPECT_EQ(holder.join(), 0);
        EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(m);
    }
}

TEST_F(NamedMutexTest, OwnedHereBlocksAnotherProcess) {
    HANDLE m = CreateMutexW(NULL, TRUE, TEXT("Shared"));
    ASSERT_NE(m, nullptr);
    Holder holder(dir, "Shared", "h2", "release");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(dir / "h2.held"));
    EXPECT_TRUE(ReleaseMutex(m));
    ASSERT_TRUE(holder.wait_for(".held"));
    EXPECT_EQ(holder.held(), "0\n");
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    holder.go();
    EXPECT_EQ(holder.join(), 0);
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(NamedMutexTest, AMutexNoProcessHasOpenIsCreatedAnew) {
    // The holder dies owning it while nobody else has it open: the mutex
    // ends with it, so the next one is new, free and not abandoned.
    Holder holder(dir, "Lonely", "h3", "release");
    ASSERT_TRUE(holder.wait_for(".held"));
    holder.kill();
    HANDLE m = CreateMutexW(NULL, FALSE, TEXT("Lonely"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

// --- Threads --------------------------------------------------------------------

using ThreadTest = ModuleTest;

struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    DWORD seen_id = 0;
};

DWORD WINAPI gated_thread(LPVOID p) {
    Gate* g = static_cast<Gate*>(p);
    g->seen_id = GetCurrentThreadId();
    g->opened.wait();
    return 42;
}

TEST_F(ThreadTest, ExitCodeAndWait) {
    Gate gate;
    DWORD tid = 0;
    HANDLE t = CreateThread(NULL, 0, gated_thread, &gate, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    uint64_t start = now_ms();
    EXPECT_EQ(WaitForSingleObject(t, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(now_ms() - start, 500u);

    gate.open.set_value();
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(gate.seen_id, tid);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    // An ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(t));
}

DWORD WINAPI ending_thread(LPVOID p) {
    static_cast<Gate*>(p)->opened.wait();
    sim::os::end_process(5);
}

// The program's running threads are those CreateThread started: each counts
// from the call, before it runs, until its handle is signalled, however its
// routine ended. Host threads are not among them.
TEST_F(ThreadTest, ProgramThreadsAreThoseCreateThreadStarted) {
    const int before = sim::os::program_threads();
    Gate returns, ends;
    HANDLE a = CreateThread(NULL, 0, gated_thread, &returns, 0, NULL);
    HANDLE b = CreateThread(NULL, 0, ending_thread, &ends, 0, NULL);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sim::os::program_threads(), before + 2);
    EXPECT_EQ(on_other_thread([] { return sim::os::program_threads(); }), before + 2);
    sim::os::fault_inject("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateThread(NULL, 0, gated_thread, &returns, 0, NULL), nullptr);
    EXPECT_EQ(sim::os::program_threads(), before + 2);

    returns.open.set_value();
    EXPECT_EQ(WaitForSingleObject(a, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(sim::os::program_threads(), before + 1);
    ends.open.set_value();
    EXPECT_EQ(WaitForSingleObject(b, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(sim::os::program_threads(), before);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(b, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(ThreadTest, IdsAreStablePerThreadAndProcess) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    DWORD other = on_other_thread([] { return GetCurrentThreadId(); });
    EXPECT_NE(other, mine);
    EXPECT_NE(other, 0u);
}

TEST_F(ThreadTest, BadRequestsFail) {
    Gate gate;
    struct Case {
        LPTHREAD_START_ROUTINE start;
        DWORD flags;
        DWORD error;
    };
    for (const Case& c : {Case{gated_thread, CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
                          Case{nullptr, 0, ERROR_INVALID_PARAMETER},
                          Case{gated_thread, 0x1, ERROR_INVALID_PARAMETER}}) {
        SetLastError(0);
        EXPECT_EQ(CreateThread(NULL, 0, c.start, &gate, c.flags, NULL), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    sim::os::fault_inject("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateThread(NULL, 0, gated_thread, &gate, 0, NULL), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    DWORD code;
    HANDLE m = CreateMutexW(NULL, FALSE, NULL);
    EXPECT_FALSE(GetExitCodeThread(m, &code));  // not a thread
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(m);
}

}  // namespace
