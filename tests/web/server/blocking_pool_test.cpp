// Blocking work handed to the pool: where the awaiting handler resumes, faults, and work that outlives its
// visitor.
#include "web/server/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/loopback.hpp"
#include "web/server/http_server.hpp"
#include "web/server/loop_resumer.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RunningServer;

// A thread id has no direct conversion to a string, only a stream operator. Ids are compared here
// as text because that lets two of them travel in one string.
std::string threadName(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// A loop of the test's own thread: what the pool hands back is queued here and resumed by `finish`.
class QueueLoop final : public web::detail::LoopResumer {
 public:
  // Called from a pool thread once the job is over. The handle is queued under the mutex and the
  // waiter notified after its release, so `finish` doesn't wake only to block on the lock. The
  // answer is true because this queue takes whatever it is given.
  bool resume(std::coroutine_handle<> handle) override {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(handle);
    }
    wake_.notify_one();
    return true;
  }
  // Runs `task` on the calling thread until it has finished; its value or fault.
  template <class T>
  T finish(web::Task<T> task) {
    // Must come before the first resume: the loop isn't handed to the pool, so the calling
    // thread's current loop is the only link between an await and this queue.
    web::detail::setCurrentLoop(self_);
    task.handle().resume();
    while (!task.handle().done()) {
      std::unique_lock lock(mutex_);
      // The predicate covers a handle queued before the wait began, whose notification nobody
      // heard, as well as spurious wake-ups.
      wake_.wait(lock, [this] { return !ready_.empty(); });
      auto next = ready_.front();
      ready_.pop_front();
      // Released before the coroutine runs on, because a job finishing meanwhile needs the mutex
      // in `resume`, and so would a handle queued from this very thread.
      lock.unlock();
      next.resume();
    }
    web::detail::setCurrentLoop(nullptr);
    // Read only once the task is done; a fault the coroutine ended with is thrown from here.
    return task.result();
  }
  // Points back at its own object, so the loop keeps itself alive until a test resets this member.
  std::shared_ptr<QueueLoop> self_;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::coroutine_handle<>> ready_;
};

std::shared_ptr<QueueLoop> makeLoop() {
  auto loop = std::make_shared<QueueLoop>();
  loop->self_ = loop;
  return loop;
}

// `job` lives in the coroutine's frame, which stays suspended until the pool has written it. The
// result is the job's thread and the resuming thread, parted by one space.
web::Task<std::string> jobAndResumeThreads(web::BlockingPool& pool) {
  std::thread::id job;
  co_await pool.run([&] { job = std::this_thread::get_id(); });
  co_return threadName(job) + " " + threadName(std::this_thread::get_id());
}

TEST(BlockingPool, RunsTheJobOnItsThreadAndResumesOnTheAwaitingLoop) {
  web::BlockingPool pool(2);
  auto loop = makeLoop();
  std::string threads = loop->finish(jobAndResumeThreads(pool));
  std::string here = threadName(std::this_thread::get_id());
  // With "140 139" the space is at index 3: the part from index 4 on is the resuming thread, the
  // first three characters the job's.
  EXPECT_EQ(threads.substr(threads.find(' ') + 1), here);
  EXPECT_NE(threads.substr(0, threads.find(' ')), here);
  loop->self_.reset();
}

TEST(BlockingPool, FaultOfTheJobComesOutOfTheAwait) {
  web::BlockingPool pool(1);
  auto loop = makeLoop();
  EXPECT_THROW(loop->finish(pool.run([] { throw std::runtime_error("job broke"); })), std::runtime_error);
  loop->self_.reset();
}

// One thread needs about 25 ms for the five jobs, so work is still queued when the inner block
// ends. The pool's destructor has to run it all before it returns; `done` is declared outside
// because the jobs write to it.
TEST(BlockingPool, FinishesQueuedJobsBeforeItGoes) {
  std::atomic<int> done{0};
  {
    web::BlockingPool pool(1);
    for (int i = 0; i < 5; ++i)
      pool.post([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 5);
}

class PoolInServer : public ::testing::Test {
 protected:
  PoolInServer() {
    // The job loops until `release` is true, so a test that asks for /slow has to set it. It also
    // writes to `job` in the suspended coroutine, whose frame therefore has to last as long as the
    // job.
    router.handle("/slow", web::Handler::Waiting([this](web::Request&) -> web::Task<web::Response> {
                    std::string before = threadName(std::this_thread::get_id());
                    std::string job;
                    co_await pool.run([&] {
                      job = threadName(std::this_thread::get_id());
                      while (!release.load()) std::this_thread::sleep_for(1ms);
                      finished = true;
                    });
                    web::Response response;
                    response.body = before == threadName(std::this_thread::get_id()) && job != before
                                        ? "same thread"
                                        : "moved";
                    co_return response;
                  }));
    router.handle("/quick", web::Handler::Immediate([](web::Request&) {
                    web::Response response;
                    response.body = "quick";
                    return response;
                  }));
  }

  static web::ServerOptions oneThread() {
    auto options = RunningServer::defaultOptions();
    // With a second thread /quick could be answered even if /slow blocked its own.
    options.threads = 1;
    return options;
  }

  web::BlockingPool pool{2};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  web::Router router;
  RunningServer server{router, oneThread()};
};

TEST_F(PoolInServer, WaitingHandlerResumesOnItsConnectionThreadWithoutBlockingIt) {
  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The server's only thread still serves others while the job waits.
  RawClient quick(server.port());
  ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto quickAnswer = quick.read();
  ASSERT_TRUE(quickAnswer);
  EXPECT_EQ(quickAnswer->body, "quick");
  release = true;
  auto slowAnswer = slow.read();
  ASSERT_TRUE(slowAnswer);
  EXPECT_EQ(slowAnswer->body, "same thread");
}

// The pause lets the request reach the pool before the block's end closes the socket. Afterwards
// the job gets up to 5 s (500 turns of 10 ms) to finish with nobody waiting for its answer.
TEST_F(PoolInServer, JobRunsToItsEndWhenTheVisitorLeaves) {
  {
    RawClient slow(server.port());
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  release = true;
  for (int i = 0; i < 500 && !finished.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished.load());
  // And the server goes on serving.
  RawClient quick(server.port());
  ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(quick.read());
}

}  // namespace
