/*
 * Storage volumes: the flash disk, the mount notifications, AutoCopy and
 * AutoRun.
 */
#include "bootstart.h"

const GUID FATFS_MOUNT_GUID = {
    0x169E1941, 0x04CE, 0x4690, {0x97, 0xAC, 0x77, 0x61, 0x87, 0xEB, 0x67, 0xCC}};

/* The storage manager's name space for stores: "\StoreMgr\DSK0:". At most
   this many characters of a store name follow the prefix. */
#define STORE_NAME_CHARS 245

/* The registry value "Folder" is read into a buffer of this many bytes. */
#define FOLDER_VALUE_BYTES 520

/* Network retries of LaunchProgram: 3 more tries after the first, 1 s apart. */
#define NETWORK_RETRIES 3
#define NETWORK_RETRY_MS 1000

/* ------------------------------------------------------------------------ */
/* Paths                                                                    */
/* ------------------------------------------------------------------------ */

/* out = a b c (c may be NULL) when the whole path fits in MAX_PATH
   characters with its NUL; otherwise out is left untouched, an "ERROR" line
   names the path and FALSE comes back. */
static BOOL JoinPath(WCHAR *out, const WCHAR *a, const WCHAR *b, const WCHAR *c) {
    size_t na = wcslen(a);
    size_t nb = wcslen(b);
    size_t nc = c != NULL ? wcslen(c) : 0;
    if (na >= MAX_PATH || nb >= MAX_PATH - na || nc >= MAX_PATH - na - nb) {
        NKDbgPrintfW(TEXT("ERROR: Path too long, skipping %s%s%s\r\n"), a, b,
                     c != NULL ? c : TEXT(""));
        return FALSE;
    }
    wcscpy(out, a);
    wcscpy(out + na, b);
    if (c != NULL) wcscpy(out + na + nb, c);
    return TRUE;
}

BOOL ShiftHeld(void) { return (GetAsyncKeyState(VK_SHIFT) & 0xFFFF) != 0; }

/* ------------------------------------------------------------------------ */
/* Volumes                                                                  */
/* ------------------------------------------------------------------------ */

void ProcessVolume(const WCHAR *root) {
    AutoCopyVolume(root);
    AutoRunVolume(root, AUTORUN_PROGRAMS);
    AutoRunVolume(root, AUTORUN_SHORTCUTS);
}

/* The storage manager's OpenStore: a store opens as a device under
   "\StoreMgr\"; opening it with no access only asks whether it exists. */
static BOOL StoreExists(const WCHAR *store) {
    WCHAR name[MAX_PATH];
    HANDLE h;
    size_t prefix;
    wcscpy(name, TEXT("\\StoreMgr\\"));
    prefix = wcslen(name);
    wcsncpy(name + prefix, store, STORE_NAME_CHARS);
    name[prefix + STORE_NAME_CHARS] = 0;
    h = CreateFileW(name, 0, 0, NULL, 0, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(h);
    return TRUE;
}

void HandleFlashDisk(void) {
    /* One character more than the value's 520 bytes, so that a value that
       fills them still ends in a NUL. */
    WCHAR folder[FOLDER_VALUE_BYTES / sizeof(WCHAR) + 1];
    WIN32_FIND_DATAW found;
    HKEY key;
    DWORD type = 0;
    DWORD size = FOLDER_VALUE_BYTES;
    LONG rc;
    HANDLE find;

    if (!StoreExists(TEXT("DSK0:"))) return;

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("System\\StorageManager\\Profiles\\MSFlash"), 0, 0,
                      &key) != ERROR_SUCCESS)
        return;
    rc = RegQueryValueExW(key, TEXT("Folder"), NULL, &type, (LPBYTE)folder, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return;
    if (size > FOLDER_VALUE_BYTES) size = FOLDER_VALUE_BYTES;
    folder[size / sizeof(WCHAR)] = 0;
    if (folder[0] == 0) return;

    /* The folder exists when a search for its own name finds it. */
    find = FindFirstFileW(folder, &found);
    if (find == INVALID_HANDLE_VALUE) return;
    FindClose(find);

    if (ShiftHeld()) return;
    ProcessVolume(folder);
}

/* ------------------------------------------------------------------------ */
/* AutoCopy                                                                 */
/* ------------------------------------------------------------------------ */

/* The copy walks the tree in one path buffer: each level appends "\name" to
   it and takes it off again, so a deep tree costs no buffer per level. The
   search record is only read before the walk descends, so one serves all
   levels. */
static WCHAR CopyPath[MAX_PATH];
static WIN32_FIND_DATAW CopyFound;

void AutoCopyVolume(const WCHAR *root) {
    WCHAR source[MAX_PATH];
    if (!JoinPath(source, root, TEXT("\\AutoCopy"), NULL)) return;
    CopyTree(source, (DWORD)wcslen(source));
}

