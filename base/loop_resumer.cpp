#include "base/loop_resumer.hpp"

namespace base::detail {

namespace {
// Each server thread runs exactly one loop for its whole life, so the loop is a property of the thread.
thread_local std::shared_ptr<LoopResumer> threadLoop;
}  // namespace

std::shared_ptr<LoopResumer> currentLoop() noexcept { return threadLoop; }

void setCurrentLoop(std::shared_ptr<LoopResumer> loop) noexcept { threadLoop = std::move(loop); }

}  // namespace base::detail
