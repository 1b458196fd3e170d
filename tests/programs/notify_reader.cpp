// A program the tests start on a module: it waits for volume announcements
// the way the launcher does (an unnamed queue of 96-byte messages, a
// request for FATFS_MOUNT_GUID with the volumes already mounted, an endless
// wait, reads with a 1 ms time-out) and writes one debug log line per
// message and one when the wait ends:
//
//   notify_reader volume=[\Storage Card] attached=1 cbName=28\r\n
//   notify_reader wait ended 128\r\n
#include <string>

#include "ce.h"
#include "core/module.h"
#include "core/wstr.h"

namespace {

const GUID kFatfsMount = {
    0x169E1941, 0x04CE, 0x4690, {0x97, 0xAC, 0x77, 0x61, 0x87, 0xEB, 0x67, 0xCC}};

void log(const std::string& line) {
    sim::module().append_log("debug.log", "notify_reader " + line + "\r\n");
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    MSGQUEUEOPTIONS o = {sizeof(MSGQUEUEOPTIONS), 0, 0, 96, TRUE};
    HANDLE q = CreateMsgQueue(NULL, &o);
    if (!q) {
        log("no queue");
        return 1;
    }
    HANDLE req = RequestDeviceNotifications(&kFatfsMount, q, TRUE);
    log(req ? "listening" : "no request");
    DWORD w;
    while ((w = WaitForSingleObject(q, INFINITE)) == WAIT_OBJECT_0) {
        union {
            DEVDETAIL d;
            BYTE bytes[96];
        } msg;
        DWORD n = 0, flags = 0;
        while (ReadMsgQueue(q, msg.bytes, sizeof msg.bytes, &n, 1, &flags)) {
            log("volume=[" + sim::to_utf8(msg.d.szName) + "] attached=" +
                std::to_string(msg.d.fAttached) + " cbName=" + std::to_string(msg.d.cbName));
        }
    }
    log("wait ended " + std::to_string(w));
    StopDeviceNotifications(req);
    CloseMsgQueue(q);
    return 0;
}
