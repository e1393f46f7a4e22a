// The device layer on a real Vulkan device: Mesa's lavapipe in tests and CI, allowed through
// the test setting. A built-in shader and a run-time compiled one run and are read back; the
// misuse, memory, loss and wait paths give the errors and scope reports the stages rely on.
#include "trevanoke/engine/gpu/vulkan_device.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "trevanoke/engine/gpu/shader_compiler.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/shaders/scale_offset.spv.h"
#include "trevanoke/engine/gpu/vulkan_loader.h"

namespace trevanoke::engine::gpu {
namespace {

// The slot numbers must agree with the binding numbers in the GLSL and with the numbers given to
// dispatch in run(). The misuse cases also lean on this list: a dispatch that omits slot 2 or adds
// a slot 5 no longer matches it.
constexpr BindingSlot kScaleOffsetBindings[] = {{0, BindingKind::kUniform},
                                                {1, BindingKind::kStorageRead},
                                                {2, BindingKind::kStorageReadWrite}};

// The span points into the vector and copies nothing, so the vector must stay alive and keep its
// size while the span is in use.
std::span<const std::byte> bytes_of(const std::vector<float>& v) {
  return std::as_bytes(std::span<const float>(v));
}

class DeviceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a test never runs on the
  // default-constructed device_.
  void SetUp() override {
    auto device = testing::open_test_device();
    ASSERT_TRUE(device) << device.error().message;
    device_ = *device;
  }

  // ASSERT_ macros need a void function, so a failure is recorded with EXPECT_TRUE and an empty
  // Pipeline is returned.
  Pipeline built_in_pipeline() {
    auto p = device_.create_pipeline("scale_offset", scale_offset_spv, kScaleOffsetBindings);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : Pipeline();
  }

  // Runs out = in * scale + offset through `pipeline` and reads the result back.
  std::vector<float> run(const Pipeline& pipeline, const std::vector<float>& in, float scale,
                         float offset, bool serialized) {
    const auto n = static_cast<std::uint32_t>(in.size());
    auto source = device_.create_buffer_with_data("Values", kStorage, bytes_of(in));
    // Sizes are in bytes, four for each float. kCopySrc is there for the read-back at the end.
    auto target = device_.create_buffer("Results", in.size() * 4, kStorage | kCopySrc);
    // The order is that of the shader's Params block: count at byte 0, scale at byte 4, offset at
    // byte 8. Swapping two calls would still compile but feed the shader the wrong values.
    auto params = device_.uniform_buffer("Parameters", ParamBlock().u32(n).f32(scale).f32(offset));
    EXPECT_TRUE(source && target && params);
    Commands commands("Scale and offset");
    // The workgroup count is rounded up for groups of 64 invocations: 1000 values give 1063 / 64 =
    // 16 groups, or 1024 invocations. The 24 beyond the count must return early in the shader, or
    // they would index past the last value.
    commands.dispatch(pipeline, {{0, *params}, {1, *source}, {2, *target}}, (n + 63) / 64);
    // The same serialized flag goes to the submit, the wait and the read-back, so one call of
    // run() exercises a single mode from start to end.
    auto index = device_.submit(std::move(commands), serialized);
    EXPECT_TRUE(index) << index.error().message;
    EXPECT_TRUE(device_.wait_for_submission(*index, nullptr, serialized));
    auto values = device_.read_back_floats(*target, 0, n, nullptr, serialized);
    EXPECT_TRUE(values) << values.error().message;
    return values ? *values : std::vector<float>{};
  }

  Device device_;
};

// Steps of 0.25 from -3 take in negative values, zero (at index 12) and positive values. Each one
// is exact in a float at the sizes used here, which lets the tests compare results without a
// tolerance.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
  return v;
}

TEST_F(DeviceTest, BuiltInShaderRunsAndReadsBackExactly) {
  EXPECT_EQ(device_.adapter().backend, "Vulkan");
  const Pipeline pipeline = built_in_pipeline();
  for (const bool serialized : {true, false}) {
    // 1000 values: the last of 16 workgroups runs partly idle.
    const std::vector<float> in = ramp(1000);
    const std::vector<float> out = run(pipeline, in, 1.5f, -2.0f, serialized);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Exact equality is fair because neither the product nor the sum needs rounding. The last
      // value, for example, is 246.75 * 1.5 - 2 = 368.125, so a fused multiply-add on the device
      // would give the same bits.
      ASSERT_EQ(out[i], in[i] * 1.5f + -2.0f) << i;
    }
  }
}

