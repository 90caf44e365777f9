// The main of every test program. GoogleTest marks the tests of a suite whose SetUpTestSuite failed as
// skipped, and CTest reads "[  SKIPPED ]" in a test's output as a skip whatever its exit status: a suite that
// could not even start showed as skipped and the run as passed. Here such tests are reported as failed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

bool setUpFailed(const testing::TestSuite* suite) { return suite && suite->ad_hoc_test_result().Failed(); }

// Passes every event to GoogleTest's own printer, except the two that would show such tests as skipped.
class SetUpFailuresFail : public testing::EmptyTestEventListener {
 public:
  explicit SetUpFailuresFail(testing::TestEventListener* printer) : printer_(printer) {}

  void OnTestProgramStart(const testing::UnitTest& unit) override { printer_->OnTestProgramStart(unit); }
  void OnTestIterationStart(const testing::UnitTest& unit, int iteration) override {
    printer_->OnTestIterationStart(unit, iteration);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& unit) override {
    printer_->OnEnvironmentsSetUpStart(unit);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override {
    printer_->OnEnvironmentsSetUpEnd(unit);
  }
  void OnTestSuiteStart(const testing::TestSuite& suite) override { printer_->OnTestSuiteStart(suite); }
  void OnTestStart(const testing::TestInfo& info) override { printer_->OnTestStart(info); }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    printer_->OnTestPartResult(result);
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result()->Skipped() && setUpFailed(testing::UnitTest::GetInstance()->current_test_suite())) {
      std::printf("[  FAILED  ] %s.%s (not run: the suite's set-up failed)\n", info.test_suite_name(),
                  info.name());
      std::fflush(stdout);
      return;
    }
    printer_->OnTestEnd(info);
  }
  void OnTestSuiteEnd(const testing::TestSuite& suite) override { printer_->OnTestSuiteEnd(suite); }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& unit) override {
    printer_->OnEnvironmentsTearDownStart(unit);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit) override {
    printer_->OnEnvironmentsTearDownEnd(unit);
  }
  void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override {
    int failedSetUps = 0;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const testing::TestSuite* suite = unit.GetTestSuite(i);
      if (!setUpFailed(suite)) continue;
      ++failedSetUps;
      std::printf("[  FAILED  ] %s: its set-up or tear-down failed; %d of its tests did not run\n",
                  suite->name(), suite->test_to_run_count());
    }
    if (failedSetUps == 0) {
      printer_->OnTestIterationEnd(unit, iteration);
      return;
    }
    std::printf("[==========] %d tests ran; %d passed, %d failed\n", unit.test_to_run_count(),
                unit.successful_test_count(), unit.failed_test_count());
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const testing::UnitTest& unit) override { printer_->OnTestProgramEnd(unit); }

 private:
  std::unique_ptr<testing::TestEventListener> printer_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(new SetUpFailuresFail(listeners.Release(listeners.default_result_printer())));
  return RUN_ALL_TESTS();
}
