/*
 * The OS calls clockmate's jobs make besides the hardware ones, for running
 * its WinMain on bare metal: one process, so the "I2C" mutex is always
 * free; the system time is a variable; no user notifications exist;
 * CeRunAppAtEvent records the registration. The test programs inspect these.
 */
#include "clockmate_env.h"

#include <string.h>

#include "baremetal.h"

SYSTEMTIME EnvSystemTime;
BOOL EnvSystemTimeSet;
unsigned EnvRunAppAtEventCalls;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) { return (HANDLE)1; }
DWORD WINAPI WaitForSingleObject(HANDLE, DWORD) { return WAIT_OBJECT_0; }
BOOL WINAPI ReleaseMutex(HANDLE) { return TRUE; }
BOOL WINAPI CloseHandle(HANDLE) { return TRUE; }

void WINAPI GetSystemTime(LPSYSTEMTIME time) { *time = EnvSystemTime; }
BOOL WINAPI SetSystemTime(const SYSTEMTIME *time) {
    EnvSystemTime = *time;
    EnvSystemTimeSet = TRUE;
    return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE, LPWSTR name, DWORD size) {
    static const WCHAR path[] = L"\\Windows\\clockmate.exe";
    DWORD n = sizeof path / sizeof path[0] - 1;
    if (size <= n) return 0;
    memcpy(name, path, (n + 1) * sizeof(WCHAR));
    return n;
}

BOOL WINAPI CeGetUserNotificationHandles(HANDLE *, DWORD, LPDWORD needed) {
    if (needed != NULL) *needed = 0;
    return TRUE;
}
BOOL WINAPI CeGetUserNotification(HANDLE, DWORD, LPDWORD, LPBYTE) { return FALSE; }
BOOL WINAPI CeRunAppAtEvent(WCHAR *, LONG) {
    ++EnvRunAppAtEventCalls;
    return TRUE;
}

int wcscmp(const WCHAR *a, const WCHAR *b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return (int)*a - (int)*b;
}

static WCHAR Fold(WCHAR c) { return (c >= L'A' && c <= L'Z') ? (WCHAR)(c + 32) : c; }
int _wcsicmp(const WCHAR *a, const WCHAR *b) {
    while (*a != 0 && Fold(*a) == Fold(*b)) ++a, ++b;
    return (int)Fold(*a) - (int)Fold(*b);
}