TEST_F(DeviceTest, RunTimeCompiledShaderMatchesTheBuiltInOne) {
  // The same source compiled by libshaderc, with the scale folded into a generated constant.
  const std::string source = R"(#version 450
layout(local_size_x = 64) in;
const float SCALE = 1.5;
layout(std140, binding = 0) uniform Params { uint count; float scale; float offset; } params;
layout(std430, binding = 1) readonly buffer Source { float values[]; } source;
layout(std430, binding = 2) buffer Target { float values[]; } target;
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  target.values[i] = source.values[i] * SCALE + params.offset;
})";
  auto words = compile_compute_shader(source, "generated_scale");
  ASSERT_TRUE(words) << words.error().message;
  auto pipeline = device_.create_pipeline("generated_scale", *words, kScaleOffsetBindings);
  ASSERT_TRUE(pipeline) << pipeline.error().message;
  const std::vector<float> in = ramp(300);
  // The generated shader is handed a scale of 0 on purpose. If it read params.scale instead of its
  // constant, every result would be 4.0 and differ from the built-in run at 1.5. The unused field
  // stays in its Params block so that offset keeps its place and run() can serve both shaders.
  EXPECT_EQ(run(*pipeline, in, 0.0f, 4.0f, true), run(built_in_pipeline(), in, 1.5f, 4.0f, true));
}

TEST(ShaderCompiler, ErrorsAreValuesNamingTheShader) {
  auto words =
      compile_compute_shader("#version 450\nvoid main() { undefined_call(); }\n", "broken_variant");
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().kind, base::ErrorKind::kInvalid);
  EXPECT_TRUE(words.error().message.starts_with("Shader broken_variant does not compile: "))
      << words.error().message;
  // Only the undeclared name is looked for, which shows that the compiler's own diagnostic follows
  // the prefix without tying the test to its wording.
  EXPECT_NE(words.error().message.find("undefined_call"), std::string::npos);
}

TEST_F(DeviceTest, QueuedWritesLandInOrderBeforeTheNextSubmission) {
  auto buffer = device_.create_buffer("Target", 64, kStorage | kCopyDst | kCopySrc);
  ASSERT_TRUE(buffer);
  const std::vector<float> first(16, 1.0f), second = {7.0f, 8.0f};
  ASSERT_TRUE(device_.write_buffer(*buffer, 0, bytes_of(first)));
  // Byte offset 8 is element 2, so this write replaces elements 2 and 3 of the one before. If the
  // two landed in the opposite order, the sixteen ones would cover the 7 and the 8.
  ASSERT_TRUE(device_.write_buffer(*buffer, 8, bytes_of(second)));
  auto values = device_.read_back_floats(*buffer, 0, 16, nullptr, true);
  ASSERT_TRUE(values) << values.error().message;
  std::vector<float> want(16, 1.0f);
  want[2] = 7.0f;
  want[3] = 8.0f;
  EXPECT_EQ(*values, want);

  // A copy and a clear in one list run in order.
  auto other = device_.create_buffer("Other", 64, kStorage | kCopyDst | kCopySrc);
  ASSERT_TRUE(other);
  Commands commands("Copy then clear");
  commands.copy(*buffer, 0, *other, 0, 64);
  // Eight bytes are the first two floats. Were the clear to run before the copy, elements 0 and 1
  // would read 1 again instead of 0.
  commands.clear(*other, 0, 8);
  auto index = device_.submit(std::move(commands), true);
  ASSERT_TRUE(index);
  auto copied = device_.read_back_floats(*other, 0, 16, nullptr, true);
  ASSERT_TRUE(copied);
  want[0] = want[1] = 0.0f;
  EXPECT_EQ(*copied, want);
}

