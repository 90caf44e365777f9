#pragma once
// What systemd hands the process and what it is told back (libsystemd's sd-daemon): a listening socket
// passed in by socket activation, and the readiness, reload and stop notices of a Type=notify service.
// Outside systemd every call here does nothing.

#include <expected>
#include <optional>
#include <string>

// The listening socket systemd passed in (LISTEN_FDS and LISTEN_PID naming this process), or nullopt when
// none was; an error when the passed descriptors are not exactly one listening TCP socket. The variables
// are removed from the environment, so that no child takes them for its own.
std::expected<std::optional<int>, std::string> socketFromSystemd();

// The listener is open: systemd may send traffic and start the units that wait for this one.
void notifyReady();
// A reload has begun; notifyReady() tells that it is over.
void notifyReloading();
// The orderly stop has begun.
void notifyStopping();
