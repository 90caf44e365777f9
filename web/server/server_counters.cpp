/*
 * Keeps one counter set for the process, built on first call.
 */
#include "web/server/server_counters.hpp"

namespace web {

ServerCounters& serverCounters() noexcept {
  static ServerCounters counters;
  return counters;
}

}  // namespace web