TEST_F(DeviceTest, MisusesAreValidationErrorsCaughtByTheirScope) {
  const Pipeline pipeline = built_in_pipeline();
  auto uniform = device_.uniform_buffer("Parameters", ParamBlock().u32(1).f32(1).f32(0));
  auto storage = device_.create_buffer("Storage", 256, kStorage);
  auto no_storage = device_.create_buffer("Copy only", 256, kCopySrc);
  ASSERT_TRUE(uniform && storage && no_storage);
  struct Case {
    const char* name;
    std::function<void(Commands&)> record;
  };
  // The lambdas capture the pipeline and buffers by reference and only record when the loop calls
  // them, so those locals must outlive this array.
  const Case cases[] = {
      {"a binding left out",
       [&](Commands& c) {
         c.dispatch(pipeline, {{0, *uniform}, {1, *storage}}, 1);
       }},
      {"an unknown binding",
       [&](Commands& c) {
         c.dispatch(pipeline, {{0, *uniform}, {1, *storage}, {2, *storage}, {5, *storage}}, 1);
       }},
      {"a buffer without the storage usage",
       [&](Commands& c) {
         c.dispatch(pipeline, {{0, *uniform}, {1, *no_storage}, {2, *storage}}, 1);
       }},
      {"a range past the end",
       [&](Commands& c) {
         // The two numbers after the buffer are the offset and size of the bound range: 512 bytes
         // of a buffer that has 256.
         c.dispatch(pipeline, {{0, *uniform}, {1, *storage, 0, 512}, {2, *storage}}, 1);
       }},
      {"too many workgroups",
       [&](Commands& c) {
         c.dispatch(pipeline, {{0, *uniform}, {1, *storage}, {2, *storage}},
                    device_.limits().max_workgroups_per_dimension + 1);
       }},
      {"a copy without the copy usage",
       [&](Commands& c) { c.copy(*storage, 0, *no_storage, 0, 16); }},
      {"an overlapping copy", [&](Commands& c) { c.copy(*no_storage, 0, *no_storage, 8, 16); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case needs its own list, because the list is moved away when it is submitted.
    Commands commands(test.name);
    test.record(commands);
    testing::expect_rejected(device_, std::move(commands));
  }
  // Each rejection must have been caught by a scope; one that escaped would have been kept here as
  // an uncaptured error.
  EXPECT_FALSE(device_.uncaptured_error());
}

TEST_F(DeviceTest, MemoryLimitGivesOutOfMemoryToItsScopeOrUncaptured) {
  // The limit is set relative to what is already allocated, which leaves 4096 bytes of room: too
  // little for the 1 MiB buffer, enough for the 256 byte one.
  device_.set_memory_limit_for_tests(device_.allocated_bytes() + 4096);
  device_.push_error_scope(GpuErrorFilter::kValidation);
  device_.push_error_scope(GpuErrorFilter::kOutOfMemory);
  // Scopes form a stack and are popped in reverse order. The innermost one, for internal errors,
  // does not match and must let the error through to the out-of-memory scope; the validation scope
  // outside must then see nothing.
  device_.push_error_scope(GpuErrorFilter::kInternal);
  auto big = device_.create_buffer("Photo", 1 << 20, kStorage);
  ASSERT_FALSE(big);
  EXPECT_TRUE(is_out_of_memory(big.error()));
  EXPECT_EQ(big.error().message, kOutOfMemory);
  EXPECT_FALSE(device_.pop_error_scope());  // internal
  auto caught = device_.pop_error_scope();  // out of memory
  ASSERT_TRUE(caught);
  EXPECT_TRUE(is_out_of_memory(*caught));
  EXPECT_FALSE(device_.pop_error_scope());  // validation
  // Small buffers still fit; with no scope the error is kept as uncaptured.
  EXPECT_TRUE(device_.create_buffer("Small", 256, kStorage));
  // All three scopes have been popped by now, so the same failure has nowhere to go but the
  // uncaptured error.
  EXPECT_FALSE(device_.create_buffer("Photo", 1 << 20, kStorage));
  EXPECT_EQ(device_.uncaptured_error(), std::string(kOutOfMemory));
  // Zero lifts the limit rather than allowing no memory, as the next allocation of the same size
  // shows.
  device_.set_memory_limit_for_tests(0);
  EXPECT_TRUE(device_.create_buffer("Photo", 1 << 20, kStorage));
}

TEST_F(DeviceTest, ALostDeviceFailsEveryLaterOperation) {
  auto buffer = device_.create_buffer("Values", 64, kStorage | kCopySrc);
  ASSERT_TRUE(buffer);
  // The submission is made before the loss so that its index is one the queue really returned. The
  // waits below must then answer with the loss and not with a wrong index.
  auto index = device_.submit_empty(true);
  ASSERT_TRUE(index);
  device_.force_device_loss_for_tests();
  EXPECT_TRUE(device_.lost());
  EXPECT_EQ(device_.poll(*index, kPollSlice), PollResult::kLost);
  EXPECT_EQ(device_.wait_for_submission_uncancelled(*index, true).kind, WaitOutcome::Kind::kLost);
  auto waited = device_.wait_for_submission(*index, nullptr, true);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is_device_lost(waited.error()));
  auto made = device_.create_buffer("Later", 64, kStorage);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, kDeviceLost);
  EXPECT_FALSE(device_.submit_empty(false));
  EXPECT_FALSE(device_.read_back(*buffer, 0, 64, nullptr, true));
  device_.settle(true);  // never fails, returns at once
}

