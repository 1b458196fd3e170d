#include "clockmate.h"
#include "i2c.h"
#include "rtc.h"

/* --------------------------------------------------------------------- */
/* Time-change registration                                              */
/* --------------------------------------------------------------------- */

/* TRUE when the notification `handle` starts the program at `path`. A
   notification that cannot be copied, or has no application, does not. */
static BOOL NotificationNamesPath(HANDLE handle, const WCHAR *path) {
    /* DWORDs, so that the header copied to the start is aligned. */
    DWORD buffer[CLOCKMATE_NOTIFICATION_BUFFER / sizeof(DWORD)];
    DWORD needed = 0;
    const CE_NOTIFICATION_INFO_HEADER *info;
    if (!CeGetUserNotification(handle, sizeof buffer, &needed, (LPBYTE)buffer)) return FALSE;
    info = (const CE_NOTIFICATION_INFO_HEADER *)buffer;
    if (info->pcent == NULL || info->pcent->lpszApplication == NULL) return FALSE;
    return _wcsicmp(info->pcent->lpszApplication, path) == 0;
}

/* The handles of every user notification into *list (the caller's fixed
   array at first). When they do not fit, the platform says how many there
   are: ask again with that much room (and a little more, as others may
   register meanwhile), a bounded number of times. FALSE when the list could
   not be had; a list allocated here is handed back in *list for LocalFree. */
static BOOL GetNotificationHandles(HANDLE **list, DWORD *count) {
    DWORD capacity = CLOCKMATE_NOTIFICATION_HANDLES;
    unsigned attempt;
    for (attempt = 0; attempt < CLOCKMATE_NOTIFICATION_ATTEMPTS; ++attempt) {
        DWORD needed = 0;
        HANDLE *larger;
        if (attempt > 0) {
            larger = (HANDLE *)LocalAlloc(LPTR, (UINT)(capacity * sizeof(HANDLE)));
            if (larger == NULL) return FALSE;
            if (attempt > 1) LocalFree(*list);
            *list = larger;
        }
        if (CeGetUserNotificationHandles(*list, capacity, &needed)) {
            *count = needed < capacity ? needed : capacity;
            return TRUE;
        }
        /* Refused for another reason than room: asking again changes nothing. */
        if (needed <= capacity || needed > CLOCKMATE_NOTIFICATION_HANDLES_MAX) return FALSE;
        capacity = needed + needed / 4 + 4;
        if (capacity > CLOCKMATE_NOTIFICATION_HANDLES_MAX)
            capacity = CLOCKMATE_NOTIFICATION_HANDLES_MAX;
    }
    return FALSE;
}

void RegisterForTimeChange(void) {
    WCHAR path[MAX_PATH];
    HANDLE fixed[CLOCKMATE_NOTIFICATION_HANDLES];
    HANDLE *list = fixed;
    DWORD count = 0;
    DWORD i;
    BOOL registered = FALSE;

    DWORD length;
    /* A path that does not fit comes back cut to MAX_PATH - 1 characters and
       terminated, with ERROR_INSUFFICIENT_BUFFER; a path of exactly that
       length fits. The error is cleared first, as a call that succeeds need
       not set it. A cut path names another program: never register it. */
    SetLastError(ERROR_SUCCESS);
    length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH ||
        (length == MAX_PATH - 1 && GetLastError() == ERROR_INSUFFICIENT_BUFFER)) {
        OutputDebugStringW(
            TEXT("clockmate: own path unknown, not registered for time changes\r\n"));
        return;
    }
    path[length] = 0;

    /* A list that cannot be had leaves it open whether clockmate is
       registered: register then. A second registration only starts one more
       StoreMode run per time change; a missing one loses every later change. */
    if (GetNotificationHandles(&list, &count)) {
        for (i = 0; i < count && !registered; ++i)
            registered = NotificationNamesPath(list[i], path);
    }
    if (list != fixed) LocalFree(list);
    if (!registered) CeRunAppAtEvent(path, NOTIFICATION_EVENT_TIME_CHANGE);
}

/* --------------------------------------------------------------------- */
/* The two jobs                                                          */
/* --------------------------------------------------------------------- */

static void StoreMode(void) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    if (RtcSetTime(&now))
        OutputDebugStringW(TEXT("RTC Time set\r\n"));
    else
        OutputDebugStringW(TEXT("Error while setting RTC time\r\n"));
}

static void RestoreMode(void) {
    SYSTEMTIME rtc;
    if (!RtcGetTime(&rtc)) {
        OutputDebugStringW(TEXT("No external RTC found\r\n"));
        return;
    }
    /* The clock's digits are not checked when decoded: registers that read as
       an impossible date (month 0x1F is month 25) hold no valid time either,
       and SetSystemTime refuses them. */
    if (rtc.wYear != RTC_YEAR_NOT_VALID && SetSystemTime(&rtc))
        OutputDebugStringW(TEXT("RTC Time restored\r\n"));
    else
        OutputDebugStringW(TEXT("Invalid time on External RTC, please set a valid time\r\n"));
    /* Even with no valid time: the next change of the system time (someone
       setting a valid one) is then written to the clock. */
    RegisterForTimeChange();
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    DWORD wait;
    HANDLE mutex = CreateMutexW(NULL, FALSE, CLOCKMATE_MUTEX_NAME);
    if (mutex == NULL) {
        OutputDebugStringW(TEXT("clockmate: cannot create the I2C mutex\r\n"));
        return 1;
    }
    /* The whole use of the I2C unit happens under the mutex. An abandoned
       mutex is owned all the same; the unit is reset by I2cInit. Without
       ownership the bus is not touched. */
    wait = WaitForSingleObject(mutex, INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        OutputDebugStringW(TEXT("clockmate: cannot wait for the I2C mutex\r\n"));
        CloseHandle(mutex);
        return 1;
    }

    I2cInit();
    if (lpCmdLine != NULL && wcscmp(lpCmdLine, CLOCKMATE_STORE_MODE_ARGUMENT) == 0)
        StoreMode();
    else
        RestoreMode();

    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 1;
}
