// User notifications: CeRunAppAtEvent, CeGetUserNotificationHandles,
// CeGetUserNotification, and the platform starting the applications
// registered for an event.
//
// The database is the module's: notifications.toml in the module directory,
// read and written under its own lock file, so every process of the module
// sees one list and the list outlives runs and power-ons. Each registration
// has an id that is never reused; a process hands out one HANDLE per
// registration (a table handle, the same one on every query), so a program
// can compare the handles of two queries.
//
// CeRunAppAtEvent as the OS documents it: each call for an event adds a
// registration of the application (a second call for the same application
// and event adds a second one); NOTIFICATION_EVENT_NONE removes every
// registration of the application, its path compared without regard to
// letter case. CeGetUserNotification copies a CE_NOTIFICATION_INFO_HEADER,
// then the CE_NOTIFICATION_TRIGGER it points to, then the application path
// the trigger points to, all inside the caller's buffer; an application
// started at an event has no user notification (pceun is null) and no
// arguments (lpszArguments is null).
//
// Not modelled: timed notifications and user notifications with dialogs or
// sounds (CeSetUserNotificationEx and the rest of the API), the events the
// platform here never raises (only the time change starts applications:
// SetSystemTime raises it).
#include "notifications.h"

#include <toml++/toml.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "../core/faults.h"
#include "../core/host_file.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/wstr.h"
#include "handles.h"
#include "last_error.h"

namespace fs = std::filesystem;

