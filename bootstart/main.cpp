/*
 * bootstart's entry: tester extraction, the flash disk, then the storage
 * manager's mount notifications for the life of the system.
 */
#include "bootstart.h"

void DrainNotifications(HANDLE queue) {
    /* The message, and room behind it for a NUL that ends a name the
       message did not end. DWORDs keep the DEVDETAIL record aligned. */
    DWORD message[BOOT_MESSAGE_BYTES / sizeof(DWORD) + 1];
    const size_t nameOffset = offsetof(DEVDETAIL, szName);
    DWORD got = 0;
    DWORD flags = 0;
    WCHAR *name;

    while (ReadMsgQueue(queue, message, BOOT_MESSAGE_BYTES, &got, 1, &flags)) {
        /* Messages read while Shift is held are dropped, not deferred. */
        if (ShiftHeld()) return;
        if (got > BOOT_MESSAGE_BYTES) got = BOOT_MESSAGE_BYTES;
        name = (WCHAR *)((BYTE *)message + nameOffset);
        if (got < nameOffset + sizeof(WCHAR) || name[0] == 0) {
            /* Without a name the root would be the file system's own root. */
            NKDbgPrintfW(TEXT("ERROR: Notification without a volume name (%d bytes)\r\n"),
                         (int)got);
        } else {
            name[(got - nameOffset) / sizeof(WCHAR)] = 0;
            ProcessVolume(name);
        }
        got = 0;
    }
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
    MSGQUEUEOPTIONS options;
    HANDLE queue;
    HANDLE request;

    (void)hInstance;
    (void)hPrevInstance;
    (void)lpCmdLine;
    (void)nShowCmd;

    ExtractTester();

    /* A point-to-point queue of unlimited length for the storage manager's
       DEVDETAIL messages; only this process reads it. */
    options.dwSize = sizeof(options);
    options.dwFlags = 0;
    options.dwMaxMessages = 0;
    options.cbMaxMessage = BOOT_MESSAGE_BYTES;
    options.bReadAccess = TRUE;
    queue = CreateMsgQueue(NULL, &options);
    if (queue == NULL) return 0;

    /* TRUE: the volumes mounted before this call are announced as well. A
       failed request shows as a queue that never signals. */
    request = RequestDeviceNotifications(&FATFS_MOUNT_GUID, queue, TRUE);

    /* Give the storage manager time to mount the flash disk. */
    Sleep(1500);
    HandleFlashDisk();

    while (WaitForSingleObject(queue, INFINITE) == WAIT_OBJECT_0) DrainNotifications(queue);

    StopDeviceNotifications(request);
    CloseMsgQueue(queue);
    return 0;
}
