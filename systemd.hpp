#pragma once
// What systemd hands the process and what it is told back (libsystemd's sd-daemon): the listening sockets
// passed in by socket activation, and the readiness, reload and stop notices of a Type=notify service.
// Outside systemd every call here does nothing.

#include <expected>
#include <optional>
#include <string>

// The listening sockets systemd passed in, by their names (FileDescriptorName=).
struct PassedSockets {
  std::optional<int> http;   // named "http", or the one socket passed when it isn't named "https"
  std::optional<int> https;  // named "https"
};

// The listening sockets systemd passed in (LISTEN_FDS and LISTEN_PID naming this process, LISTEN_FDNAMES
// their names), none when none was; an error when a passed descriptor is not a listening TCP socket, or
// when of several one isn't named http or https or two have one name. The variables are removed from the
// environment, so that no child takes them for its own.
std::expected<PassedSockets, std::string> socketsFromSystemd();

// The listener is open: systemd may send traffic and start the units that wait for this one.
void notifyReady();
// A reload has begun; notifyReady() tells that it is over.
void notifyReloading();
// The orderly stop has begun.
void notifyStopping();
