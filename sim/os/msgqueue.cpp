#include "msgqueue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "../core/faults.h"
#include "../core/module.h"
#include "../core/wstr.h"
#include "devnotify.h"
#include "handles.h"
#include "last_error.h"
#include "named_objects.h"
#include "waits.h"

namespace sim::os {

namespace {

// One end of a queue: the handle's object.
class QueueHandle : public Object {
public:
    QueueHandle(std::shared_ptr<MessageQueue> q, bool reader) : queue(std::move(q)), read(reader) {}
    DWORD wait(DWORD timeout_ms) override { return queue->wait(!read, timeout_ms); }

    std::shared_ptr<MessageQueue> queue;
    const bool read;
};

// Named queues of this process, by module and name.
struct Names {
    std::mutex lock;
    std::map<std::pair<std::string, std::u16string>, std::weak_ptr<MessageQueue>> queues;
};

Names& names() {
    static Names* n = new Names;  // lives until the process ends
    return *n;
}

// The presence of a named queue in run/, kept while the queue lives.
struct Presence {
    ObjectPresence presence;
};

// A message too large for the queue's messages never arrives, as the OS's
// write of it would have failed; the trace says so, so that a volume whose
// notification was too long for a reader's queue is not a mystery.
void note_dropped(size_t bytes, DWORD max_message) {
    if (!module_attached()) return;
    char line[128];
    std::snprintf(
        line, sizeof line,
        "msgqueue: a %zu-byte message does not fit a queue of %u-byte messages: dropped\n", bytes,
        static_cast<unsigned>(max_message));
    module().append_log("trace.log", line);
}

}  // namespace

// --------------------------------------------------------------------------
// The queue
// --------------------------------------------------------------------------

MessageQueue::MessageQueue(DWORD max_messages, DWORD max_message)
    : max_messages_(max_messages), max_message_(max_message) {}

size_t MessageQueue::room_locked() const {
    if (max_messages_ == 0) return std::numeric_limits<size_t>::max();
    return messages_.size() >= max_messages_ ? 0 : max_messages_ - messages_.size();
}

bool MessageQueue::fill_locked() {
    for (auto& source : sources_) {
        size_t room = room_locked();
        if (room == 0) break;
        std::deque<QueuedMessage> in;
        source->pull(in, room);
        for (auto& m : in) {
            if (m.bytes.size() <= max_message_)
                messages_.push_back(std::move(m));
            else
                note_dropped(m.bytes.size(), max_message_);
        }
    }
    return !messages_.empty();
}

bool MessageQueue::idle_end() {
    return idle_wait_ends([this] {
        std::lock_guard<std::mutex> guard(lock_);
        if (fill_locked()) return false;
        for (auto& source : sources_)
            if (!source->drained()) return false;
        return true;
    });
}

DWORD MessageQueue::write(const void* data, DWORD size, DWORD timeout_ms, DWORD flags) {
    if (!data || size == 0) return ERROR_INVALID_PARAMETER;
    if (flags & ~static_cast<DWORD>(MSGQUEUE_MSGALERT)) return ERROR_INVALID_PARAMETER;
    if (size > max_message_) return ERROR_INSUFFICIENT_BUFFER;
    QueuedMessage m;
    m.bytes.assign(static_cast<const char*>(data), size);
    m.flags = flags;
    DWORD r = wait_until(
        [&] {
            std::lock_guard<std::mutex> guard(lock_);
            fill_locked();
            if (room_locked() == 0) return false;
            messages_.push_back(std::move(m));
            return true;
        },
        timeout_ms);
    return r == WAIT_OBJECT_0 ? 0 : ERROR_TIMEOUT;
}

DWORD MessageQueue::read(void* buffer, DWORD size, DWORD* bytes_read, DWORD timeout_ms,
                         DWORD* flags) {
    QueuedMessage m;
    bool got = false;
    wait_until(
        [&] {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (fill_locked()) {
                    m = std::move(messages_.front());
                    messages_.pop_front();
                    got = true;
                    return true;
                }
            }
            // The module ends an endless read as it ends an endless wait.
            return timeout_ms == INFINITE && idle_end();
        },
        timeout_ms);
    if (!got) return ERROR_TIMEOUT;
    // Too large for the buffer: the message is gone all the same.
    if (m.bytes.size() > size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, m.bytes.data(), m.bytes.size());
    *bytes_read = static_cast<DWORD>(m.bytes.size());
    if (flags) *flags = m.flags;
    return 0;
}

DWORD MessageQueue::wait(bool writer, DWORD timeout_ms) {
    bool idle = false;
    DWORD r = wait_until(
        [&] {
            {
                std::lock_guard<std::mutex> guard(lock_);
                bool has = fill_locked();
                if (writer ? room_locked() > 0 : has) return true;
            }
            if (!writer && timeout_ms == INFINITE && idle_end()) return idle = true;
            return false;
        },
        timeout_ms);
    if (idle) return WAIT_ABANDONED;  // the module ended the wait: nothing more will come
    return r;
}

