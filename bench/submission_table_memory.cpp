// The memory the submission table takes when it is full of the longest keys: 300,000 distinct IPv6 addresses
// in their longest canonical text (39 bytes), each reserved and then recorded as a success, as a flood of
// submissions from made-up addresses would leave it. Prints the process's resident set before and after.

#include <cstdio>
#include <fstream>
#include <string>

#include "contact/submission_table.hpp"

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The i-th address of the form ffff:ffff:ffff:ffff:ffff:ffff:xxxx:xxxx, every group four hex digits.
std::string longestKey(unsigned i) {
  // Each group from 1000 to ffff: four digits that canonical form keeps (no leading zero to drop), and
  // distinct for every i below 0xf000 squared.
  unsigned high = 0x1000 + (i / 0xF000) % 0xF000;
  unsigned low = 0x1000 + i % 0xF000;
  char text[40];
  std::snprintf(text, sizeof text, "ffff:ffff:ffff:ffff:ffff:ffff:%04x:%04x", high, low);
  return text;
}

}  // namespace

int main() {
  constexpr unsigned kKeys = 300'000;
  long before = residentKiB();
  {
    contact::SubmissionTable table;
    for (unsigned i = 0; i < kKeys; ++i) {
      std::string key = longestKey(i);
      if (table.reserveNow(key)) table.recordSuccess(key);
    }
    long full = residentKiB();
    std::printf("keys offered: %u, entries kept: %zu (capacity %zu), key length %zu bytes\n", kKeys,
                table.size(), contact::kSubmissionTableCapacity, longestKey(0).size());
    std::printf("resident set: %ld KiB before, %ld KiB full: %ld KiB for the table, %.0f bytes per entry\n",
                before, full, full - before, (full - before) * 1024.0 / static_cast<double>(table.size()));
  }
  return 0;
}
