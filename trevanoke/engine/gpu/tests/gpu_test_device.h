// Opening the test device: Mesa's lavapipe (or any adapter) with the CPU adapter allowed
// through the explicit test setting, and a scoped change of environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::engine::gpu::testing {

// Sets variables for its lifetime and puts the earlier values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() { restore(); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  void restore() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The wait deadline of test devices: lavapipe compiles a pipeline's machine code at its first
// dispatch, inside the wait, and tests running in parallel can make that outlast the 10 s.
inline constexpr std::chrono::minutes kTestWaitDeadline{2};

// Allows CPU adapters for the rest of the test process and opens a device with the test wait
// deadline.
inline base::Result<Device> open_test_device(std::string label = "Trevanoke test device") {
  setenv(kAllowCpuAdapterVariable, "1", 1);
  DeviceOptions options;
  options.label = std::move(label);
  options.wait_deadline = kTestWaitDeadline;
  return Device::open(options);
}

// Submits a list holding a misuse: the submission fails with a validation error that the
// validation scope catches, and nothing of the list runs.
inline void expect_rejected(Device& device, Commands commands) {
  device.push_error_scope(GpuErrorFilter::kValidation);
  device.push_error_scope(GpuErrorFilter::kOutOfMemory);
  const std::uint64_t before = device.last_submission();
  auto index = device.submit(std::move(commands), true);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind, base::ErrorKind::kInvalid);
  EXPECT_EQ(device.last_submission(), before);  // nothing of the list ran
  EXPECT_FALSE(device.pop_error_scope());       // out of memory: nothing
  std::optional<base::Error> caught = device.pop_error_scope();
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->message, index.error().message);
}

// Tests on an On context over the test device (serialized, as render workspaces are).
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = open_test_device();
    ASSERT_TRUE(device) << device.error().message;
    context_.emplace(*device, true);
  }
  GpuContext& context() { return *context_; }
  std::optional<GpuContext> context_;
};

// Upload samples already packed (three floats each); `packed` outlives them.
inline RgbSamples packed_rgb_samples(std::span<const float> packed) {
  return {packed.size() / 3, [packed](std::uint64_t first, std::span<float> out) {
            std::memcpy(out.data(), packed.data() + 3 * first, out.size_bytes());
          }};
}

}  // namespace trevanoke::engine::gpu::testing
