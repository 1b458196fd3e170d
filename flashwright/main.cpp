/*
 * Flashwright's entry, command line and main dialog, and the registry and
 * restart jobs they run directly.
 *
 * Command line (the text after the program's name):
 *   /u <path>   update the image from <path> without questions
 *   /f, /fu     save the registry to flash (/fu: no box)
 *   /c, /cu     clear the registry copy in flash (/cu: no box)
 *   /r<ms>      warm restart after <ms> milliseconds
 *   /rc<ms>     cold restart after <ms> milliseconds
 * Anything not starting with "/" opens the main dialog.
 */
#include "flashwright.h"
#include "hw/ioctl.h"

HINSTANCE FwInstance;
HWND MainDialog;
DWORD QuietMode;
WCHAR ImagePath[FW_PATH_CHARS];

int FwRunDialog(int id, HWND owner, DLGPROC proc) {
    HRSRC found = FindResourceW(FwInstance, MAKEINTRESOURCEW(id), RT_DIALOG);
    if (found == NULL) return -1;
    /* On Windows CE the loaded resource is the template's address. */
    HGLOBAL loaded = LoadResource(FwInstance, found);
    if (loaded == NULL) return -1;
    return DialogBoxIndirectParamW(FwInstance, (LPCDLGTEMPLATEW)loaded, owner, proc, 0);
}

void SaveRegistryToFlash(HWND owner) {
    LONG status = RegFlushKey(HKEY_LOCAL_MACHINE);
    if (QuietMode) return;
    MessageBoxW(owner,
                status == ERROR_SUCCESS ? TEXT("Registry Successfully Saved")
                                        : TEXT("Registry Save FAILED!"),
                TEXT("Registry"), MB_OK);
}

void ClearRegistryOnFlash(HWND owner) {
    BOOL cleared = KernelIoControl(IOCTL_OEM_CLEAR_REGISTRY, NULL, 0, NULL, 0, NULL);
    if (QuietMode) return;
    MessageBoxW(owner,
                cleared ? TEXT("Registry Successfully Cleared") : TEXT("Registry Clear FAILED!"),
                TEXT("Registry"), MB_OK);
}

/* The restart does not come back when it works; when it fails the caller
   goes on. */
static void Restart(BOOL cold) {
    if (cold) SetCleanRebootFlag();
    KernelIoControl(IOCTL_HAL_REBOOT, NULL, 0, NULL, 0, NULL);
}

/* The delay of "/r" and "/rc", read as _wtol reads it. A negative number is
   no delay at all; a number beyond the longest finite Sleep is cut to it, so
   that no delay becomes INFINITE. */
static DWORD RestartDelay(const WCHAR *text) {
    long delay = _wtol(text);
    if (delay <= 0) return 0;
    if ((unsigned long)delay >= (unsigned long)INFINITE) return INFINITE - 1;
    return (DWORD)delay;
}

BOOL CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    if (message == WM_INITDIALOG) {
        WCHAR title[32];
        _snwprintf(title, ARRAYSIZE(title) - 1, TEXT("Flashwright %d.%d"), FW_VERSION_MAJOR,
                   FW_VERSION_MINOR);
        title[ARRAYSIZE(title) - 1] = 0;
        SetWindowTextW(dialog, title);
        MainDialog = dialog;
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wParam)) {
    case IDCANCEL:
        EndDialog(dialog, 0);
        break;
    case IDC_CLEAR_REGISTRY:
        ClearRegistryOnFlash(MainDialog);
        break;
    case IDC_SAVE_REGISTRY:
        SaveRegistryToFlash(MainDialog);
        break;
    case IDC_UPDATE_IMAGE:
        FwRunDialog(IDD_PROGRESS, MainDialog, ProgressDialogProc);
        break;
    case IDC_COLDBOOT:
        Restart(TRUE);
        break;
    case IDC_BSP_VERSION:
        ShowVersionReport(MainDialog);
        break;
    case IDC_WARMBOOT:
        Restart(FALSE);
        break;
    default:
        break;
    }
    return TRUE;
}

/* "/u": the path is everything from index 3 on, blanks and quotes included.
   A path longer than ImagePath holds is refused, never cut: a cut path could
   name another file. */
static void UnattendedUpdate(const WCHAR *commandLine) {
    size_t length = wcslen(commandLine);
    const WCHAR *path = length > 3 ? commandLine + 3 : commandLine + length;
    if (wcslen(path) >= FW_PATH_CHARS) {
        MessageBoxW(NULL, TEXT("Image path too long: at most 259 characters. Nothing was updated."),
                    TEXT("ERROR"), MB_OK);
        return;
    }
    wcscpy(ImagePath, path);
    QuietMode = 1;
    FwRunDialog(IDD_PROGRESS, NULL, ProgressDialogProc);
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
    (void)hPrevInstance;
    (void)nShowCmd;
    FwInstance = hInstance;
    InitCommonControls();

    const WCHAR *line = lpCmdLine != NULL ? lpCmdLine : TEXT("");
    if (line[0] != '/') {
        FwRunDialog(IDD_MAIN, NULL, MainDialogProc);
        return 1;
    }
    switch (line[1]) {
    case 'u':
        UnattendedUpdate(line);
        break;
    case 'f':
        if (line[2] == 'u') QuietMode = 1;
        SaveRegistryToFlash(NULL);
        break;
    case 'c':
        if (line[2] == 'u') QuietMode = 1;
        ClearRegistryOnFlash(NULL);
        break;
    case 'r':
        if (line[2] == 'c') {
            /* The clean-restart flag is set before the delay starts. */
            SetCleanRebootFlag();
            Sleep(RestartDelay(line + 3));
        } else {
            Sleep(RestartDelay(line + 2));
        }
        KernelIoControl(IOCTL_HAL_REBOOT, NULL, 0, NULL, 0, NULL);
        break;
    default:
        break;
    }
    return 1;
}