TEST_F(DeviceTest, WaitsAnswerWrongIndicesAndCancellation) {
  auto index = device_.submit_empty(true);
  ASSERT_TRUE(index);
  for (const bool serialized : {true, false}) {
    const WaitOutcome wrong = device_.wait_for_submission_uncancelled(*index + 5, serialized);
    // The outcome carries the index asked for and then the last one submitted. Since the second
    // pass of the loop expects the same last index, the waits themselves must not submit anything.
    EXPECT_EQ(wrong, (WaitOutcome{WaitOutcome::Kind::kWrongIndex, *index + 5, *index}));
    auto failed = device_.wait_for_submission(*index + 5, nullptr, serialized);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find(std::to_string(*index + 5)), std::string::npos);
    EXPECT_EQ(device_.wait_for_submission_uncancelled(*index, serialized).kind,
              WaitOutcome::Kind::kDone);
    // A set cancel flag fails before any poll, even for an index the queue never returned.
    base::CancelFlag cancel;
    cancel.cancel();
    // Without the flag this index gave the wrong-index error just above, so the kCancelled kind
    // shows that the flag is looked at first.
    auto superseded = device_.wait_for_submission(*index + 5, &cancel, serialized);
    ASSERT_FALSE(superseded);
    EXPECT_EQ(superseded.error().kind, base::ErrorKind::kCancelled);
    EXPECT_EQ(superseded.error().message, kRenderSuperseded);
  }
  // The outcome is built by hand, which checks the message for a timeout without having to wait
  // for one.
  EXPECT_EQ(device_.wait_outcome_status({WaitOutcome::Kind::kTimedOut}).error().message,
            kWaitTimedOut);
  device_.settle(true);
  device_.settle(false);
  EXPECT_EQ(device_.poll(std::nullopt, kPollSlice), PollResult::kFinished);
}

TEST_F(DeviceTest, SettlingSkipsItsSubmissionWhileTheLockIsUnavailable) {
  const std::uint64_t before = device_.last_submission();
  {
    // A writer holds the lock (nothing in the system does; the test stands in for a busy lock).
    std::unique_lock writer(gpu_submission_lock());
    // This thread itself holds the lock exclusively, so a settle that blocked on it would never
    // return. Reaching the next line is part of the test.
    device_.settle(true);
    EXPECT_EQ(device_.last_submission(), before);
  }
  device_.settle(true);
  EXPECT_EQ(device_.last_submission(), before + 1);
}

