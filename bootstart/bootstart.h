/*
 * bootstart: the start-up launcher.
 *
 * Runs once at system start and stays resident: it extracts the files stored
 * in the tester area of the flash and starts the tester among them, then, for
 * the module's flash disk and for every FAT volume the storage manager
 * announces, copies the volume's AutoCopy tree into the file system and
 * starts the programs and shortcuts of its AutoRun folder. Holding Shift
 * suppresses the volume handling. Everything it reports goes to the kernel
 * debug output, one line per report; error lines begin with "ERROR".
 *
 * Every path is built in a buffer of MAX_PATH characters including the NUL.
 * A path that would not fit is never formatted: the entry it names is
 * skipped with an "ERROR" line and the rest goes on.
 */
#ifndef TESSARO_BOOTSTART_H
#define TESSARO_BOOTSTART_H

#include "ce.h"

/* Device-interface class of mounted FAT volumes:
   {169E1941-04CE-4690-97AC-776187EB67CC}. */
extern const GUID FATFS_MOUNT_GUID;

/* The notification queue's message: a DEVDETAIL record of at most this many
   bytes, the volume's folder as its name. */
#define BOOT_MESSAGE_BYTES 96
/* A shortcut file's text: at most this many bytes are read. */
#define BOOT_SHORTCUT_BYTES 255

/* Kinds of AutoRunVolume. */
#define AUTORUN_PROGRAMS 0
#define AUTORUN_SHORTCUTS 1

/* Tester area in flash and its records. */
#define TESTER_AREA_OFFSET 0x13C0000
#define TESTER_AREA_LENGTH 0x40000
#define TESTER_TAG 0x54534554 /* "TEST" as a little-endian word */
#define TESTER_HEADER_BYTES 40
#define TESTER_NAME_BYTES 32
#define TESTER_NAME_OFFSET 4
#define TESTER_LENGTH_OFFSET 36

/* True when the Shift key is held: the volume handling is suppressed. */
BOOL ShiftHeld(void);

/* Writes the tester area's files into the file system, erases the area and
   starts the last ".exe" among them, when configuration setting 12 asks. */
void ExtractTester(void);

/* The flash disk: when the store "DSK0:" exists and the folder the
   "MSFlash" profile names is there, handles it as a volume (unless Shift is
   held). */
void HandleFlashDisk(void);

/* Reads every waiting notification and handles the volume each announces;
   returns at once, dropping the message, when Shift is held. */
void DrainNotifications(HANDLE queue);

/* AutoCopy, then the AutoRun programs, then the AutoRun shortcuts. */
void ProcessVolume(const WCHAR *root);

/* Copies root\AutoCopy\... to \... (folders created, files overwritten). */
void AutoCopyVolume(const WCHAR *root);

/* Copies one folder level of `source` and recurses into its sub-folders; the
   destination of an entry is its source path without the first
   `prefixLength` characters. */
void CopyTree(const WCHAR *source, DWORD prefixLength);

/* Starts root\AutoRun\*.exe (kind AUTORUN_PROGRAMS) or the command lines of
   root\AutoRun\*.lnk (AUTORUN_SHORTCUTS); any other kind does nothing. */
void AutoRunVolume(const WCHAR *root, int kind);

/* `path` (MAX_PATH characters) holds a shortcut file's path; on success it
   holds the shortcut's command line instead. */
BOOL ReadShortcut(WCHAR *path);

/* Splits a shortcut's command line in place into the program and its
   arguments; *arguments is NULL when there are none. */
void SplitCommandLine(WCHAR *commandLine, WCHAR **program, WCHAR **arguments);

/* Checks that the program file can be opened (retrying while the network is
   not ready), then starts it with the arguments (or none) and does not wait. */
void LaunchProgram(const WCHAR *program, WCHAR *arguments);

#endif /* TESSARO_BOOTSTART_H */
