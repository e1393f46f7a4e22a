// Built-in and file presets: the 28 built-ins read and applied, lookup by id, and a preset file
// that is missing, not a regular file, oversized, growing or malformed reported as such.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/crs_presets.h"
#include "trevanoke/interop/xmp_text.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;

// Reads presets by id or path through load_preset, applies some of them with apply_crs_settings
// over a default recipe, and pins down the exact message of each refusal. The built-in presets run
// against a fake profile service and one shared context. Tests that need real files use a fixture
// that makes a directory before each test and deletes it afterwards. The layout test compares only
// the paths that preset_folder_layout returns.
TEST(BuiltinPresets, AllTwentyEightReadSortAndApply) {
  const BuiltinPresets all = read_builtin_presets();
  EXPECT_TRUE(all.messages.empty()) << all.messages.front();
  ASSERT_EQ(all.presets.size(), 28u);
  EXPECT_EQ(all.presets.front().name, "Warm");
  EXPECT_EQ(all.presets.front().id, "builtin:B641F43FEE69589BB28913F6A576DF68");
  EXPECT_EQ(all.presets[4].group, "Color");
  EXPECT_EQ(all.presets[5].group, "Creative");
  EXPECT_EQ(all.presets.back().name, "Light");
  EXPECT_EQ(all.presets.back().group, "Vignetting");

  model::PhotoDetails photo;
  photo.full_size = {4000, 3000};
  model::testing::FakeProfileServices services;
  CrsApplyContext context{photo, services};
  // The list needs this profile before any preset is applied: the haze check at the end expects
  // the recipe to carry a profile of this name.
  context.profiles.push_back(std::make_shared<const model::CameraProfile>(
      model::testing::named_profile("Adobe Standard")));
  // Each preset starts from a new default recipe, so a value left by one cannot hide a failure in
  // the next.
  for (const CrsSettings& s : all.presets) {
    EXPECT_TRUE(s.builtin);
    auto r = apply_crs_settings(s, model::default_recipe(), context);
    EXPECT_TRUE(r) << s.id << " " << s.name << ": " << r.error().message;
  }
  auto haze = load_preset("builtin:552F42DFF43C5038BA8B6531624AAA58");
  ASSERT_TRUE(haze);
  ASSERT_EQ(haze->curves.at("ToneCurvePV2012").size(), 5u);
  // Curve points are held as fractions of 255, so a black point lifted to 39 reads as 39 / 255,
  // about 0.153.
  EXPECT_EQ(haze->curves.at("ToneCurvePV2012")[0], (std::array<float, 2>{0.0f, 39 / 255.0f}));
  auto r = apply_crs_settings(*haze, model::default_recipe(), context);
  ASSERT_TRUE(r) << r.error().message;
  // Multiplying by the reciprocal follows the reader's arithmetic; a literal 0.29f could differ in
  // the last bit, and EXPECT_EQ allows no tolerance.
  EXPECT_EQ(r->hsl[3][0], 29.0f * (1.0f / 100.0f));
  EXPECT_EQ(r->effects.grain, 40.0f * (1.0f / 100.0f));
  EXPECT_EQ(r->profile->name, "Adobe Standard");
}

class PresetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / fmt::format("pelquora-presets-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Binary mode keeps the byte count equal to the text's, which the size limit
    // checks rely on.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

// Padding lands inside the packet after the description, so each added space makes the file
// exactly one byte longer and leaves the XML well formed.
std::string preset(std::string padding = {}) {
  return wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "   crs:Exposure2012=\"+0.50\"/>\n" +
      padding);
}

TEST_F(PresetFiles, LoadsByIdAndSaysWhyNot) {
  auto warm = load_preset("builtin:B641F43FEE69589BB28913F6A576DF68");
  ASSERT_TRUE(warm);
  EXPECT_TRUE(warm->builtin);
  // Ids are matched by case: the Warm preset's id in lower-case digits is not found, nor is the
  // bare prefix.
  for (const char* missing : {"builtin:b641f43fee69589bb28913f6a576df68", "builtin:"}) {
    auto r = load_preset(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("Preset ‘{}’ is missing", missing));
  }

  const fs::path good = write("Soft.xmp", preset());
  auto loaded = load_preset(good.string());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->settings.at("Exposure2012"), "+0.50");
  // The packet holds no name, so the file name without its extension becomes the preset's.
  EXPECT_EQ(loaded->name, "Soft");
  EXPECT_FALSE(loaded->builtin);

  // Just under and at the limit.
  std::string text = preset();
  const fs::path under =
      write("under.xmp", preset(std::string(kMaxPresetBytes - 1 - text.size(), ' ')));
  ASSERT_EQ(fs::file_size(under), kMaxPresetBytes - 1);
  EXPECT_TRUE(load_preset(under.string()));
  // The limit itself is already too large: a file of kMaxPresetBytes - 1 bytes loads, one more
  // byte is refused.
  const fs::path at = write("at.xmp", preset(std::string(kMaxPresetBytes - text.size(), ' ')));
  EXPECT_EQ(load_preset(at.string()).error().message,
            fmt::format("Preset ‘{}’ is too large", at.string()));

  const fs::path bad = write("bad.xmp", "<x:xmpmeta");
  EXPECT_TRUE(load_preset(bad.string())
                  .error()
                  .message.starts_with(fmt::format("Preset ‘{}’ is malformed: ", bad.string())));
  // The byte 0xFF never occurs in UTF-8, so this fails on its encoding before its markup matters.
  const fs::path binary = write("binary.xmp", "\xff\xfe<x/>");
  EXPECT_EQ(load_preset(binary.string()).error().message,
            fmt::format("Preset ‘{}’ is malformed: not UTF-8 text", binary.string()));
  EXPECT_EQ(load_preset((dir_ / "absent.xmp").string()).error().message,
            fmt::format("Preset ‘{}’ is missing", (dir_ / "absent.xmp").string()));
  EXPECT_EQ(load_preset(dir_.string()).error().message,
            fmt::format("Preset ‘{}’ is not a regular file", dir_.string()));
}

// A FIFO would block a plain open and read for ever; /dev/zero never ends. Neither hangs.
TEST_F(PresetFiles, FifosAndEndlessFilesDoNotHang) {
  const fs::path fifo = dir_ / "fifo.xmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_preset(fifo.string()).error().message,
            fmt::format("Preset ‘{}’ is not a regular file", fifo.string()));
  if (fs::exists("/dev/zero")) {
    EXPECT_EQ(load_preset("/dev/zero").error().message, "Preset ‘/dev/zero’ is not a regular file");
  }
}

TEST(PresetLayout, FoldersAndFiles) {
  const PresetFolderLayout none = preset_folder_layout({});
  EXPECT_TRUE(none.preset_folders.empty());
  EXPECT_FALSE(none.layout_file);
  EXPECT_FALSE(none.favorites_file);
  // Folder order counts: every folder gives a preset folder, but the layout and favorites files
  // come from the first alone. The trailing slash of "/b/" makes no difference.
  const PresetFolderLayout two = preset_folder_layout({"/a", "/b/"});
  EXPECT_EQ(two.preset_folders, (std::vector<fs::path>{"/a/xmp-presets", "/b/xmp-presets"}));
  EXPECT_EQ(*two.layout_file, fs::path("/a/preset-layout.json"));
  EXPECT_EQ(*two.favorites_file, fs::path("/a/preset-favorites.json"));
}

}  // namespace
}  // namespace trevanoke::interop
