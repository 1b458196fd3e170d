// Device notifications and the module's mounted volumes.
//
// A volume is a folder of the module's file system ("\Storage Card") that
// the module announces as a mounted FAT volume. `tessaro mount`/`unmount`
// (or volume_mount/volume_unmount) change the module's list of volumes and
// announce the arrival or removal to every notification request on the
// module, in whatever process it was made.
//
// RequestDeviceNotifications(&FATFS_MOUNT_GUID, queue, fAll) delivers one
// DEVDETAIL message per announcement into the queue: the class GUID,
// reserved 0, fAttached TRUE for an arrival and FALSE for a removal, cbName
// (the name's bytes, terminator included) and the volume's folder as
// NUL-terminated UTF-16 text at byte 28. With fAll the volumes mounted at
// the time of the request come first, one arrival each. A message larger
// than the queue's maximum message size is dropped, as the OS's write into
// such a queue would fail. Requests for other classes are accepted and
// receive nothing: this module announces no other interfaces.
//
// Across processes, in run/ (a power-on clears it):
//   volumes           the mounted volumes, one UTF-8 line each, in order;
//   devnotify.lock    held exclusively while volumes change and messages
//                     are handed out, and while a request starts, so that no
//                     announcement is missed or delivered twice; it holds the
//                     number of the last message handed out;
//   notify/<pid>-<n>/ one spool folder per request: the announcer leaves each
//                     message there as a file m<number> (written beside and
//                     renamed into place); the queue's reader takes them in
//                     number order. owner.lock inside is held by the
//                     requesting process: a spool whose owner has gone is
//                     removed by the next announcement.
//   until-idle        while present (`tessaro boot --until-idle`), an
//                     endless wait of a queue reader ends once the queue is
//                     empty and no announcement is waiting or on its way.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ce.h"

namespace sim::os {

// {169E1941-04CE-4690-97AC-776187EB67CC}: mounted FAT file systems.
inline constexpr GUID kFatfsMountGuid = {
    0x169E1941, 0x04CE, 0x4690, {0x97, 0xAC, 0x77, 0x61, 0x87, 0xEB, 0x67, 0xCC}};

struct VolumeResult {
    // 0, or: the errors of resolve_path; ERROR_BAD_PATHNAME for a network
    // path; ERROR_ACCESS_DENIED for the root; ERROR_DIRECTORY when a file
    // has the name; ERROR_ALREADY_EXISTS when the volume is mounted already
    // (mount); ERROR_FILE_NOT_FOUND when it is not mounted (unmount).
    DWORD error = 0;
    std::u16string name;  // the volume as announced: "\Storage Card"
};

// Mounts a folder (created when missing; its parent must exist) and
// announces its arrival. Needs an attached module.
VolumeResult volume_mount(std::u16string_view folder);
// Announces a volume's removal and takes it off the list; the folder stays.
VolumeResult volume_unmount(std::u16string_view folder);
// The volumes mounted now, in the order they were mounted.
std::vector<std::u16string> mounted_volumes();

// The DEVDETAIL message of one announcement.
std::string devdetail_message(const GUID& devclass, bool attached, std::u16string_view name);

// Sets or clears run/until-idle.
void set_end_idle_waits(bool on);
// For a queue reader's endless wait: true when run/until-idle is present and
// `queue_empty` (called while no announcement is under way) says that
// nothing waits for the reader.
bool idle_wait_ends(const std::function<bool()>& queue_empty);

}  // namespace sim::os