void MessageQueue::add_source(std::shared_ptr<MessageSource> source) {
    std::lock_guard<std::mutex> guard(lock_);
    sources_.push_back(std::move(source));
}

void MessageQueue::remove_source(const MessageSource* source) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(sources_.begin(), sources_.end(),
                           [source](const auto& s) { return s.get() == source; });
    if (it == sources_.end()) return;
    // What was handed out before the request ended belongs to the queue.
    std::deque<QueuedMessage> in;
    (*it)->pull(in, std::numeric_limits<size_t>::max());
    for (auto& m : in) {
        if (m.bytes.size() <= max_message_)
            messages_.push_back(std::move(m));
        else
            note_dropped(m.bytes.size(), max_message_);
    }
    sources_.erase(it);
}

std::shared_ptr<MessageQueue> message_queue_of(HANDLE h) {
    auto q = handle_get_as<QueueHandle>(h);
    return q ? q->queue : nullptr;
}

}  // namespace sim::os

using namespace sim;
using namespace sim::os;

HANDLE WINAPI CreateMsgQueue(LPCWSTR lpszName, LPMSGQUEUEOPTIONS lpOptions) {
    if (DWORD e = fault_check("CreateMsgQueue", lpszName)) return fail<HANDLE>(e, nullptr);
    if (!lpOptions || lpOptions->dwSize != sizeof(MSGQUEUEOPTIONS) || lpOptions->cbMaxMessage == 0)
        return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    if (lpOptions->dwFlags & ~static_cast<DWORD>(MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN))
        return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    bool reader = lpOptions->bReadAccess != FALSE;
    if (!lpszName) {
        auto q = std::make_shared<MessageQueue>(lpOptions->dwMaxMessages, lpOptions->cbMaxMessage);
        HANDLE h = handle_new(std::make_shared<QueueHandle>(q, reader));
        SetLastError(ERROR_SUCCESS);
        return h;
    }

    std::u16string name(lpszName);
    if (name.empty() || name.size() > MAX_PATH || name.find(u'\\') != std::u16string::npos)
        return fail<HANDLE>(ERROR_INVALID_NAME, nullptr);
    if (!module_attached()) return fail<HANDLE>(ERROR_NOT_SUPPORTED, nullptr);
    Names& n = names();
    std::lock_guard<std::mutex> guard(n.lock);
    auto key = std::make_pair(module().dir().string(), name);
    if (auto q = n.queues[key].lock()) {
        // The other end of a queue this process has: the queue's own sizes hold.
        HANDLE h = handle_new(std::make_shared<QueueHandle>(q, reader));
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto file = object_file("msgq-", name);
    if (!file) return fail<HANDLE>(ERROR_INVALID_NAME, nullptr);
    auto presence = std::make_shared<Presence>();
    bool existed = false;
    if (!presence->presence.join(*file, {}, existed))
        return fail<HANDLE>(ERROR_OUTOFMEMORY, nullptr);
    if (existed) return fail<HANDLE>(ERROR_NOT_SUPPORTED, nullptr);  // see msgqueue.h
    auto q = std::make_shared<MessageQueue>(lpOptions->dwMaxMessages, lpOptions->cbMaxMessage);
    q->presence = presence;
    n.queues[key] = q;
    HANDLE h = handle_new(std::make_shared<QueueHandle>(q, reader));
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL WINAPI ReadMsgQueue(HANDLE hMsgQ, LPVOID lpBuffer, DWORD cbBufferSize,
                         LPDWORD lpNumberOfBytesRead, DWORD dwTimeout, DWORD* pdwFlags) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    auto q = handle_get_as<QueueHandle>(hMsgQ);
    if (!q) return FALSE;
    if (DWORD e = fault_check("ReadMsgQueue")) return fail(e, FALSE);
    if (!q->read) return fail(ERROR_ACCESS_DENIED, FALSE);
    if (!lpBuffer || !lpNumberOfBytesRead) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD e = q->queue->read(lpBuffer, cbBufferSize, lpNumberOfBytesRead, dwTimeout, pdwFlags);
    if (e) return fail(e, FALSE);
    return TRUE;
}

BOOL WINAPI WriteMsgQueue(HANDLE hMsgQ, LPVOID lpBuffer, DWORD cbDataSize, DWORD dwTimeout,
                          DWORD dwFlags) {
    auto q = handle_get_as<QueueHandle>(hMsgQ);
    if (!q) return FALSE;
    if (DWORD e = fault_check("WriteMsgQueue")) return fail(e, FALSE);
    if (q->read) return fail(ERROR_ACCESS_DENIED, FALSE);
    DWORD e = q->queue->write(lpBuffer, cbDataSize, dwTimeout, dwFlags);
    if (e) return fail(e, FALSE);
    return TRUE;
}

BOOL WINAPI CloseMsgQueue(HANDLE hMsgQ) {
    if (!handle_get_as<QueueHandle>(hMsgQ)) return FALSE;
    if (DWORD e = fault_check("CloseMsgQueue")) return fail(e, FALSE);
    return handle_close(hMsgQ) ? TRUE : FALSE;
}
