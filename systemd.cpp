/*
 * Turns libsystemd's count of passed descriptors into one socket, nothing or an error text; the
 * notices are single sd_notify calls whose result is ignored.
 */
#include "systemd.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstring>

std::expected<std::optional<int>, std::string> socketFromSystemd() {
  int count = sd_listen_fds(1);
  // A failed call returns a negative errno, hence the minus sign for strerror.
  if (count < 0) return std::unexpected("systemd socket activation: " + std::string(std::strerror(-count)));
  if (count == 0) return std::nullopt;
  if (count != 1)
    return std::unexpected("systemd socket activation: " + std::to_string(count) +
                           " sockets passed, one listening TCP socket expected");
  int fd = SD_LISTEN_FDS_START;
  // Zero means another kind of descriptor, a negative value a failed check.
  if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
    return std::unexpected("systemd socket activation: the passed descriptor is not a listening stream socket");
  return fd;
}

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyReloading() { sd_notify(0, "RELOADING=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }
