// Context creation: the option checks, the store without and with a cache, the GPU outcome and
// the export GPU state.
#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/core/engine_context.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;

fs::path temp_folder(const char* name) {
  fs::path p = fs::temp_directory_path() / ("pelquora-core-" + std::to_string(::getpid()) + name);
  fs::create_directories(p);
  return p;
}

TEST(EngineContext, OptionChecks) {
  EngineOptions chosen;
  chosen.chosen_cache_folder = "/tmp/x";
  auto e = create_engine_context(chosen);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "A chosen cache folder needs a cache: its limits and build id");
  EXPECT_EQ(e.error().kind, ErrorKind::of(ErrorKind::kInvalid));

  const fs::path cache = temp_folder("-ctx");
  struct Case {
    std::string build_id;
    bool ok;
  };
  for (const Case& c : {Case{"   ", false}, Case{"", false}, Case{"\t\u00a0\u3000", false},
                        Case{" a ", true}, Case{"pelquora-editor 0.3.0", true}}) {
    auto r = create_engine_context(set_engine_cache({}, cache, c.build_id));
    EXPECT_EQ(r.has_value(), c.ok) << "[" << c.build_id << "]";
    if (!r) {
      EXPECT_EQ(r.error().display(),
                "A cache needs a build id: the id of the build that made its entries");
    } else {
      EXPECT_EQ((*r)->store.decoded->build_id(), c.build_id);
      EXPECT_TRUE((*r)->store.decoded->enabled());
    }
  }
  fs::remove_all(cache);
}

TEST(EngineContext, WithoutCacheAndGpuStates) {
  auto plain = create_engine_context({});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->store.decoded->enabled());
  // Not given becomes the default settings; this build has no device of any backend.
  ASSERT_TRUE(std::holds_alternative<GpuSettings>((*plain)->gpu));
  EXPECT_EQ(std::get<GpuSettings>((*plain)->gpu), GpuSettings{});
  EXPECT_FALSE(facade_gpu_device(**plain).has_device);

  EngineOptions empty_backends;
  empty_backends.gpu = GpuSettings{.backends = {}};
  auto ctx = create_engine_context(empty_backends);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(facade_gpu_device(**ctx).error, kNoGpuBackend);

  EngineOptions exporting;
  exporting.gpu_export = true;
  auto ex = create_engine_context(exporting);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(export_gpu_state(**ex).cpu_only);
  EXPECT_EQ(export_gpu_state(**ex).reason, kCpuOnlyExport);
}

// A context that looks for its device early gives the answer a lazy one gives, and can be
// dropped while the search may still run (its destruction waits for it).
TEST(EngineContext, AnEarlyDeviceSearchGivesTheLazyAnswer) {
  const std::string lazy = facade_gpu_device(*create_engine_context({}).value()).error;
  for (const bool ask : {true, false}) {
    EngineOptions early;
    early.open_gpu_early = true;
    auto ctx = create_engine_context(early);
    ASSERT_TRUE(ctx);
    if (ask) {
      EXPECT_FALSE(facade_gpu_device(**ctx).has_device);
      EXPECT_EQ(facade_gpu_device(**ctx).error, lazy);
    }
  }
  EngineOptions off;
  off.open_gpu_early = true;
  off.gpu = GpuOff{};
  auto ctx = create_engine_context(off);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(facade_gpu_device(**ctx).error, "The GPU is turned off");
}

}  // namespace
}  // namespace trevanoke::core
