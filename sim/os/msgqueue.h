// Point-to-point message queues: CreateMsgQueue, ReadMsgQueue, WriteMsgQueue,
// CloseMsgQueue, and WaitForSingleObject on a queue handle.
//
// A queue is created with read or write access (MSGQUEUEOPTIONS.bReadAccess);
// a handle reads or writes, never both. Reading takes the oldest message;
// a message larger than the reader's buffer fails the read with
// ERROR_INSUFFICIENT_BUFFER and is dropped, as the OS does. A wait on a read
// handle is signalled while a message waits, on a write handle while the
// queue has room. Time-outs run in the module's virtual time (waits.h).
//
// Messages also come from outside the process: a device notification request
// (devnotify.h) is a MessageSource whose messages other processes leave in
// run/; the queue pulls them in whenever its reader looks.
//
// Not modelled: broken queues (MSGQUEUE_ALLOW_BROKEN changes nothing: a read
// never fails because the writers have gone), and a named queue shared with
// another process. Names are shared by the handles of one process; a name
// that another process of the module has open fails with ERROR_NOT_SUPPORTED
// rather than giving a queue that silently reaches no one.
//
// The module may end an INFINITE wait of a reader (see devnotify.h,
// `tessaro boot --until-idle`): WaitForSingleObject then returns
// WAIT_ABANDONED and ReadMsgQueue FALSE with ERROR_TIMEOUT.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce.h"

namespace sim::os {

struct QueuedMessage {
    std::string bytes;
    DWORD flags = 0;  // MSGQUEUE_MSGALERT or 0
};

// Messages that reach a queue from outside the process.
class MessageSource {
public:
    virtual ~MessageSource() = default;
    // Appends waiting messages to `out`, oldest first, at most `room` of them.
    virtual void pull(std::deque<QueuedMessage>& out, size_t room) = 0;
    // True when nothing waits in the source.
    virtual bool drained() = 0;
};

class MessageQueue {
public:
    MessageQueue(DWORD max_messages, DWORD max_message);

    DWORD max_message() const { return max_message_; }

    // The calls of the API, returning 0 or the error.
    DWORD write(const void* data, DWORD size, DWORD timeout_ms, DWORD flags);
    DWORD read(void* buffer, DWORD size, DWORD* bytes_read, DWORD timeout_ms, DWORD* flags);
    // WAIT_OBJECT_0 while a message waits (or, for `writer`, while there is room).
    DWORD wait(bool writer, DWORD timeout_ms);

    void add_source(std::shared_ptr<MessageSource> source);
    // Takes in what the source still holds, then forgets it.
    void remove_source(const MessageSource* source);

    // A named queue keeps its presence file open here (named_objects.h).
    std::shared_ptr<void> presence;

private:
    size_t room_locked() const;
    // Pulls the sources; true when a message waits. Call with lock_ held.
    bool fill_locked();
    // The module ends this reader's endless wait. Call without lock_.
    bool idle_end();

    const DWORD max_messages_;  // 0: no limit
    const DWORD max_message_;
    std::mutex lock_;
    std::deque<QueuedMessage> messages_;
    std::vector<std::shared_ptr<MessageSource>> sources_;
};

// The queue behind a queue handle (either end), or null with
// ERROR_INVALID_HANDLE.
std::shared_ptr<MessageQueue> message_queue_of(HANDLE h);

}  // namespace sim::os
