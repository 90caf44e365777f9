#pragma once
// Who may order: with several instances sharing one CERT_DIR's work, only the holder of the lock talks to the
// CA about a new certificate. One instance alone always holds it.

namespace acme {

class OrderLock {
 public:
  virtual ~OrderLock() = default;
  // True when this instance may order now (taken, or already held). Called on the manager's thread.
  virtual bool tryAcquire() = 0;
  // Gives the lock up once the attempt is over.
  virtual void release() = 0;
};

// The lock of an instance that is alone: always free.
class SoleInstanceLock final : public OrderLock {
 public:
  bool tryAcquire() override { return true; }
  void release() override {}
};

}  // namespace acme
