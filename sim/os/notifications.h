// User notifications of the simulated OS: the applications that the
// platform starts at a system event (CeRunAppAtEvent), and the queries of
// the notification database (CeGetUserNotificationHandles,
// CeGetUserNotification).
//
// The registrations are the module's, kept in its directory
// (notifications.toml), so they last across processes, runs and power-ons,
// as the OS keeps its notification database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ce.h"

namespace sim::os {

// One registration: an application started at an event.
struct Registration {
    uint32_t id;  // stable for the registration's life, never reused on the module
    LONG event;   // NOTIFICATION_EVENT_*
    std::u16string application;
};

// The attached module's registrations, oldest first.
std::vector<Registration> notifications_list();
// "" when the module's notification database can be read (or there is none
// yet), else why it cannot: then no application starts at an event.
std::string notifications_problem();

// The platform's side of an event: starts, with CreateProcessW, every
// application registered for `event`, with the command line the platform
// gives that event ("AppRunAfterTimeChange" for the time change). Leaves
// the caller's last error as it was.
void notifications_fire(LONG event);

// The command line the platform starts an application with at `event`;
// empty for an event the platform does not start applications at.
std::u16string notification_command_line(LONG event);

// Drops this process's notification handles' bookkeeping.
void notifications_reset();

}  // namespace sim::os
