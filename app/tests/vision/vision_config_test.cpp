// The settings file of the local vision model: what it must name, the digests it pins, and what
// the vision features say without it.
#include <gtest/gtest.h>

#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/local_vlm_state.h"
#include "app/vision/vision_config.h"

namespace pelquora::app::vision {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

// Well formed but the digest of no particular file: these tests read settings and never hash
// anything.
const std::string kDigest(64, 'a');

// One file entry as JSON text. The size goes in unquoted, so it is a JSON number, and the digest
// goes in unchecked, so that a test can pass a malformed one.
std::string source(std::string_view url, std::string_view size, std::string_view digest) {
  return "{\"url\": \"" + std::string(url) + "\", \"size\": " + std::string(size) +
         ", \"sha256\": \"" + std::string(digest) + "\"}";
}
// A complete configuration without a Vulkan build, in which a test can spoil the runtime digest or
// the model's address and leave the rest valid. The sizes are 10, 5 and 7, which add up to the 22
// bytes checked further down.
std::string config(std::string_view runtime_digest,
                   std::string_view model_url = "https://m.example/x") {
  return "{\"cpuRuntime\": " + source("https://r.example/rt.zip", "10", runtime_digest) +
         ", \"imageEncoder\": " + source("https://m.example/e", "5", kDigest) +
         ", \"model\": " + source(model_url, "7", kDigest) + "}";
}

TEST(VisionConfigTest, AValidConfigurationIsReadWithLowerCaseDigests) {
  // Digests may be written in either case but are kept in lower case, the form used when they are
  // compared with computed ones.
  const std::string upper(64, 'F');
  auto c = parse_vision_config(config(upper));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->cpu_runtime);
  EXPECT_EQ(c->cpu_runtime->sha256, std::string(64, 'f'));
  EXPECT_EQ(c->cpu_runtime->size, 10u);
  // One runtime build is enough; the absent Vulkan entry is not an error.
  EXPECT_FALSE(c->vulkan_runtime);
  EXPECT_EQ(c->model.url, "https://m.example/x");
}

TEST(VisionConfigTest, AMissingOrMalformedDigestOrAPlainAddressIsRefused) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {config(""), "`cpuRuntime.sha256` must be the file's SHA-256 digest"},
      {config(std::string(63, 'a')), "`cpuRuntime.sha256`"},
      {config(std::string(65, 'a')), "`cpuRuntime.sha256`"},
      {config(std::string(63, 'a') + "g"), "`cpuRuntime.sha256`"},
      {config(kDigest, "http://m.example/x"), "`model.url` must be an https address"},
      {config(kDigest, "https:///x"), "`model.url`"},
      {"{\"imageEncoder\": " + source("https://a/e", "5", kDigest) +
           ", \"model\": " + source("https://a/m", "5", kDigest) + "}",
       "no runtime build"},
      {"{\"cpuRuntime\": " + source("https://a/r", "0", kDigest) +
           ", \"imageEncoder\": " + source("https://a/e", "5", kDigest) +
           ", \"model\": " + source("https://a/m", "5", kDigest) + "}",
       "`cpuRuntime.size` must be above 0"},
      {"{\"cpuRuntime\": " + source("https://a/r", "1", kDigest) + "}",
       "missing field `imageEncoder`"},
      {"{\"cpuRuntime\": {\"url\": \"https://a/r\", \"size\": 1}, \"imageEncoder\": 1}",
       "missing field `sha256`"},
      {"[1, 2", "EOF while parsing"},
      {"\"text\"", "must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto r = parse_vision_config(c.text);
    // Stops at the first text wrongly accepted, since reading error() from a successful result is
    // not allowed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(VisionConfigTest, WithoutTheFileTheFeaturesSayTheyAreNotSetUp) {
  pelquora::app::testing::TempDir dir;
  auto state = new_local_vlm_state(dir.path());
  auto loaded = load_vision_config(dir.path());
  // Two layers: the load succeeded, and the optional inside is empty. A missing file is a normal
  // state, unlike a broken one.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(vision_unavailable_reason(*state), "The local vision model is not set up");
  const LocalVlmStatus status = local_vlm_status(*state);
  EXPECT_FALSE(status.supported_on_platform);
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(status.model_name, "The local vision model is not set up");
  // Without a configuration the total is a fixed built-in figure, not 0; once a file is
  // configured, its own sizes are used.
  EXPECT_EQ(status.total_bytes, 2'969'031'116u);

  // A broken file keeps them off and says why.
  write_file(dir.path() / "local-vision.json", config("abc"));
  const std::optional<std::string> reason = vision_unavailable_reason(*state);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("The local vision model is not set up: ", 0), 0u) << *reason;
  EXPECT_NE(reason->find("sha256"), std::string::npos);
  EXPECT_FALSE(local_vlm_status(*state).supported_on_platform);

  write_file(dir.path() / "local-vision.json", config(kDigest));
  EXPECT_FALSE(vision_unavailable_reason(*state));
  const LocalVlmStatus configured = local_vlm_status(*state);
  EXPECT_TRUE(configured.supported_on_platform);
  EXPECT_EQ(configured.model_name, "Qwen3-VL 4B Vision (Local CPU)");
  // 10 for the runtime, 5 for the encoder and 7 for the model.
  EXPECT_EQ(configured.total_bytes, 22u);
}

TEST(VisionConfigTest, TheVulkanBuildIsChosenOnlyWhereTheLoaderIs) {
  pelquora::app::testing::TempDir dir;
  VisionConfig c;
  c.cpu_runtime = VisionFileSource{"https://a/cpu.zip", 100, kDigest};
  c.vulkan_runtime = VisionFileSource{"https://a/vk.zip", 200, std::string(64, 'b')};
  // The list names a loader that does not exist yet. The link made below brings it into being, so
  // the same list first selects the CPU build and then the GPU one.
  const std::vector<fs::path> none = {dir.path() / "libvulkan.so.1"};
  auto cpu = select_vision_runtime_variant(c, none);
  ASSERT_TRUE(cpu);
  EXPECT_FALSE(cpu->uses_gpu);
  EXPECT_EQ(cpu->engine_label, "Local Vision engine");
  EXPECT_EQ(cpu->size, 100u);

  // The loader is usually a link to the versioned file: links are followed.
  write_file(dir.path() / "libvulkan.so.1.3", "x");
  std::filesystem::create_symlink(dir.path() / "libvulkan.so.1.3", dir.path() / "libvulkan.so.1");
  auto gpu = select_vision_runtime_variant(c, none);
  ASSERT_TRUE(gpu);
  // Both builds are configured, so this also shows that the Vulkan one is preferred once a loader
  // is found.
  EXPECT_TRUE(gpu->uses_gpu);
  EXPECT_EQ(gpu->model_label, "Qwen3-VL 4B Vision (Local Vulkan GPU)");
  EXPECT_EQ(gpu->engine_label, "Vulkan Vision engine");
  EXPECT_EQ(gpu->archive_name, "llama-runtime.zip");
  EXPECT_EQ(gpu->url, "https://a/vk.zip");

  c.cpu_runtime.reset();
  const std::vector<fs::path> elsewhere = {dir.path() / "missing"};
  // With only a Vulkan build left and no loader, there is nothing to run, so no variant is
  // returned.
  EXPECT_FALSE(select_vision_runtime_variant(c, elsewhere));
  // Here the loader exists but there is no configuration to choose from.
  EXPECT_FALSE(select_vision_runtime_variant(std::nullopt, none));
}

}  // namespace
}  // namespace pelquora::app::vision
