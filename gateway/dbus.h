// dbus.h -- desktop notifications: each display request becomes one
// org.freedesktop.Notifications.Notify call on the user's session bus, which
// the desktop's notification server (GNOME Shell, Plasma, dunst, mako, ...)
// shows.
//
// The bus connection is a device of the event loop and every call is
// asynchronous, so a slow or missing server never holds up the xPL side:
// at most kDbusPendingMax calls await an answer, each for at most
// kDbusCallSeconds.  libsystemd (sd-bus) is loaded when this kind is first
// set up, so the daemon maps it only when protocol=dbus is chosen.
// Single-threaded: loop thread only.
#ifndef TARNWICK_DBUS_H
#define TARNWICK_DBUS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "receivers.h"
#include "xPL.h"

namespace tarnwick {

// Calls awaiting the server's answer; a notification beyond this is dropped
// (and counted in a report line).
inline constexpr std::size_t kDbusPendingMax = 64;
// A call unanswered this long is given up (sd-bus answers it with an error).
inline constexpr int kDbusCallSeconds = 5;
// A missing or lost bus is tried again this often.
inline constexpr int kDbusRetrySeconds = 5;
// While no server answers, it is asked for again this often.
inline constexpr int kDbusServerCheckSeconds = 60;
// A repeated report line about the same matter is held back this long.
inline constexpr int kDbusReportGapSeconds = 60;
// The expire_timeout that leaves the time to the server.
inline constexpr std::int32_t kServerDefaultTimeout = -1;

// The Notify expire_timeout for a request's `delay` value: the seconds in
// milliseconds when `delay` is a decimal number of seconds (digits only,
// 0 = until dismissed) that fits an int32 in milliseconds, else
// kServerDefaultTimeout (no value, a sign, spaces, a fraction, too large).
std::int32_t expireTimeoutFor(const char* delay);

// Whether `name` is a notification category the Desktop Notifications
// interface defines ("email.arrived", "device", ...) or a vendor category of
// the form "x-VENDOR.CLASS[.NAME]" (lower-case letters, digits and '-').
bool isNotificationCategory(std::string_view name);

// The kind "dbus": this sender behind the table of kinds.
extern const ReceiverKind kDbusReceivers;

}  // namespace tarnwick

#endif  // TARNWICK_DBUS_H
