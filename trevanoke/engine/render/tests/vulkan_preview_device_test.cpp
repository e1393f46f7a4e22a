// The preview device's develop-region check on lavapipe: the develop stage's own checks in their
// order while the device is on, and the decline once the workspace's GPU is off.
#include "trevanoke/engine/render/vulkan_preview_device.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/gpu/tests/gpu_test_device.h"

namespace trevanoke::engine {
namespace {

TEST(VulkanPreviewDevice, ChecksDevelopRegionsAgainstTheDevice) {
  auto device = gpu::testing::open_test_device();
  if (!device) GTEST_SKIP() << "no Vulkan device on this machine: " << device.error().message;
  auto made = make_vulkan_preview_device(*device);
  ASSERT_TRUE(made) << made.error().message;
  PreviewGpuDevice& preview = **made;
  base::CancelFlag idle, cancelled;
  cancelled.cancel();
  struct Row {
    DevelopSource source;
    std::size_t tables;
    const base::CancelFlag* cancel;
    const char* error;  // none: the region fits
  };
  const Row rows[] = {
      {{640, 480, false}, 1000, &idle, nullptr},
      {{640, 480, false}, 1000, &cancelled, "Render superseded"},
      {{0, 480, false}, 0, &idle, "Empty develop region"},
      {{60000, 60000, false}, 0, &idle, "Region exceeds GPU buffer limits or memory budget"},
  };
  for (const Row& row : rows) {
    base::Status status = preview.check_develop_region(row.source, row.tables, 0, *row.cancel);
    if (row.error == nullptr) {
      EXPECT_TRUE(status) << status.error().message;
    } else {
      ASSERT_FALSE(status) << row.error;
      EXPECT_EQ(status.error().message, row.error);
    }
  }
  static_cast<VulkanPreviewDevice&>(preview).context().turn_gpu_off(
      base::make_error(base::ErrorKind::kIo, "The GPU device was lost"));
  EXPECT_FALSE(preview.check_develop_region({64, 64, false}, 0, 0, idle));
}

}  // namespace
}  // namespace trevanoke::engine
