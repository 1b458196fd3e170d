// Synchronisation and threads: mutexes (process-local and module-wide named
// ones), threads, Sleep and the tick count.
//
// Mutexes are recursive for their owner thread, as on the OS. A thread that
// ends while it owns a mutex abandons it: the next thread to take it gets
// WAIT_ABANDONED (and owns it).
//
// A named mutex is one object per process for each name, shared by every
// handle to that name, and module-wide through its lock file run/mutex-<name>:
//   - the process whose thread owns the mutex holds the file with an
//     exclusive flock, taken when a thread of the process acquires it and
//     dropped on its final release; the kernel drops it when the process
//     dies, however it dies;
//   - while it holds the lock the owner keeps a "held" record (its pid) in
//     the file, cleared by the final ReleaseMutex. A process that gets the
//     lock and finds a record knows that the holder ended without releasing:
//     its wait returns WAIT_ABANDONED;
//   - as on the OS, the mutex lasts while some process has it open (see
//     named_objects.h): a name that no process has open is created anew,
//     unowned and not abandoned.
// bInitialOwner gives the creating thread ownership only when the call
// creates the mutex; a call that opens an existing one (ERROR_ALREADY_EXISTS)
// does not take it, as the OS documents.
//
// Not modelled: security attributes (ignored); suspended threads
// (CREATE_SUSPENDED fails with ERROR_NOT_SUPPORTED); thread priorities.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../core/faults.h"
#include "../core/flock_posix.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/runtime.h"
#include "../core/vclock.h"
#include "../core/wstr.h"
#include "handles.h"
#include "named_objects.h"
#include "run_history.h"
#include "threads.h"
#include "waits.h"

namespace sim::os {

namespace {

// ---------------------------------------------------------------------------
// Thread identity
// ---------------------------------------------------------------------------

std::atomic<DWORD> next_thread_id{1};
thread_local DWORD this_thread_id = 0;

DWORD current_thread_id() {
    if (this_thread_id == 0) this_thread_id = next_thread_id.fetch_add(1);
    return this_thread_id;
}

class MutexObject;

// The mutexes a thread owns; the thread's end abandons them.
struct OwnedMutexes {
    explicit OwnedMutexes(DWORD tid) : tid(tid) {}
    ~OwnedMutexes() { abandon_all(); }
    void add(const std::shared_ptr<MutexObject>& m) { list.push_back(m); }
    void remove(const MutexObject* m);
    void abandon_all();

    const DWORD tid;  // the thread's id, known without its thread-local storage
    std::vector<std::weak_ptr<MutexObject>> list;
};

// The calling thread's list, made on first use. It lives on the heap behind
// a thread key, whose destructor runs at the thread's end, rather than as a
// thread_local object: MinGW's runtime may free a thread's thread_local
// storage before it runs the destructors of the objects in it, which then
// work on freed memory (a Windows build ended with its heap corrupted when
// an update's worker ended while the dialog's thread went on).
OwnedMutexes& owned_list() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, [](void* p) { delete static_cast<OwnedMutexes*>(p); });
        return k;
    }();
    auto* p = static_cast<OwnedMutexes*>(pthread_getspecific(key));
    if (!p) {
        p = new OwnedMutexes(current_thread_id());
        pthread_setspecific(key, p);
    }
    return *p;
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

class MutexObject : public Object, public std::enable_shared_from_this<MutexObject> {
public:
    explicit MutexObject(std::u16string name) : name_(std::move(name)), subject_(to_utf8(name_)) {}

    // Sets up the lock file of a named mutex; false with the last error set.
    bool open_named(bool& existed);

    DWORD wait(DWORD timeout_ms) override {
        if (DWORD e = fault_check("WaitForSingleObject", subject_)) {
            SetLastError(e);
            return WAIT_FAILED;
        }
        return acquire(timeout_ms);
    }

    DWORD acquire(DWORD timeout_ms);
    bool release();
    // The thread `tid` ends while it owns the mutex.
    void abandon(DWORD tid);

    const std::string& subject() const { return subject_; }

private:
    bool try_take(DWORD me, DWORD& result);
    void took(DWORD me, bool was_abandoned, DWORD& result);
    std::string record() const {
        return "held " + std::to_string(host_process_id()) + " " + std::to_string(owner_) + "\n";
    }

    const std::u16string name_;
    const std::string subject_;  // the name in UTF-8, for fault matching
    bool named_ = false;         // module-wide: the files below are in use

    std::mutex m_;
    std::condition_variable changed_;
    DWORD owner_ = 0;       // thread id of the owner, 0 when free
    DWORD count_ = 0;       // recursion count of the owner
    bool pending_ = false;  // the owner is still waiting for the lock file
    bool abandoned_ = false;

