// The module's notification database (notifications.toml): a fuzzed file is
// either refused (every call fails, the file stays) or read; what was read
// is handed out by the query calls whole and terminated, and a registration
// added and removed again through CeRunAppAtEvent leaves the others as they
// were, across the file being written and read back.
#include <cstring>
#include <fstream>
#include <memory>

#include "core/module.h"
#include "core/wstr.h"
#include "fuzz_module.h"
#include "os/notifications.h"

namespace {

std::string show(const std::vector<sim::os::Registration>& list) {
    std::string out;
    for (const auto& r : list)
        out += std::to_string(r.id) + " " + std::to_string(r.event) + " \"" +
               sim::to_utf8(r.application) + "\"\n";
    return out;
}

bool same(const std::vector<sim::os::Registration>& a,
          const std::vector<sim::os::Registration>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].event != b[i].event || a[i].application != b[i].application)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::module();
    // Every handle a query hands out stays in the process's table: now and
    // then the process is "restarted" to drop them (not every input: that
    // costs more than the input's run).
    static unsigned runs = 0;
    if (runs++ % 256 == 0) fuzz::reattach();
    std::filesystem::path file = sim::module().dir() / "notifications.toml";
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    DWORD needed = 0;
    BOOL ok = CeGetUserNotificationHandles(nullptr, 0, &needed);
    if (!ok && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        // Refused: nothing changes it, not even a new registration.
        WCHAR app[] = u"\\x.exe";
        FUZZ_CHECK(!CeRunAppAtEvent(app, NOTIFICATION_EVENT_TIME_CHANGE));
        FUZZ_CHECK(sim::read_file(file) == text);
        return 0;
    }
    std::vector<sim::os::Registration> before = sim::os::notifications_list();
    FUZZ_CHECK(needed == before.size());
    std::vector<HANDLE> handles(needed + 1);
    DWORD got = 0;
    FUZZ_CHECK(CeGetUserNotificationHandles(handles.data(), needed, &got) && got == needed);
    for (DWORD i = 0; i < got; ++i) {
        DWORD bytes = 0;
        FUZZ_CHECK(!CeGetUserNotification(handles[i], 0, &bytes, nullptr));
        std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
        FUZZ_CHECK(CeGetUserNotification(handles[i], bytes, &bytes, buffer.get()));
        CE_NOTIFICATION_INFO_HEADER header;
        std::memcpy(&header, buffer.get(), sizeof header);
        CE_NOTIFICATION_TRIGGER trigger;
        FUZZ_CHECK(reinterpret_cast<BYTE*>(header.pcent) + sizeof trigger <= buffer.get() + bytes);
        std::memcpy(&trigger, header.pcent, sizeof trigger);
        FUZZ_CHECK(static_cast<LONG>(trigger.dwEvent) == before[i].event);
        const WCHAR* app = trigger.lpszApplication;
        size_t room = static_cast<size_t>(buffer.get() + bytes -
                                          reinterpret_cast<BYTE*>(const_cast<WCHAR*>(app))) /
                      2;
        size_t n = 0;
        while (n < room && app[n]) ++n;
        FUZZ_CHECK_MSG(n < room, "application path without its terminator");
        FUZZ_CHECK(std::u16string(app, n) == before[i].application);
    }

    WCHAR added[] = u"\\fuzz\\added.exe";
    if (CeRunAppAtEvent(added, NOTIFICATION_EVENT_TIME_CHANGE)) {
        std::vector<sim::os::Registration> with = sim::os::notifications_list();
        FUZZ_CHECK(with.size() == before.size() + 1);
        // The registrations read from the file come back the same once
        // written out; the new one is last.
        FUZZ_CHECK_MSG(
            same(std::vector<sim::os::Registration>(with.begin(), with.end() - 1), before),
            show(before) + "---\n" + show(with));
        FUZZ_CHECK(with.back().application == added);
        FUZZ_CHECK(CeRunAppAtEvent(added, NOTIFICATION_EVENT_NONE));
        std::vector<sim::os::Registration> after = sim::os::notifications_list();
        std::vector<sim::os::Registration> kept;
        for (const auto& r : before)
            if (!sim::equal_nocase(r.application, added)) kept.push_back(r);
        FUZZ_CHECK(same(after, kept));
    }
    return 0;
}
