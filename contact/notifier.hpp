#pragma once
// The seam between the contact form and the service that brings its submissions to the owner (a chat today):
// the form hands each accepted submission over and is told later whether it arrived. The shell picks the
// implementation; nothing else knows which it is.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "pages/page_data.hpp"

namespace contact {

// Success, or the reason the submission did not arrive.
using SendResult = std::expected<void, std::string>;

class Notifier {
 public:
  using Done = std::function<void(SendResult)>;

  virtual ~Notifier() = default;

  // Sends `form` on its way and calls `done` exactly once with the outcome, on the notifier's own thread or,
  // when there is nothing to wait for, from within this call. A notifier with nowhere to send reports success
  // at once and sends nothing. A failure is logged here, in the backend's own words. Thread-safe.
  virtual void send(const ContactForm& form, Done done) = 0;

  // From `deadline` on, every send still under way ends with an error, and so does every later one; for the
  // orderly stop. Thread-safe.
  virtual void stopBy(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace contact