    // Declared in this order so that the lock is dropped before presence.
    ObjectPresence presence_;
    LockFile lock_;
};

void OwnedMutexes::remove(const MutexObject* m) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [m](const std::weak_ptr<MutexObject>& w) {
                                  auto p = w.lock();
                                  return !p || p.get() == m;
                              }),
               list.end());
}

void OwnedMutexes::abandon_all() {
    std::vector<std::weak_ptr<MutexObject>> mine;
    mine.swap(list);
    for (auto& w : mine)
        if (auto m = w.lock()) m->abandon(tid);
}

bool MutexObject::open_named(bool& existed) {
    existed = false;
    if (!module_attached()) return true;  // no module: a mutex of this process alone
    auto file = object_file("mutex-", name_);
    if (!file) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (!lock_.open(*file)) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    // Alone with the mutex: a record left by an earlier holder belongs to an
    // object that no longer exists.
    if (!presence_.join(
            *file, [this] { lock_.replace(""); }, existed)) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    named_ = true;
    return true;
}

void MutexObject::took(DWORD me, bool was_abandoned, DWORD& result) {
    owner_ = me;
    count_ = 1;
    abandoned_ = false;
    owned_list().add(shared_from_this());
    result = was_abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

// With m_ held: takes the mutex if nobody holds it, without blocking.
bool MutexObject::try_take(DWORD me, DWORD& result) {
    if (owner_ != 0) return false;
    bool was_abandoned = abandoned_;
    if (named_) {
        if (!lock_.try_lock(true)) return false;
        was_abandoned = !lock_.read_all().empty();
        lock_.replace(record());
    }
    took(me, was_abandoned, result);
    return true;
}

DWORD MutexObject::acquire(DWORD timeout_ms) {
    const DWORD me = current_thread_id();
    std::unique_lock<std::mutex> lk(m_);
    if (owner_ == me && !pending_) {
        if (count_ == 0xFFFFFFFFu) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        ++count_;
        return WAIT_OBJECT_0;
    }
    DWORD result = WAIT_TIMEOUT;
    if (!named_) {
        DWORD r = wait_until(
            lk, changed_, [&] { return try_take(me, result); }, timeout_ms);
        return r == WAIT_OBJECT_0 ? result : WAIT_TIMEOUT;
    }
    if (timeout_ms != INFINITE) {
        // The holder may be another process: poll the lock file.
        lk.unlock();
        DWORD r = wait_until(
            [&] {
                std::lock_guard<std::mutex> guard(m_);
                return try_take(me, result);
            },
            timeout_ms);
        return r == WAIT_OBJECT_0 ? result : WAIT_TIMEOUT;
    }
    // No time limit: first wait for the other threads of this process, then
    // block on the lock file until the process that holds it lets go (or dies).
    changed_.wait(lk, [&] { return owner_ == 0; });
    if (try_take(me, result)) return result;
    owner_ = me;
    pending_ = true;
    lk.unlock();
    bool locked = lock_.lock(true);
    lk.lock();
    pending_ = false;
    if (!locked) {
        owner_ = 0;
        changed_.notify_all();
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
    bool was_abandoned = !lock_.read_all().empty();
    lock_.replace(record());
    took(me, was_abandoned, result);
    return result;
}

bool MutexObject::release() {
    const DWORD me = current_thread_id();
    std::lock_guard<std::mutex> guard(m_);
    if (owner_ != me || pending_ || count_ == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    if (--count_ > 0) return true;
    if (named_) {
        lock_.replace("");
        lock_.unlock();
    }
    owner_ = 0;
    owned_list().remove(this);
    changed_.notify_all();
    return true;
}

void MutexObject::abandon(DWORD tid) {
    std::lock_guard<std::mutex> guard(m_);
    if (owner_ != tid || pending_) return;
    owner_ = 0;
    count_ = 0;
    if (named_) {
        // The record stays: whoever takes the lock next, in this process or
        // another, sees the abandonment.
        lock_.unlock();
    } else {
        abandoned_ = true;
    }
    changed_.notify_all();
}

struct NamedMutexes {
    std::mutex lock;
    std::map<std::u16string, std::weak_ptr<MutexObject>> by_name;
};

NamedMutexes& named_mutexes() {
    static NamedMutexes* n = new NamedMutexes;  // threads may outlive static destruction
    return *n;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

class ThreadObject : public Object {
public:
    explicit ThreadObject(DWORD id) : id(id) {}

    DWORD wait(DWORD timeout_ms) override {
        if (DWORD e = fault_check("WaitForSingleObject", std::to_string(id))) {
            SetLastError(e);
            return WAIT_FAILED;
        }
        std::unique_lock<std::mutex> lk(m);
        return wait_until(
            lk, ended, [this] { return done; }, timeout_ms);
    }

    void finish(DWORD code) {
        {
            std::lock_guard<std::mutex> guard(m);
            exit_code = code;
            done = true;
        }
        ended.notify_all();
    }

    const DWORD id;
    std::mutex m;
    std::condition_variable ended;
    bool done = false;
    DWORD exit_code = STILL_ACTIVE;
};

constexpr DWORD kStackSizeIsReservation = 0x00010000;  // STACK_SIZE_PARAM_IS_A_RESERVATION

// Threads CreateThread started whose routine has not returned yet. Counted
// up by the creating thread before CreateThread returns, so that whoever
// looks right after the call sees the new thread even before it runs.
std::atomic<int> running_threads{0};

void run_thread(const std::shared_ptr<ThreadObject>& t, LPTHREAD_START_ROUTINE start,
                LPVOID param) {
    this_thread_id = t->id;
    DWORD code;
    try {
        code = start(param);
    } catch (const ProcessEnded& e) {
        // Only under a test's ending hook: the process "ended" on this thread.
        code = static_cast<DWORD>(e.code);
    }
    // Before the end is seen: whoever waited for this thread and then takes
    // its mutexes must find them abandoned, not still owned; and no longer
    // counted as running.
    owned_list().abandon_all();
    running_threads.fetch_sub(1);
    t->finish(code);
}

}  // namespace

int program_threads() { return running_threads.load(); }

void sync_reset() {
    {
        NamedMutexes& n = named_mutexes();
        std::lock_guard<std::mutex> guard(n.lock);
        n.by_name.clear();
    }
    owned_list().list.clear();
}

namespace {
const bool sync_reset_registered = register_process_reset(ResetStage::sync, sync_reset);
}  // namespace

}  // namespace sim::os

using namespace sim::os;

// ---------------------------------------------------------------------------
// The OS calls
// ---------------------------------------------------------------------------

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    if (DWORD e = fault_check("CreateMutexW", lpName)) {
        SetLastError(e);
        return nullptr;
    }
    std::u16string name(sim::wview(lpName));
    if (name.empty()) {
        auto m = std::make_shared<MutexObject>(name);
        if (bInitialOwner) m->acquire(INFINITE);
        HANDLE h = handle_new(m);
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    NamedMutexes& n = named_mutexes();
    std::lock_guard<std::mutex> guard(n.lock);
    if (auto existing = n.by_name[name].lock()) {
        HANDLE h = handle_new(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto m = std::make_shared<MutexObject>(name);
    bool existed = false;
    if (!m->open_named(existed)) {
        n.by_name.erase(name);
        return nullptr;
    }
    n.by_name[name] = m;
    if (bInitialOwner && !existed) m->acquire(INFINITE);
    HANDLE h = handle_new(m);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto m = handle_get_as<MutexObject>(hMutex);
    if (!m) return FALSE;
    if (DWORD e = fault_check("ReleaseMutex", m->subject())) {
        SetLastError(e);
        return FALSE;
    }
    return m->release() ? TRUE : FALSE;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (DWORD e = fault_check("CreateThread")) {
        SetLastError(e);
        return nullptr;
    }
    if (!lpStartAddress || (dwCreationFlags & ~(CREATE_SUSPENDED | kStackSizeIsReservation))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto t = std::make_shared<ThreadObject>(next_thread_id.fetch_add(1));
    HANDLE h = handle_new(t);
    if (lpThreadId) *lpThreadId = t->id;
    running_threads.fetch_add(1);
    try {
        std::thread([t, lpStartAddress, lpParameter] {
            run_thread(t, lpStartAddress, lpParameter);
        }).detach();
    } catch (const std::system_error&) {
        running_threads.fetch_sub(1);
        handle_close(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return h;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (DWORD e = fault_check("GetExitCodeThread")) {
        SetLastError(e);
        return FALSE;
    }
    auto t = handle_get_as<ThreadObject>(hThread);
    if (!t) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(t->m);
    *lpExitCode = t->done ? t->exit_code : static_cast<DWORD>(STILL_ACTIVE);
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) { return current_thread_id(); }

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(host_process_id()); }

// Sleep moves the module's clock on by exactly its time and costs no wall
// time; it yields the host thread so that other threads and processes get on.
// Sleep(INFINITE) suspends the thread for good, as on the OS.
void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        note_waiting_idle();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (dwMilliseconds) vclock_advance_ms(dwMilliseconds);
    std::this_thread::yield();
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(vclock_now_ns() / 1000000ull); }
