/*
 * Sorts the sockets inherited from systemd into an http and an https slot, and sends the service's
 * state back with sd_notify. The descriptors are taken in the order passed, and the first that
 * doesn't fit ends the call with an error instead of a partial result.
 */
#include "systemd.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kPrefix = "systemd socket activation: ";

std::unexpected<std::string> refused(const std::string& why) {
  return std::unexpected(std::string(kPrefix) + why);
}

// The names libsystemd hands out, freed with their array.
struct Names {
  char** names = nullptr;
  // libsystemd ends the array with a null pointer, which stops the loop. As a destructor it also
  // runs on the early error returns.
  ~Names() {
    if (names == nullptr) return;
    for (char** name = names; *name != nullptr; ++name) std::free(*name);
    std::free(names);
  }
};

}  // namespace

std::expected<PassedSockets, std::string> socketsFromSystemd() {
  Names names;
  // The 1 has libsystemd unset its variables, so a second call would find no sockets.
  int count = sd_listen_fds_with_names(1, &names.names);
  // A failure comes back as a negated errno value.
  if (count < 0) return refused(std::strerror(-count));
  PassedSockets passed;
  if (count == 0) return passed;
  if (count > 2)
    return refused(std::to_string(count) +
                   " sockets passed, at most one named http and one named https expected");
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
      return refused(count == 1
                         ? std::string("the passed descriptor is not a listening stream socket")
                         : "passed descriptor " + std::to_string(fd) + " is not a listening stream socket");
    const std::string_view name = names.names != nullptr && names.names[i] != nullptr ? names.names[i] : "";
    // One socket named otherwise (systemd names it after its unit by default) is the plain one, as before
    // sockets had names.
    std::optional<int>* slot = name == "https"                ? &passed.https
                               : name == "http" || count == 1 ? &passed.http
                                                              : nullptr;
    if (slot == nullptr)
      return refused("a passed socket is named \"" + std::string(name) +
                     "\"; with two, name them http and https (FileDescriptorName=)");
    // With two sockets both called https, the second finds its slot taken.
    if (*slot) return refused("two passed sockets are named " + std::string(name));
    *slot = fd;
  }
  return passed;
}

// The 0 keeps NOTIFY_SOCKET in the environment, so later notices still find their way.
void notifyReady() { sd_notify(0, "READY=1"); }

void notifyReloading() { sd_notify(0, "RELOADING=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }
