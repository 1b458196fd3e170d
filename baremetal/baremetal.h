/*
 * The bare-metal platform under the product code on QEMU's ARM machines:
 * semihosting output and exit, the board's free-running timer, and the
 * test programs' checks. The OS calls themselves are declared by ce.h.
 */
#ifndef TESSARO_BAREMETAL_H
#define TESSARO_BAREMETAL_H

#include "ce.h"

/* Semihosting (QEMU -semihosting): operation in r0, argument block in r1. */
extern "C" int SemihostCall(int operation, const void *argument);
/* Text to the host's standard output. */
void BmWrite(const char *text);
void BmPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Ends the run with this exit status (SYS_EXIT_EXTENDED). */
extern "C" void BareMetalExit(int status) __attribute__((noreturn));
/* The program's body; its result is the exit status. */
extern "C" int BareMetalMain(void);

/* The board's free-running timer: ticks since power-on and ticks a second
   (mainstone: the OS timer OSCR0 at 3.25 MHz; virt: the generic timer). */
ULONGLONG BoardTicks(void);
DWORD BoardTickRate(void);

/* The kernel debug output so far (OutputDebugStringW, narrowed to ASCII). */
const char *BmDebugOutput(void);

/* Checks of the test programs: each prints a line when it fails. */
void BmCheck(BOOL ok, const char *what, const char *file, int line);
#define CHECK(cond) BmCheck((cond) ? TRUE : FALSE, #cond, __FILE__, __LINE__)
#define CHECK_EQ(a, b) BmCheckEq((DWORD)(a), (DWORD)(b), #a " == " #b, __FILE__, __LINE__)
void BmCheckEq(DWORD a, DWORD b, const char *what, const char *file, int line);
/* Prints "N passed, N failed"; the exit status is 1 when anything failed. */
int BmSummary(void);

#endif
