// The module-wide record of open files: every file handle of every process
// attached to a module, so that share modes hold across processes as they do
// on the OS.
//
// Layout, in the module's run/ folder (a power-on clears it):
//   run/open-files/<hash>        the handles open on one file, one line each:
//                                "<holder> <serial> <access> <share> <key>"
//   run/open-files/<hash>.lock   taken with an exclusive flock around every
//                                check-and-record of that file
//   run/open-files/holder-<id>   one per process: the process holds it with
//                                an exclusive flock for as long as it is
//                                attached, so the kernel drops it however the
//                                process ends
// The key is the resolved host path (existing spelling) relative to the
// module directory, so it is the same for every process whatever spelling
// of the module path or letter case it used; <hash> is a hash of the key, and
// a table may hold keys of several files that share a hash. A record whose
// holder file can be locked belongs to a process that has ended: it blocks
// nothing and is dropped when met. A table is replaced whole (written beside
// and renamed), so a process killed mid-update leaves the old one.
//
// Cost of one check: one flock and one read of one small file; holders are
// only probed for records that would block the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../core/host_file.h"
#include "ce.h"

namespace sim::os {

// The sharing part of one open handle.
struct OpenEntry {
    DWORD access = 0;  // GENERIC_READ / GENERIC_WRITE
    DWORD share = 0;   // FILE_SHARE_READ / FILE_SHARE_WRITE
};

// Where one handle's record is, to remove it when the handle closes.
struct OpenRecordId {
    std::filesystem::path table;  // run/open-files/<hash> of the module it was made on
    std::string key;
    std::string holder;   // the process that made it
    uint64_t serial = 0;  // 0: no record
};

// The records of one file, locked and read for the lifetime of the object.
class OpenFileTable {
public:
    // `host` is the resolved host path of a file of the attached module.
    explicit OpenFileTable(const std::filesystem::path& host);
    // Locks the table an earlier record was made in.
    explicit OpenFileTable(const OpenRecordId& id);
    OpenFileTable(const OpenFileTable&) = delete;
    OpenFileTable& operator=(const OpenFileTable&) = delete;

    // 0, or the OS error that kept the table from being locked or read.
    DWORD error() const { return error_; }

    // Whether a handle still open (of this process or another) matches.
    // Records of ended processes are dropped on the way.
    bool any(const std::function<bool(const OpenEntry&)>& pred);
    // Records a handle of this process and writes the table: 0 with `id`
    // naming the record, or the OS error with `id` naming none.
    DWORD record(const OpenEntry& entry, OpenRecordId& id);
    void remove(const OpenRecordId& id);
    // Writes the table back if it changed (removes it when empty). 0 or the
    // OS error; on an error the file's record on disk is unchanged.
    DWORD commit();

private:
    struct Line {
        std::string holder;
        uint64_t serial = 0;
        OpenEntry entry;
        std::string key;
    };
    void load(const std::filesystem::path& dir, std::string key);
    OpenRecordId add(const OpenEntry& entry);
    bool alive(const std::string& holder);

    std::filesystem::path dir_, table_;
    std::string key_;
    std::unique_ptr<host::Lock> lock_;
    DWORD error_ = 0;
    std::vector<Line> lines_;                           // every line of the table, other keys too
    std::vector<std::pair<std::string, bool>> probed_;  // holder → alive
    bool dirty_ = false;
};

// Removes a handle's record (the handle closes). Never throws; a record
// that cannot be removed is dropped by the next reader once the process
// ends.
void open_record_remove(OpenRecordId& id);

// The process-state reset: this process's holder lock goes, so records it
// still has (of handles a thread kept) block no one.
void open_records_reset();

}  // namespace sim::os
