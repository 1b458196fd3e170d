// Device notifications and the module's mounted volumes (see devnotify.h for
// the files in run/ that carry them between processes).
#include "devnotify.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "../core/faults.h"
#include "../core/flock_posix.h"
#include "../core/module.h"
#include "../core/wstr.h"
#include "handles.h"
#include "msgqueue.h"
#include "paths.h"

namespace fs = std::filesystem;

namespace sim::os {

namespace {

constexpr size_t kSeqDigits = 20;

fs::path lock_file(const fs::path& run) { return run / "devnotify.lock"; }
// The list outlives a power-on: it is kept beside run/, not in it.
fs::path volumes_file(const fs::path& run) { return run.parent_path() / "volumes"; }
fs::path spool_root(const fs::path& run) { return run / "notify"; }
fs::path idle_flag(const fs::path& run) { return run / "until-idle"; }

// The announcement lock, held for one change of the volumes or one request's start.
class AnnounceLock {
public:
    explicit AnnounceLock(const fs::path& run) {
        if (!file_.open(lock_file(run)) || !file_.lock(true))
            throw ModuleError("cannot lock " + lock_file(run).string());
    }
    ~AnnounceLock() { file_.unlock(); }
    // The number of the next message handed out on the module.
    uint64_t next_number() {
        uint64_t n = 0;
        std::istringstream(file_.read_all()) >> n;
        ++n;
        file_.replace(std::to_string(n) + "\n");
        return n;
    }

private:
    LockFile file_;
};

std::string message_name(uint64_t n) {
    std::string digits = std::to_string(n);
    return "m" + std::string(kSeqDigits - std::min(kSeqDigits, digits.size()), '0') + digits;
}

bool is_message_name(const std::string& name) {
    if (name.size() != kSeqDigits + 1 || name[0] != 'm') return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::u16string> read_volumes(const fs::path& run) {
    std::vector<std::u16string> out;
    std::error_code ec;
    if (!fs::exists(volumes_file(run), ec)) return out;
    std::istringstream in(read_file(volumes_file(run)));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(from_utf8(line));
    return out;
}

void write_volumes(const fs::path& run, const std::vector<std::u16string>& list) {
    std::string text;
    for (auto& v : list) text += to_utf8(v) + "\n";
    write_file_atomic(volumes_file(run), text);
}

// Hands one message to every request on the module; spools whose owner has
// ended are removed on the way. Call with the announcement lock. Returns how
// many requests got it.
size_t deliver(const fs::path& run, AnnounceLock& lock, const std::string& message) {
    std::error_code ec;
    std::vector<fs::path> spools;
    for (fs::directory_iterator it(spool_root(run), ec), end; !ec && it != end; it.increment(ec))
        spools.push_back(it->path());
    if (spools.empty()) return 0;
    size_t delivered = 0;
    std::string name = message_name(lock.next_number());
    for (auto& spool : spools) {
        {
            LockFile owner;
            if (!owner.open(spool / "owner.lock")) continue;
            if (owner.try_lock(true)) {
                owner.close();
                fs::remove_all(spool, ec);  // its process has ended
                continue;
            }
        }
        try {
            write_file_atomic(spool / name, message);
            ++delivered;
        } catch (const ModuleError&) {
            // A spool that cannot take it is gone with its owner.
        }
    }
    return delivered;
}

// cards/: the name a volume's folder is kept under while the card is out.
std::string kept_name(std::u16string_view volume) {
    std::string out;
    for (char c : to_utf8(volume.substr(volume.empty() || volume[0] != u'\\' ? 0 : 1))) {
        if (c == '\\')
            out += "%5C";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

std::u16string volume_of_kept(const std::string& name) {
    std::string out = "\\";
    for (size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 3, "%5C") == 0) {
            out += '\\';
            i += 2;
        } else if (name.compare(i, 3, "%25") == 0) {
            out += '%';
            i += 2;
        } else {
            out += name[i];
        }
    }
    return from_utf8(out);
}

// The kept folder of a card whose name matches `volume` (case ignored), or
// an empty path.
fs::path find_kept(std::u16string_view volume) {
    std::error_code ec;
    fs::path cards = cards_dir();
    for (fs::directory_iterator it(cards, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        if (equal_nocase(volume_of_kept(it->path().filename().string()), volume)) return it->path();
    }
    return {};
}

// The module path of a folder as its entries spell it: "\Storage Card".
std::u16string volume_name(const fs::path& host) {
    std::u16string name;
    for (auto& part : host.lexically_relative(module().fs_root()))
        if (part != ".") name += u"\\" + from_utf8(part.string());
    return name;
}

// "\\a\\b\\" written with single separators and no trailing one.
std::u16string tidy(std::u16string_view path) {
    std::u16string out;
    for (char16_t c : path)
        if (c != u'\\' || out.empty() || out.back() != u'\\') out += c;
    while (out.size() > 1 && out.back() == u'\\') out.pop_back();
    return out;
}

bool is_network(std::u16string_view path) {
    return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
}

// One request's spool folder; the queue pulls from it.
class Spool : public MessageSource {
public:
    Spool(fs::path run, fs::path dir) : run_(std::move(run)), dir_(std::move(dir)) {}

    bool start() { return owner_.open(dir_ / "owner.lock") && owner_.lock(false); }

    void pull(std::deque<QueuedMessage>& out, size_t room) override {
        for (auto& name : waiting()) {
            if (room == 0) break;
            fs::path file = dir_ / name;
            try {
                QueuedMessage m;
                m.bytes = read_file(file);
                out.push_back(std::move(m));
                --room;
            } catch (const ModuleError&) {
            }
            std::error_code ec;
            fs::remove(file, ec);
        }
    }

    bool drained() override { return waiting().empty(); }

    void remove() {
        try {
            AnnounceLock lock(run_);
            owner_.close();
            std::error_code ec;
            fs::remove_all(dir_, ec);
        } catch (const ModuleError&) {
            // The module's run/ has gone (a power-on): so has the spool.
        }
    }

private:
    std::vector<std::string> waiting() {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (is_message_name(name)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path run_, dir_;
    LockFile owner_;
};

class NotifyRequest : public Object {
public:
    NotifyRequest(std::shared_ptr<Spool> spool, std::weak_ptr<MessageQueue> queue)
        : spool_(std::move(spool)), queue_(std::move(queue)) {}
    ~NotifyRequest() override { close(); }

    bool close() override {
        if (!spool_) return true;
        if (auto q = queue_.lock()) q->remove_source(spool_.get());
        spool_->remove();
        spool_.reset();
        return true;
    }

private:
    std::shared_ptr<Spool> spool_;  // null: a class nothing is announced for
    std::weak_ptr<MessageQueue> queue_;
};

std::atomic<unsigned> next_spool{0};

}  // namespace

std::string devdetail_message(const GUID& devclass, bool attached, std::u16string_view name) {
    std::u16string text(name);
    text += u'\0';
    DEVDETAIL head;
    std::memset(&head, 0, sizeof head);
    head.guidDevClass = devclass;
    head.dwReserved = 0;
    head.fAttached = attached ? TRUE : FALSE;
    head.cbName = static_cast<int>(text.size() * sizeof(WCHAR));
    std::string out(reinterpret_cast<const char*>(&head), offsetof(DEVDETAIL, szName));
    out.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
    return out;
}

VolumeResult volume_mount(std::u16string_view folder) {
    VolumeResult res;
    if (is_network(folder)) {
        res.error = ERROR_BAD_PATHNAME;
        return res;
    }
    ResolvedPath r = resolve_path(folder);
    if (r.error) {
        res.error = r.error;
        return res;
    }
    std::error_code ec;
    if (r.exists && fs::equivalent(r.host, module().fs_root(), ec)) {
        res.error = ERROR_ACCESS_DENIED;
        return res;
    }
    if (r.exists && !fs::is_directory(r.host, ec)) {
        res.error = ERROR_DIRECTORY;
        return res;
    }
    fs::path run = module().run_dir();
    AnnounceLock lock(run);
    res.name = r.exists ? volume_name(r.host) : rooted_path(tidy(folder));
    auto list = read_volumes(run);
    for (auto& v : list)
        if (equal_nocase(v, res.name)) {
            res.error = ERROR_ALREADY_EXISTS;
            return res;
        }
    fs::path kept = find_kept(res.name);
    if (!kept.empty()) {
        // The card goes back into its slot: its folder returns as it was
        // taken out, spelled as it was. A folder made meanwhile in its
        // place may go if it is empty; one with files is not overwritten.
        if (r.exists && !fs::is_empty(r.host, ec)) {
            res.error = ERROR_DIR_NOT_EMPTY;
            return res;
        }
        std::u16string spelled = volume_of_kept(kept.filename().string());
        fs::path target =
            r.host.parent_path() / fs::path(to_utf8(spelled.substr(spelled.rfind(u'\\') + 1)));
        if (r.exists) fs::remove(r.host, ec);
        fs::rename(kept, target, ec);
        if (ec) {
            res.error = ERROR_SHARING_VIOLATION;
            return res;
        }
        res.name = volume_name(target);
        res.restored = true;
    } else if (!r.exists) {
        if (!fs::create_directory(r.host, ec) && !fs::is_directory(r.host, ec)) {
            res.error = ERROR_PATH_NOT_FOUND;
            return res;
        }
        res.name = volume_name(r.host);
    }
    list.push_back(res.name);
    write_volumes(run, list);
    res.listeners = deliver(run, lock, devdetail_message(kFatfsMountGuid, true, res.name));
    return res;
}

VolumeResult volume_unmount(std::u16string_view folder) {
    VolumeResult res;
    if (is_network(folder)) {
        res.error = ERROR_BAD_PATHNAME;
        return res;
    }
    // The folder may be gone already: a name on the list matches as written too.
    ResolvedPath r = resolve_path(folder);
    std::u16string spelled = rooted_path(tidy(folder));
    std::u16string found = (!r.error && r.exists) ? volume_name(r.host) : spelled;
    fs::path run = module().run_dir();
    AnnounceLock lock(run);
    auto list = read_volumes(run);
    auto it = std::find_if(list.begin(), list.end(), [&](const std::u16string& v) {
        return equal_nocase(v, found) || equal_nocase(v, spelled);
    });
    if (it == list.end()) {
        res.error = ERROR_FILE_NOT_FOUND;
        return res;
    }
    res.name = *it;
    // The card leaves with its files: the folder moves out of the file
    // system before the removal is announced, so whoever handles the
    // announcement finds nothing of it.
    ResolvedPath vol = resolve_path(res.name);
    std::error_code ec;
    if (!vol.error && vol.exists && fs::is_directory(vol.host, ec)) {
        if (!find_kept(res.name).empty()) {
            res.error = ERROR_FILE_EXISTS;
            return res;
        }
        fs::path cards = cards_dir();
        fs::create_directories(cards, ec);
        fs::rename(vol.host, cards / kept_name(volume_name(vol.host)), ec);
        if (ec) {
            res.error = ERROR_SHARING_VIOLATION;
            return res;
        }
    }
    list.erase(it);
    write_volumes(run, list);
    res.listeners = deliver(run, lock, devdetail_message(kFatfsMountGuid, false, res.name));
    return res;
}

fs::path cards_dir() { return module().dir() / "cards"; }

std::vector<std::u16string> mounted_volumes() {
    fs::path run = module().run_dir();
    AnnounceLock lock(run);
    return read_volumes(run);
}

void set_end_idle_waits(bool on) {
    fs::path flag = idle_flag(module().run_dir());
    std::error_code ec;
    if (on)
        write_file_atomic(flag, "");
    else
        fs::remove(flag, ec);
}

bool idle_wait_ends(const std::function<bool()>& queue_empty) {
    if (!module_attached()) return false;
    fs::path run;
    try {
        run = module().run_dir();
    } catch (const ModuleError&) {
        return false;
    }
    std::error_code ec;
    if (!fs::exists(idle_flag(run), ec)) return false;
    // Shared: announcements hold it exclusively while they hand out messages.
    LockFile lock;
    if (!lock.open(lock_file(run)) || !lock.try_lock(false)) return false;
    bool empty = queue_empty();
    lock.unlock();
    return empty;
}

}  // namespace sim::os

using namespace sim;
using namespace sim::os;

HANDLE WINAPI RequestDeviceNotifications(const GUID* devclass, HANDLE hMsgQ, BOOL fAll) {
    if (DWORD e = fault_check("RequestDeviceNotifications")) {
        SetLastError(e);
        return nullptr;
    }
    if (!devclass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto queue = message_queue_of(hMsgQ);
    if (!queue) return nullptr;
    if (std::memcmp(devclass, &kFatfsMountGuid, sizeof(GUID)) != 0) {
        SetLastError(ERROR_SUCCESS);
        return handle_new(std::make_shared<NotifyRequest>(nullptr, queue));
    }
    try {
        fs::path run = module().run_dir();
        AnnounceLock lock(run);
        std::error_code ec;
        fs::create_directories(spool_root(run), ec);
        fs::path dir;
        for (int tries = 0;; ++tries) {
            dir =
                spool_root(run) / (std::to_string(::getpid()) + "-" + std::to_string(next_spool++));
            if (fs::create_directory(dir, ec)) break;
            if (tries > 1000 || (ec && !fs::exists(dir))) {
                SetLastError(ERROR_OUTOFMEMORY);
                return nullptr;
            }
        }
        auto spool = std::make_shared<Spool>(run, dir);
        if (!spool->start()) {
            fs::remove_all(dir, ec);
            SetLastError(ERROR_OUTOFMEMORY);
            return nullptr;
        }
        if (fAll) {
            for (auto& v : read_volumes(run))
                write_file_atomic(dir / message_name(lock.next_number()),
                                  devdetail_message(kFatfsMountGuid, true, v));
        }
        queue->add_source(spool);
        SetLastError(ERROR_SUCCESS);
        return handle_new(std::make_shared<NotifyRequest>(spool, queue));
    } catch (const ModuleError&) {
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
}

BOOL WINAPI StopDeviceNotifications(HANDLE h) {
    if (!handle_get_as<NotifyRequest>(h)) return FALSE;
    if (DWORD e = fault_check("StopDeviceNotifications")) {
        SetLastError(e);
        return FALSE;
    }
    return handle_close(h) ? TRUE : FALSE;
}
