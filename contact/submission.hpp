#pragma once
// One accepted contact-form submission as the chat notifier sends it: the six values, trimmed, empty when
// not given.

#include <string>

namespace contact {

struct Submission {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Computer;
  std::string Service;
  std::string Message;
};

}  // namespace contact
