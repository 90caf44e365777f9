#pragma once
// Several request observers behind one: the access log and the metrics both see every answer.

#include <vector>

#include "web/server/request_observer.hpp"

namespace observe {

class Observers final : public web::RequestObserver {
 public:
  // Each one must outlive this.
  explicit Observers(std::vector<web::RequestObserver*> observers) : observers_(std::move(observers)) {}
  void answered(const web::AnsweredRequest& answered) noexcept override {
    for (web::RequestObserver* observer : observers_) observer->answered(answered);
  }

 private:
  std::vector<web::RequestObserver*> observers_;
};

}  // namespace observe
