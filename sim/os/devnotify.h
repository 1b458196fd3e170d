// Device notifications and the module's mounted volumes.
//
// A volume is a folder of the module's file system ("\Storage Card") that
// the module announces as a mounted FAT volume: a card in its slot.
// `tessaro mount`/`unmount` (or volume_mount/volume_unmount) change the
// module's list of volumes and announce the arrival or removal to every
// notification request on the module, in whatever process it was made.
// A card taken out takes its files with it: unmount moves the volume's folder
// out of the file system into the module's cards/ folder, and mount of the
// same name puts it back, so nothing on it is lost and nothing of it stays
// behind for a program to find. A card left in its slot stays there across a
// power-on: the list of mounted volumes is no part of run/.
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
// In the module directory, kept across power-ons:
//   volumes           the mounted volumes, one UTF-8 line each, in order;
//   cards/NAME/       the folder of a volume taken out, NAME its module path
//                     without the leading backslash, "\" written %5C and "%"
//                     written %25 ("\Storage Card" is cards/Storage Card/).
// Across processes, in run/ (a power-on clears it):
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

#include <filesystem>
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
    // (mount); ERROR_FILE_NOT_FOUND when it is not mounted (unmount);
    // ERROR_DIR_NOT_EMPTY when a card of that name is kept aside and the
    // folder on the module holds files meanwhile (mount); ERROR_FILE_EXISTS
    // when a card of that name is kept aside already (unmount);
    // ERROR_SHARING_VIOLATION when the folder cannot be moved.
    DWORD error = 0;
    std::u16string name;    // the volume as announced: "\Storage Card"
    bool restored = false;  // mount: the card kept aside came back
    size_t listeners = 0;   // the notification requests that got the announcement
};

// Mounts a folder and announces its arrival: the card of that name kept
// aside comes back into the file system, else the folder is created when
// missing (its parent must exist). Needs an attached module.
VolumeResult volume_mount(std::u16string_view folder);
// Takes a volume off the list, moves its folder (if there is one) out of
// the file system into cards/, and announces the removal.
VolumeResult volume_unmount(std::u16string_view folder);
// The folder of the module directory that keeps removed cards.
std::filesystem::path cards_dir();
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
