#include "web/server/connection_list.hpp"

namespace web {

void ConnectionList::attach(ListedConnection* connection) noexcept {
  connection->prev_ = nullptr;
  connection->next_ = first_;
  if (first_ != nullptr) first_->prev_ = connection;
  first_ = connection;
  ++count_;
}

void ConnectionList::detach(ListedConnection* connection) noexcept {
  markBusy(connection);
  if (connection->prev_ != nullptr) {
    connection->prev_->next_ = connection->next_;
  } else {
    first_ = connection->next_;
  }
  if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
  --count_;
}

void ConnectionList::markIdle(ListedConnection* connection) noexcept {
  if (connection->listedIdle_) return;
  connection->listedIdle_ = true;
  connection->idlePrev_ = idleLast_;
  connection->idleNext_ = nullptr;
  if (idleLast_ != nullptr) {
    idleLast_->idleNext_ = connection;
  } else {
    idleFirst_ = connection;
  }
  idleLast_ = connection;
  idleCount_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionList::markBusy(ListedConnection* connection) noexcept {
  if (!connection->listedIdle_) return;
  connection->listedIdle_ = false;
  if (connection->idlePrev_ != nullptr) {
    connection->idlePrev_->idleNext_ = connection->idleNext_;
  } else {
    idleFirst_ = connection->idleNext_;
  }
  if (connection->idleNext_ != nullptr) {
    connection->idleNext_->idlePrev_ = connection->idlePrev_;
  } else {
    idleLast_ = connection->idlePrev_;
  }
  connection->idlePrev_ = connection->idleNext_ = nullptr;
  idleCount_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionList::expireLongestIdle() {
  if (idleFirst_ == nullptr) return;
  ListedConnection* oldest = idleFirst_;
  markBusy(oldest);  // once: a second eviction picks the next one
  oldest->expire();
}

void ConnectionList::expireDue(SteadyTime now) {
  for (ListedConnection* c = first_; c != nullptr; c = c->next_)
    if (c->deadline() <= now) c->expire();
}

void ConnectionList::expireAll() {
  for (ListedConnection* c = first_; c != nullptr; c = c->next_) c->expire();
}

void ConnectionList::expireBetweenRequests() {
  for (ListedConnection* c = first_; c != nullptr; c = c->next_)
    if (c->betweenRequests()) c->expire();
}

}  // namespace web
