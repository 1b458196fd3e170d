/*
 * clockmate: keeps the system time and the external real-time clock in step.
 *
 *   no command line (RestoreMode)     system time <- clock, then make sure the
 *                                     platform starts clockmate again after
 *                                     every change of the system time
 *   "AppRunAfterTimeChange" (StoreMode) clock <- system time
 *
 * One job per run, under the system-wide mutex "I2C". Messages go to the
 * kernel debug output, one line each.
 */
#ifndef TESSARO_CLOCKMATE_CLOCKMATE_H
#define TESSARO_CLOCKMATE_CLOCKMATE_H

#include "ce.h"

/* The command line with which the platform starts a program registered for
   time changes (APP_RUN_AFTER_TIME_CHANGE). */
#define CLOCKMATE_STORE_MODE_ARGUMENT TEXT("AppRunAfterTimeChange")
#define CLOCKMATE_MUTEX_NAME TEXT("I2C")

/* Handles asked for at first, and how many times the list is asked for again
   with the room the platform says it needs. */
#define CLOCKMATE_NOTIFICATION_HANDLES 16u
#define CLOCKMATE_NOTIFICATION_ATTEMPTS 4u
/* More handles than this are not asked for: the registration is made then. */
#define CLOCKMATE_NOTIFICATION_HANDLES_MAX 4096u
/* Room for one notification as CeGetUserNotification copies it. */
#define CLOCKMATE_NOTIFICATION_BUFFER 4096u

/* Registers clockmate's own path for the time-change event unless some
   notification names that path already (letter case ignored). */
void RegisterForTimeChange(void);

#endif /* TESSARO_CLOCKMATE_CLOCKMATE_H */