namespace sim::os {

namespace {

// The command lines with which the platform starts an application at an
// event (the OS's APP_RUN_* strings).
struct EventLine {
    LONG event;
    const char16_t* cmdline;
};
constexpr EventLine kEventLines[] = {
    {NOTIFICATION_EVENT_TIME_CHANGE, u"AppRunAfterTimeChange"},
    {NOTIFICATION_EVENT_SYNC_END, u"AppRunAfterSync"},
    {NOTIFICATION_EVENT_DEVICE_CHANGE, u"AppRunDeviceChange"},
    {NOTIFICATION_EVENT_RS232_DETECTED, u"AppRunAtRs232Detect"},
    {NOTIFICATION_EVENT_RESTORE_END, u"AppRunAfterRestore"},
    {NOTIFICATION_EVENT_WAKEUP, u"AppRunAfterWakeup"},
    {NOTIFICATION_EVENT_TZ_CHANGE, u"AppRunAtTzChange"},
};

bool known_event(LONG event) {
    for (const EventLine& e : kEventLines)
        if (e.event == event) return true;
    return false;
}

// An application path the database can hold: no control characters (the
// file's writer turns a leading line break into one that reading drops, and
// no file name holds one) and no unpaired surrogates (UTF-8 cannot hold them).
bool storable(std::u16string_view app) {
    for (size_t i = 0; i < app.size(); ++i) {
        char16_t c = app[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= app.size() || app[i + 1] < 0xDC00 || app[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

fs::path db_file() { return module().dir() / "notifications.toml"; }
fs::path db_lock() { return module().dir() / "notifications.lock"; }

struct Database {
    uint32_t next_id = 1;
    std::vector<Registration> list;
};

// Reads the database; false when the file is there but not one (then the
// calls fail rather than overwrite it).
bool load(Database& db) {
    std::string text;
    bool exists = false;
    if (!host::read_whole(db_file(), text, exists)) return false;
    if (!exists) return true;
    try {
        toml::table t = toml::parse(text, db_file().string());
        // Integers only (value_exact): toml++ casts a float before it checks
        // its range.
        auto next = t["next-id"].value_exact<int64_t>();
        if (!next || *next < 1 || *next > 0xFFFFFFFFll) return false;
        db.next_id = static_cast<uint32_t>(*next);
        if (const toml::array* arr = t["notification"].as_array()) {
            for (const toml::node& n : *arr) {
                const toml::table* e = n.as_table();
                if (!e) return false;
                auto id = (*e)["id"].value_exact<int64_t>();
                auto event = (*e)["event"].value_exact<int64_t>();
                auto app = (*e)["application"].value<std::string>();
                if (!id || *id < 1 || *id >= *next || !event ||
                    !known_event(static_cast<LONG>(*event)) || !app || app->empty() ||
                    !storable(from_utf8(*app)))
                    return false;
                // Ids are never reused: one held twice is no database (its
                // handles could not tell the two apart).
                for (const Registration& r : db.list)
                    if (r.id == static_cast<uint32_t>(*id)) return false;
                db.list.push_back(Registration{static_cast<uint32_t>(*id),
                                               static_cast<LONG>(*event), from_utf8(*app)});
            }
        }
    } catch (const toml::parse_error&) {
        return false;
    }
    return true;
}

bool store(const Database& db) {
    toml::table t;
    t.insert_or_assign("next-id", static_cast<int64_t>(db.next_id));
    toml::array arr;
    for (const Registration& r : db.list) {
        toml::table e;
        e.insert_or_assign("id", static_cast<int64_t>(r.id));
        e.insert_or_assign("event", static_cast<int64_t>(r.event));
        e.insert_or_assign("application", to_utf8(r.application));
        arr.push_back(std::move(e));
    }
    t.insert_or_assign("notification", std::move(arr));
    std::ostringstream out;
    out << "# The module's user notifications: applications started at system events\n"
        << t << "\n";
    try {
        write_file_atomic(db_file(), out.str());
    } catch (const ModuleError&) {
        return false;
    }
    return true;
}

// The object behind a notification handle of this process.
class NotificationObject : public Object {
public:
    explicit NotificationObject(uint32_t id) : id(id) {}
    const uint32_t id;
};

std::mutex handles_lock;
std::map<uint32_t, HANDLE> handles_by_id;

HANDLE handle_of(uint32_t id) {
    std::lock_guard<std::mutex> guard(handles_lock);
    auto it = handles_by_id.find(id);
    if (it != handles_by_id.end()) {
        auto object = std::dynamic_pointer_cast<NotificationObject>(handle_get(it->second));
        if (object && object->id == id) return it->second;
    }
    HANDLE h = handle_new(std::make_shared<NotificationObject>(id));
    handles_by_id[id] = h;
    return h;
}

size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

std::vector<Registration> notifications_list() {
    host::Lock guard(db_lock());
    Database db;
    if (!load(db)) return {};
    return db.list;
}

std::string notifications_problem() {
    host::Lock guard(db_lock());
    Database db;
    if (load(db)) return "";
    std::string file = db_file().string(), text;
    bool exists = false;
    if (!host::read_whole(db_file(), text, exists)) return "cannot read " + file;
    try {
        (void)toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << file << " is not a notification database: " << e.description() << " (line "
            << e.source().begin.line << ")";
        return msg.str();
    }
    return file +
           " is not a notification database (a next-id, then notifications each of an "
           "id below it, a known event and an application)";
}

std::u16string notification_command_line(LONG event) {
    for (const EventLine& e : kEventLines)
        if (e.event == event) return e.cmdline;
    return {};
}

void notifications_fire(LONG event) {
    if (!module_attached()) return;
    std::u16string cmdline = notification_command_line(event);
    if (cmdline.empty()) return;
    DWORD saved = GetLastError();
    for (const Registration& r : notifications_list()) {
        if (r.event != event) continue;
        std::u16string app = r.application;
        std::u16string line = cmdline;
        PROCESS_INFORMATION pi = {};
        // An application that cannot be started is passed over, as the
        // platform's notification engine does.
        if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           nullptr, &pi)) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
    SetLastError(saved);
}

void notifications_reset() {
    std::lock_guard<std::mutex> guard(handles_lock);
    handles_by_id.clear();
}

namespace {
const bool notifications_reset_registered =
    register_process_reset(ResetStage::notifications, notifications_reset);
}  // namespace

}  // namespace sim::os

using namespace sim;
using namespace sim::os;

BOOL WINAPI CeRunAppAtEvent(WCHAR* pwszAppName, LONG lWhichEvent) {
    if (DWORD e = fault_check("CeRunAppAtEvent", pwszAppName)) return fail(e);
    std::u16string_view app = wview(pwszAppName);
    if (app.empty() || app.size() >= MAX_PATH || !storable(app))
        return fail(ERROR_INVALID_PARAMETER);
    if (lWhichEvent != NOTIFICATION_EVENT_NONE && !known_event(lWhichEvent))
        return fail(ERROR_INVALID_PARAMETER);
    host::Lock guard(db_lock());
    if (!guard.held()) return fail(ERROR_GEN_FAILURE);
    Database db;
    if (!load(db)) return fail(ERROR_GEN_FAILURE);
    if (lWhichEvent == NOTIFICATION_EVENT_NONE) {
        size_t before = db.list.size();
        std::vector<Registration> kept;
        for (Registration& r : db.list)
            if (!equal_nocase(r.application, app)) kept.push_back(std::move(r));
        db.list.swap(kept);
        if (db.list.size() != before && !store(db)) return fail(ERROR_GEN_FAILURE);
    } else {
        if (db.next_id == 0xFFFFFFFFu) return fail(ERROR_OUTOFMEMORY);
        db.list.push_back(Registration{db.next_id++, lWhichEvent, std::u16string(app)});
        if (!store(db)) return fail(ERROR_GEN_FAILURE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI CeGetUserNotificationHandles(HANDLE* rghNotifications, DWORD cHandles,
                                         LPDWORD pcHandlesNeeded) {
    if (DWORD e = fault_check("CeGetUserNotificationHandles")) return fail(e);
    if (!pcHandlesNeeded || (cHandles > 0 && !rghNotifications))
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<Registration> list;
    {
        host::Lock guard(db_lock());
        if (!guard.held()) return fail(ERROR_GEN_FAILURE);
        Database db;
        if (!load(db)) return fail(ERROR_GEN_FAILURE);
        list = std::move(db.list);
    }
    *pcHandlesNeeded = static_cast<DWORD>(list.size());
    if (cHandles < list.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    for (size_t i = 0; i < list.size(); ++i) rghNotifications[i] = handle_of(list[i].id);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI CeGetUserNotification(HANDLE hNotification, DWORD cBufferSize, LPDWORD pcBytesNeeded,
                                  LPBYTE pBuffer) {
    if (DWORD e = fault_check("CeGetUserNotification")) return fail(e);
    auto object = handle_get_as<NotificationObject>(hNotification);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (!pcBytesNeeded) return fail(ERROR_INVALID_PARAMETER);
    Registration reg{};
    bool found = false;
    {
        host::Lock guard(db_lock());
        if (!guard.held()) return fail(ERROR_GEN_FAILURE);
        Database db;
        if (!load(db)) return fail(ERROR_GEN_FAILURE);
        for (const Registration& r : db.list)
            if (r.id == object->id) {
                reg = r;
                found = true;
            }
    }
    // A registration removed since the handles were taken.
    if (!found) return fail(ERROR_INVALID_HANDLE);

    const size_t header_at = 0;
    const size_t trigger_at = align_up(sizeof(CE_NOTIFICATION_INFO_HEADER), alignof(void*));
    const size_t app_at = align_up(trigger_at + sizeof(CE_NOTIFICATION_TRIGGER), alignof(WCHAR));
    const size_t needed = app_at + (reg.application.size() + 1) * sizeof(WCHAR);
    *pcBytesNeeded = static_cast<DWORD>(needed);
    if (!pBuffer || cBufferSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);

    // Written with memcpy: the caller's buffer need not be aligned.
    CE_NOTIFICATION_TRIGGER trigger;
    std::memset(&trigger, 0, sizeof trigger);
    trigger.dwSize = sizeof(CE_NOTIFICATION_TRIGGER);
    trigger.dwType = CNT_EVENT;
    trigger.dwEvent = static_cast<DWORD>(reg.event);
    trigger.lpszApplication = reinterpret_cast<WCHAR*>(pBuffer + app_at);
    trigger.lpszArguments = nullptr;
    CE_NOTIFICATION_INFO_HEADER header;
    std::memset(&header, 0, sizeof header);
    header.hNotification = hNotification;
    header.dwStatus = 0;  // an event notification waits for its event
    header.pcent = reinterpret_cast<CE_NOTIFICATION_TRIGGER*>(pBuffer + trigger_at);
    header.pceun = nullptr;
    std::memset(pBuffer, 0, needed);
    std::memcpy(pBuffer + header_at, &header, sizeof header);
    std::memcpy(pBuffer + trigger_at, &trigger, sizeof trigger);
    std::memcpy(pBuffer + app_at, reg.application.c_str(),
                (reg.application.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
