/*
 * Keeps a worker's connections in a doubly linked list threaded through the connections
 * themselves, and sweeps it to cut some of them off. The sweeps call expire(), whose contract is
 * to resume the pending wait from posted work, so the links hold still while a loop walks them.
 * The atomic count alone may be read from other threads.
 */
#include "web/server/connection_list.hpp"

#include "web/server/server_counters.hpp"

namespace web {

void ConnectionList::attach(ListedConnection* connection) noexcept {
  connection->prev_ = nullptr;
  connection->next_ = first_;
  if (first_ != nullptr) first_->prev_ = connection;
  first_ = connection;
  count_.fetch_add(1, std::memory_order_relaxed);
}

// The connection must be in this list: one without a predecessor is taken for the head, so
// detaching a stranger would lose the others.
void ConnectionList::detach(ListedConnection* connection) noexcept {
  if (connection->prev_ != nullptr) {
    connection->prev_->next_ = connection->next_;
  } else {
    first_ = connection->next_;
  }
  if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

// A scan: shedding happens only near the descriptor limit, and a list kept in order of progress would cost
// every read and write a move.
void ConnectionList::shedStalest() {
  ListedConnection* stalest = nullptr;
  for (ListedConnection* c = first_; c != nullptr; c = c->next_)
    if (!c->shed_ && c->sheddable() && (stalest == nullptr || c->lastProgress_ < stalest->lastProgress_))
      stalest = c;
  if (stalest == nullptr) return;
  // Marked because it stays listed until it ends; a second call then picks another.
  stalest->shed_ = true;
  ServerCounters::add(serverCounters().sheds);
  stalest->expire();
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
