#include "operations/operation_registry.h"

#include <gtest/gtest.h>

namespace tx::operations {
namespace {

TEST(OperationRegistry, AdmissionsCountPerKeyUntilEveryGuardIsReleased) {
  OperationRegistry registry;
  auto first = acquire_operation_admission(registry, "config-save:tx-settings", "config", 2);
  auto second = acquire_operation_admission(registry, "config-save:tx-settings", "config", 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(registry.admitted_count(), 1u);
  EXPECT_FALSE(registry.is_idle());
  first->release();
  EXPECT_FALSE(registry.is_idle());
  {
    OperationAdmission moved = std::move(*second);  // the moved-from guard releases nothing
  }
  EXPECT_TRUE(registry.is_idle());
}

TEST(OperationRegistry, RefusalsComeInTheirFixedOrder) {
  OperationRegistry registry;
  registry.set_renderer_recovery(true);
  EXPECT_EQ(acquire_operation_admission(registry, "k", "copy", 1).error(),
            "Operation cannot begin while renderer recovery is in progress");
  ASSERT_TRUE(registry.admit("other", "copy", 1).error() ==
              OperationAdmissionError::RendererRecoveryInProgress);
  registry.set_renderer_recovery(false);
  ASSERT_TRUE(registry.begin_update_install());
  registry.set_renderer_recovery(true);
  EXPECT_EQ(acquire_operation_admission(registry, "k", "copy", 1).error(),
            "Operation cannot begin while an update is installing");
  registry.set_close_lifecycle(CloseLifecycle::Closing);
  EXPECT_EQ(acquire_operation_admission(registry, "k", "copy", 1).error(), "Application is closing");
}

TEST(OperationRegistry, UpdateInstallStartsOnlyWhenIdle) {
  OperationRegistry registry;
  {
    auto admission = acquire_operation_admission(registry, "op-1", "copy", 1);
    ASSERT_TRUE(admission);
    EXPECT_FALSE(registry.begin_update_install());
  }
  EXPECT_TRUE(registry.begin_update_install());
  EXPECT_FALSE(registry.begin_update_install());  // one installation at a time
  registry.end_update_install();
  EXPECT_TRUE(registry.is_idle());
}

}  // namespace
}  // namespace tx::operations