void CopyTree(const WCHAR *source, DWORD prefixLength) {
    size_t length;
    HANDLE find;

    if (source != CopyPath) {
        if (wcslen(source) >= MAX_PATH) {
            NKDbgPrintfW(TEXT("ERROR: Path too long, skipping %s\r\n"), source);
            return;
        }
        wcscpy(CopyPath, source);
    }
    length = wcslen(CopyPath);
    if (prefixLength > length) return; /* the destination would start past the path */

    if (length + 2 >= MAX_PATH) {
        NKDbgPrintfW(TEXT("ERROR: Path too long, skipping %s\\*\r\n"), CopyPath);
        return;
    }
    wcscpy(CopyPath + length, TEXT("\\*"));
    find = FindFirstFileW(CopyPath, &CopyFound);
    CopyPath[length] = 0;
    if (find == INVALID_HANDLE_VALUE) return;

    do {
        if (length + 1 + wcslen(CopyFound.cFileName) >= MAX_PATH) {
            NKDbgPrintfW(TEXT("ERROR: Path too long, skipping %s\\%s\r\n"), CopyPath,
                         CopyFound.cFileName);
            continue;
        }
        CopyPath[length] = '\\';
        wcscpy(CopyPath + length + 1, CopyFound.cFileName);
        /* The path below the AutoCopy folder is the destination below the
           root: it begins with the backslash after "AutoCopy". */
        if (CopyFound.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            CreateDirectoryW(CopyPath + prefixLength, NULL); /* an existing folder is fine */
            CopyTree(CopyPath, prefixLength);
        } else {
            CopyFileW(CopyPath, CopyPath + prefixLength, FALSE);
        }
        CopyPath[length] = 0;
    } while (FindNextFileW(find, &CopyFound));
    FindClose(find);
}

/* ------------------------------------------------------------------------ */
/* AutoRun                                                                  */
/* ------------------------------------------------------------------------ */

void AutoRunVolume(const WCHAR *root, int kind) {
    WCHAR path[MAX_PATH];
    WIN32_FIND_DATAW found;
    WCHAR *program;
    WCHAR *arguments;
    HANDLE find;

    if (kind == AUTORUN_PROGRAMS) {
        if (!JoinPath(path, root, TEXT("\\AutoRun\\*.exe"), NULL)) return;
    } else if (kind == AUTORUN_SHORTCUTS) {
        if (!JoinPath(path, root, TEXT("\\AutoRun\\*.lnk"), NULL)) return;
    } else {
        return;
    }
    find = FindFirstFileW(path, &found);
    if (find == INVALID_HANDLE_VALUE) return;

    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (!JoinPath(path, root, TEXT("\\AutoRun\\"), found.cFileName)) continue;
        if (kind == AUTORUN_PROGRAMS) {
            LaunchProgram(path, NULL);
        } else if (ReadShortcut(path)) {
            SplitCommandLine(path, &program, &arguments);
            LaunchProgram(program, arguments);
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

BOOL ReadShortcut(WCHAR *path) {
    char text[BOOT_SHORTCUT_BYTES + 1];
    DWORD got = 0;
    HANDLE file;
    const char *hash;
    size_t i;

    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    if (!ReadFile(file, text, BOOT_SHORTCUT_BYTES, &got, NULL) || got > BOOT_SHORTCUT_BYTES)
        got = 0;
    text[got] = 0;
    CloseHandle(file);

    /* "<count>#<command line>": the count is not used. */
    hash = strchr(text, '#');
    if (hash == NULL) return FALSE;

    /* At most 254 characters follow the '#': they always fit the path
       buffer. Each byte becomes one character, as "%S" widens them. */
    for (i = 0; hash[1 + i] != 0; ++i) path[i] = (WCHAR)(unsigned char)hash[1 + i];
    path[i] = 0;
    return TRUE;
}

void SplitCommandLine(WCHAR *commandLine, WCHAR **program, WCHAR **arguments) {
    WCHAR *scan;

    if (commandLine[0] == '"') {
        *program = commandLine + 1;
        scan = commandLine + 1;
        while (*scan != 0 && *scan != '"') ++scan;
        if (*scan == '"') *scan++ = 0;
    } else {
        *program = commandLine;
        scan = commandLine;
    }

    /* The first blank after the program ends it (text between a closing
       quote and that blank is dropped); further blanks are the arguments'. */
    *arguments = NULL;
    while (*scan != 0 && *scan != ' ') ++scan;
    if (*scan == ' ') {
        *scan++ = 0;
        if (*scan != 0) *arguments = scan;
    }
}

void LaunchProgram(const WCHAR *program, WCHAR *arguments) {
    PROCESS_INFORMATION info;
    HANDLE file;
    DWORD error;
    int retries = 0;

    for (;;) {
        file = CreateFileW(program, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            break;
        }
        error = GetLastError();
        if (error != ERROR_NO_NETWORK) {
            NKDbgPrintfW(TEXT("ERROR: Cannot Access %s (Error %d)\r\n"), program, (int)error);
            return;
        }
        /* A program on a network share: the network may still be coming up. */
        NKDbgPrintfW(TEXT("ERROR: Network not ready to Access %s"), program);
        if (retries == NETWORK_RETRIES) {
            NKDbgPrintfW(TEXT(", giving up\r\n"));
            return;
        }
        NKDbgPrintfW(TEXT(", retrying in 1 second\r\n"));
        Sleep(NETWORK_RETRY_MS);
        ++retries;
    }

    if (!CreateProcessW(program, arguments, NULL, NULL, FALSE, 0, NULL, NULL, NULL, &info)) {
        NKDbgPrintfW(TEXT("ERROR: Failed Launching %s (Error %d)\r\n"), program,
                     (int)GetLastError());
        return;
    }
    /* Started programs run on their own; nothing waits for them. */
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}
