// The main of every test binary: GoogleTest's, except that a run in which
// every test skipped itself (no namespace, an instrumented heap, a tool
// missing) ends with status 77, which ctest shows as "Not Run" rather than
// as a pass.  A run with any passing or failing test keeps GoogleTest's status.
#include <gtest/gtest.h>

namespace {
constexpr int kAllSkipped = 77;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) {
    return kAllSkipped;
  }
  return status;
}