TEST(DeviceOpen, NoDriverMeansNoAdapterAndASoftwareAdapterIsRefused) {
  // Both environment variables can tell the Vulkan loader which driver manifests to read, so both
  // are pointed at a file that does not exist.
  testing::ScopedEnvironment no_driver({{"VK_ICD_FILENAMES", "/nonexistent/icd.json"},
                                        {"VK_DRIVER_FILES", "/nonexistent/icd.json"}});
  auto none = Device::open({"Trevanoke library"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoAdapter);
  // The variables must be put back before the next open, which would otherwise find no driver
  // either.
  no_driver.restore();

  auto allowed = testing::open_test_device();
  ASSERT_TRUE(allowed) << allowed.error().message;
  // The refusal can only be seen where the adapter that opens is a CPU one; on a machine with a
  // hardware adapter the rest is skipped.
  if (allowed->adapter().type != AdapterType::kCpu) GTEST_SKIP() << "a hardware adapter is here";
  testing::ScopedEnvironment refuse({{kAllowCpuAdapterVariable, "0"}});
  auto refused = Device::open({"Trevanoke library"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSoftwareAdapter);
}

// The loader unloads its drivers with the process's last instance and loads them again for the
// next one; they stay loaded instead, so that no thread (a device released on its own thread,
// the exit) can reach driver code that is no longer mapped.
TEST(DeviceOpen, TheDriversStayLoadedAfterTheLastDeviceCloses) {
  std::vector<std::string> drivers;
  {
    auto device = testing::open_test_device();
    ASSERT_TRUE(device) << device.error().message;
    // The paths are collected while the device is open. The inner block then closes it, so the
    // checks below run after the drivers could have been unloaded.
    drivers = loaded_vulkan_drivers();
  }
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(drivers.empty());
  for (const std::string& path : drivers) {
    // RTLD_NOLOAD gives a handle only for a library that is already in the process and never loads
    // it, so the check cannot bring back a driver that had gone.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << path << " was unloaded with the last device";
    // A successful dlopen adds a reference even with RTLD_NOLOAD, so it is given back here.
    if (handle != nullptr) dlclose(handle);
  }
}

TEST(DeviceLimits, AdapterValuesLowerTheDefaultsAndRaiseThreeLimits) {
  GpuLimits adapter;
  adapter.max_buffer_size = 4ull << 30;
  adapter.max_storage_binding_size = 4ull << 30;
  adapter.max_texture_2d = 16384;
  adapter.max_workgroup_storage = 32768;       // better than the default: not taken
  adapter.max_uniform_binding_size = 16384;    // worse: taken
  adapter.min_storage_offset_alignment = 16;   // better (smaller): not taken
  adapter.min_uniform_offset_alignment = 512;  // worse: taken
  const GpuLimits l = device_limits_for_adapter(adapter);
  // The adapter offers 4 GiB, but the result stops at 2 GiB (2'147'483'648 bytes). The 1 GiB
  // adapter further down is below that ceiling and keeps its own value.
  EXPECT_EQ(l.max_buffer_size, 2'147'483'648ull);
  EXPECT_EQ(l.max_storage_binding_size, 2'147'483'648ull);
  EXPECT_EQ(l.max_texture_2d, 16384u);
  EXPECT_EQ(l.max_workgroup_storage, 16384u);
  EXPECT_EQ(l.max_uniform_binding_size, 16384u);
  // For alignments the larger number is the stricter one, so the merge runs the other way: 16 is
  // raised to 256 here, while 512 is kept below.
  EXPECT_EQ(l.min_storage_offset_alignment, 256u);
  EXPECT_EQ(l.min_uniform_offset_alignment, 512u);
  adapter.max_buffer_size = 1ull << 30;
  adapter.max_texture_2d = 4096;
  EXPECT_EQ(device_limits_for_adapter(adapter).max_buffer_size, 1ull << 30);
  EXPECT_EQ(device_limits_for_adapter(adapter).max_texture_2d, 4096u);
}

TEST(ParamBlock, FieldsAreLittleEndianFourByteWords) {
  ParamBlock block;
  block.u32(0x01020304u).f32(1.0f).i32(-2);
  const std::vector<std::byte> want = {std::byte{4},    std::byte{3},    std::byte{2},
                                       std::byte{1},    std::byte{0},    std::byte{0},
                                       std::byte{0x80}, std::byte{0x3f}, std::byte{0xfe},
                                       std::byte{0xff}, std::byte{0xff}, std::byte{0xff}};
  // Comparing the whole vector also fixes the length at 12 bytes, with no padding between or after
  // the fields. 1.0f has the bits 0x3f800000, stored as 00 00 80 3f, and -2 is 0xfffffffe, stored
  // as fe ff ff ff.
  EXPECT_EQ(std::vector<std::byte>(block.bytes().begin(), block.bytes().end()), want);
}

}  // namespace
}  // namespace trevanoke::engine::gpu
