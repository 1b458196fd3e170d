// Message queues: options, reading and writing, time-outs in virtual time,
// waits on the handle.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ce.h"
#include "core/faults.h"
#include "core/vclock.h"
#include "os/named_objects.h"
#include "support/module_fixture.h"

namespace {

MSGQUEUEOPTIONS options(BOOL read, DWORD max_messages = 0, DWORD max_message = 96) {
    MSGQUEUEOPTIONS o;
    o.dwSize = sizeof o;
    o.dwFlags = 0;
    o.dwMaxMessages = max_messages;
    o.cbMaxMessage = max_message;
    o.bReadAccess = read;
    return o;
}

class MsgQueueTest : public tessaro_test::ModuleTest {
protected:
    // Both ends of a named queue of this process.
    void open_pair(const WCHAR* name, DWORD max_messages = 0, DWORD max_message = 96) {
        MSGQUEUEOPTIONS r = options(TRUE, max_messages, max_message);
        MSGQUEUEOPTIONS w = options(FALSE, max_messages, max_message);
        reader = CreateMsgQueue(name, &r);
        ASSERT_NE(reader, nullptr);
        writer = CreateMsgQueue(name, &w);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    BOOL put(const std::string& text, DWORD flags = 0, DWORD timeout = 0) {
        return WriteMsgQueue(writer, const_cast<char*>(text.data()),
                             static_cast<DWORD>(text.size()), timeout, flags);
    }
    HANDLE reader = nullptr, writer = nullptr;
};

TEST_F(MsgQueueTest, OptionsAreChecked) {
    struct Case {
        const char* what;
        DWORD size, flags, max_message;
    };
    const Case cases[] = {
        {"size 19", 19, 0, 96},        {"size 21", 21, 0, 96},        {"size 0", 0, 0, 96},
        {"no message size", 20, 0, 0}, {"unknown flag", 20, 0x4, 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MSGQUEUEOPTIONS o = options(TRUE);
        o.dwSize = c.size;
        o.dwFlags = c.flags;
        o.cbMaxMessage = c.max_message;
        SetLastError(0);
        EXPECT_EQ(CreateMsgQueue(nullptr, &o), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(CreateMsgQueue(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The launcher's queue: unnamed, unlimited, 96-byte messages, read access.
    MSGQUEUEOPTIONS o = options(TRUE);
    o.dwFlags = MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN;
    HANDLE q = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(CloseMsgQueue(q));
    EXPECT_FALSE(CloseMsgQueue(q));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    sim::os::fault_inject("CreateMsgQueue", ERROR_OUTOFMEMORY);
    EXPECT_EQ(CreateMsgQueue(nullptr, &o), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
}

TEST_F(MsgQueueTest, MessagesArriveInOrderWithTheirSizeAndFlags) {
    open_pair(u"order");
    ASSERT_TRUE(put("first"));
    ASSERT_TRUE(put("second message", MSGQUEUE_MSGALERT));
    char buf[96];
    DWORD n = 99, flags = 99;
    ASSERT_TRUE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(std::string(buf, n), "first");
    EXPECT_EQ(flags, 0u);
    ASSERT_TRUE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(std::string(buf, n), "second message");
    EXPECT_EQ(flags, static_cast<DWORD>(MSGQUEUE_MSGALERT));
    EXPECT_FALSE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(n, 0u);
}

TEST_F(MsgQueueTest, EachEndDoesOnlyItsOwnJob) {
    open_pair(u"ends");
    char buf[8] = "x";
    DWORD n = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(writer, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(WriteMsgQueue(reader, buf, 1, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ReadMsgQueue(reader, nullptr, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteMsgQueue(writer, buf, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(MsgQueueTest, AMessageTooLargeForTheBufferIsDropped) {
    open_pair(u"small");
    ASSERT_TRUE(put("0123456789"));
    ASSERT_TRUE(put("ok"));
    char buf[4];
    DWORD n = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(std::string(buf, n), "ok");
}

TEST_F(MsgQueueTest, WritesAreBoundedByTheQueuesSizes) {
    open_pair(u"bounded", 2, 8);
    EXPECT_FALSE(put("123456789"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(put("a"));
    ASSERT_TRUE(put("b"));
    EXPECT_EQ(WaitForSingleObject(writer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD before = GetTickCount();
    EXPECT_FALSE(put("c", 0, 300));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(GetTickCount() - before, 300u);
    char buf[8];
    DWORD n = 0, flags = 0;
    ASSERT_TRUE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(WaitForSingleObject(writer, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(put("c"));
}

TEST_F(MsgQueueTest, TimeOutsRunInVirtualTime) {
    MSGQUEUEOPTIONS o = options(TRUE);
    HANDLE q = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(q, nullptr);
    char buf[96];
    DWORD n = 0, flags = 0;
    const DWORD timeouts[] = {0, 1, 250, 10000};
    for (DWORD t : timeouts) {
        SCOPED_TRACE(t);
        DWORD before = GetTickCount();
        EXPECT_FALSE(ReadMsgQueue(q, buf, sizeof buf, &n, t, &flags));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
        EXPECT_EQ(GetTickCount() - before, t);
        before = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(q, t), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(GetTickCount() - before, t);
    }
    CloseMsgQueue(q);
}

TEST_F(MsgQueueTest, AWaitOnTheHandleSeesAMessageWithoutTakingIt) {
    open_pair(u"wait");
    ASSERT_TRUE(put("m"));
    EXPECT_EQ(WaitForSingleObject(reader, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(reader, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    char buf[8];
    DWORD n = 0, flags = 0;
    ASSERT_TRUE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    EXPECT_EQ(WaitForSingleObject(reader, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(MsgQueueTest, AnEndlessWaitEndsWhenAMessageComes) {
    open_pair(u"endless");
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(reader, INFINITE); });
    // Real time passes; the waiter must still be waiting for the message.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), 0xDEADu);
    ASSERT_TRUE(put("wake"));
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_OBJECT_0));

    char buf[8];
    DWORD n = 0, flags = 0;
    BOOL ok = FALSE;
    ASSERT_TRUE(ReadMsgQueue(reader, buf, sizeof buf, &n, 0, &flags));
    std::thread blocked_reader(
        [&] { ok = ReadMsgQueue(reader, buf, sizeof buf, &n, INFINITE, &flags); });
    ASSERT_TRUE(put("next"));
    blocked_reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(buf, n), "next");
}

TEST_F(MsgQueueTest, ANameAnotherProcessHasOpenIsRefused) {
    // Another holder of the name's presence file, as another process would be.
    sim::os::ObjectPresence other;
    bool existed = true;
    ASSERT_TRUE(other.join(*sim::os::object_file("msgq-", u"shared"), {}, existed));
    MSGQUEUEOPTIONS o = options(TRUE);
    EXPECT_EQ(CreateMsgQueue(u"shared", &o), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // A name of its own is fine.
    HANDLE q = CreateMsgQueue(u"mine", &o);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
