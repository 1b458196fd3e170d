// Share modes across the processes of one module: a file held open by a
// file_holder process refuses what its share mode refuses, to this process
// as to any other, until the holder closes it or is killed.
#include <filesystem>
#include <string>

#include "core/wstr.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

const DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// file_holder's letters for access or share flags.
std::string letters(DWORD flags, DWORD read_flag, DWORD write_flag) {
    std::string out;
    if (flags & read_flag) out += 'r';
    if (flags & write_flag) out += 'w';
    return out.empty() ? "-" : out;
}

// A file_holder process on the test's module, holding PATH open.
class FileHolder {
public:
    FileHolder(const fs::path& module, const std::string& tag, DWORD access, DWORD share,
               const std::string& path)
        : base_(module / tag),
          process_({tessaro_test::bin("file_holder"), "--module", module.string(), tag,
                    letters(access, GENERIC_READ, GENERIC_WRITE),
                    letters(share, FILE_SHARE_READ, FILE_SHARE_WRITE), path}) {}

    // Waits for the open; its result: "open" or "error N".
    std::string ready() {
        if (!process_.started() || !process_.wait_for_file(base_.string() + ".ready"))
            return "no answer";
        std::string s = sim::read_file(base_.string() + ".ready");
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Lets it close the file, and waits until it has.
    bool close() {
        sim::write_file_atomic(base_.string() + ".stop", "stop\n");
        return process_.wait_for_file(base_.string() + ".closed") && process_.join() == 0;
    }
    void kill() { process_.kill(); }

private:
    fs::path base_;
    tessaro_test::Background process_;
};

class Share : public tessaro_test::ModuleTest {
protected:
    fs::path host(const std::string& rel) { return mod().fs_root() / rel; }
    void put(const std::string& rel, const std::string& data) {
        tessaro_test::spit(host(rel), data);
    }
    HANDLE open(const WCHAR* path, DWORD access, DWORD share) {
        return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    // CreateFileW's error, 0 when it opened (the handle is closed again).
    DWORD open_error(const WCHAR* path, DWORD access, DWORD share) {
        HANDLE h = open(path, access, share);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return 0;
    }
    std::string read_all(HANDLE h) {
        char buf[256];
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return "<read failed>";
        return std::string(buf, n);
    }
};

struct CrossCase {
    DWORD held_access, held_share;  // the holder's open
    DWORD access, share;            // this process's open
    bool opens;
};

// Each side's data access must be allowed by the other side's share mode,
// whichever process the other side is in. The holder opens the file by
// another spelling of its name, and reaches the module by another spelling
// of the module's directory.
TEST_F(Share, AnotherProcessesHandleRefusesWhatItsShareModeRefuses) {
    const CrossCase cases[] = {
        {R, 0, R, SRW, false},   // Flashwright reading its image: shares nothing
        {R, 0, 0, 0, true},      // a query-only open takes part in no check
        {R, SR, R, SR, true},    // two readers that share reading
        {R, SR, W, SRW, false},  // the holder does not share writing
        {R, SRW, W, SR, true},   // it does, and this writer shares its reading
        {R, SRW, R, SW, false},  // this open does not share the holder's reading
        {W, SR, R, SR, false},   // this open does not share the holder's writing
        {W, SR, R, SRW, true},    {RW, SRW, RW, SRW, true},
        {RW, SR, RW, SRW, false}, {0, 0, RW, 0, true},  // a query-only holder blocks no open
    };
    put("Data/Image.bin", "image");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "holder " << std::hex << c.held_access << "/"
                                        << c.held_share << ", then " << c.access << "/" << c.share);
        FileHolder holder(dir / "fs" / "..", "h" + std::to_string(n++), c.held_access, c.held_share,
                          "\\DATA\\image.BIN");
        ASSERT_EQ(holder.ready(), "open");
        DWORD held_error = open_error(u"\\data\\IMAGE.bin", c.access, c.share);
        EXPECT_EQ(held_error, c.opens ? 0u : static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        ASSERT_TRUE(holder.close());
        // The holder's close lifts its restriction.
        EXPECT_EQ(open_error(u"\\data\\IMAGE.bin", c.access, c.share), 0u);
    }
}

// This process's handles are seen by the others just the same.
TEST_F(Share, ThisProcessesHandleRefusesAnotherProcess) {
    put("log.txt", "entries");
    HANDLE h = open(u"\\log.txt", W, SR);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    {
        FileHolder reader(dir, "reader", R, SRW, "\\LOG.TXT");
        EXPECT_EQ(reader.ready(), "open");  // reading is shared, and it shares writing
        ASSERT_TRUE(reader.close());
    }
    FileHolder writer(dir, "writer", W, SRW, "\\log.txt");
    EXPECT_EQ(writer.ready(), "error " + std::to_string(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
    FileHolder again(dir, "again", W, SRW, "\\log.txt");
    EXPECT_EQ(again.ready(), "open");
    ASSERT_TRUE(again.close());
}

struct HeldCase {
    DWORD held_access, held_share;
};

// A file another process holds open, in whatever mode, can neither be
// deleted nor copied over, and is left whole; a source it writes without
// sharing reading cannot be copied. Once the holder has closed the file or
// been killed, the same calls succeed.
TEST_F(Share, DeleteAndCopyWaitForAnotherProcessesHandle) {
    const HeldCase cases[] = {{R, 0}, {RW, SRW}, {0, SRW}};
    int n = 0;
    for (bool killed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (killed ? "killed" : "closed") << " holder "
                                            << std::hex << c.held_access << "/" << c.held_share);
            put("Temp/held.bin", "held");
            put("new.bin", "new");
            FileHolder holder(dir, "h" + std::to_string(n++), c.held_access, c.held_share,
                              "\\temp\\HELD.bin");
            ASSERT_EQ(holder.ready(), "open");
            EXPECT_FALSE(CopyFileW(u"\\new.bin", u"\\Temp\\held.bin", FALSE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            EXPECT_FALSE(DeleteFileW(u"\\Temp\\held.bin"));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            EXPECT_EQ(tessaro_test::slurp(host("Temp/held.bin")), "held");
            // Only a writer that does not share reading keeps it from being read.
            bool readable = !(c.held_access & W) || (c.held_share & SR);
            EXPECT_EQ(CopyFileW(u"\\Temp\\held.bin", u"\\copy.bin", FALSE),
                      readable ? TRUE : FALSE);
            if (killed) {
                holder.kill();
            } else {
                ASSERT_TRUE(holder.close());
            }
            EXPECT_TRUE(CopyFileW(u"\\new.bin", u"\\Temp\\held.bin", FALSE)) << GetLastError();
            EXPECT_EQ(tessaro_test::slurp(host("Temp/held.bin")), "new");
            EXPECT_TRUE(DeleteFileW(u"\\Temp\\held.bin")) << GetLastError();
            EXPECT_FALSE(fs::exists(host("Temp/held.bin")));
        }
    }
}

// A holder killed while it holds the file blocks nothing, even the most
// exclusive open, and a truncating one finds the data the holder left.
TEST_F(Share, AKilledHoldersHandleBlocksNothing) {
    put("image.nb0", "0123456789");
    FileHolder holder(dir, "h", RW, 0, "\\image.nb0");
    ASSERT_EQ(holder.ready(), "open");
    EXPECT_EQ(open_error(u"\\image.nb0", R, SRW), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE t = CreateFileW(u"\\image.nb0", W, SRW, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    EXPECT_EQ(t, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(tessaro_test::slurp(host("image.nb0")),
              "0123456789");  // a refused open truncates nothing
    holder.kill();
    HANDLE h = open(u"\\image.nb0", RW, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(read_all(h), "0123456789");
    // Now this process holds it exclusively: another process is refused.
    FileHolder second(dir, "second", R, SRW, "\\image.nb0");
    EXPECT_EQ(second.ready(), "error " + std::to_string(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
}

}  // namespace
