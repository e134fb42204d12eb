#include <gtest/gtest.h>

#include "tests/support/isolation.h"

// Defined where a test runs stubbers in processes of their own (child_run.cc): runs the one
// this process was started for, if any, and then never returns.
extern "C" void tarn_test_child_main() __attribute__((weak));

int main(int argc, char** argv) {
  if (tarn_test_child_main) tarn_test_child_main();
  tarn::test::isolate_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
