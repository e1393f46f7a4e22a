// Watermarks of exported photos: the settings record with the built-in "Simple Copyright
// Watermark", the shared font table (the system font in four styles and the family index of the
// font folders), and the preparation that reads a watermark's font or picture once per photo,
// so the layer builder never touches the disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/export/font_reader.h"

namespace trevanoke::exports {

// ---- Settings ----

enum class WatermarkKind : std::uint8_t { kText = 0, kImage = 1 };
enum class WatermarkSizeMode : std::uint8_t { kRelative = 0, kFit = 1, kFill = 2 };
// Anchors and alignment are bytes: any value past the named ones places as Right/Bottom.
inline constexpr std::uint8_t kAnchorLeft = 0, kAnchorCenter = 1, kAnchorRight = 2;
inline constexpr std::uint8_t kAnchorTop = 0, kAnchorBottom = 2;
inline constexpr std::uint8_t kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2;

struct WatermarkShadow {
  bool enabled = false;
  float opacity = 0.5f;
  float distance = 0.04f;  // of the text size
  float blur = 0.04f;      // Gaussian sigma, of the text size
  float angle = -45.0f;    // degrees, counter-clockwise from +x
};

struct WatermarkSettings {
  std::string name;
  std::uint8_t kind = 0;  // WatermarkKind; every value but 1 is a text
  std::string text = "Copyright";
  std::string font_family = "System";
  std::string font_style = "Regular";
  std::optional<std::string> image_file;
  WatermarkSizeMode size_mode = WatermarkSizeMode::kRelative;
  float size = 0.2f;
  float margin_x = 0.02f;
  float margin_y = 0.02f;
  std::uint8_t horizontal_anchor = kAnchorLeft;
  std::uint8_t vertical_anchor = kAnchorBottom;
  std::uint8_t rotation = 0;  // quarter turns counter-clockwise, modulo 4
  std::uint8_t text_align = kAlignLeft;
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};
  float opacity = 1.0f;
  WatermarkShadow shadow;
};

inline constexpr std::string_view kSimpleCopyrightName = "Simple Copyright Watermark";
inline constexpr std::string_view kNoCopyrightNote =
    "no copyright in the file for the Simple Copyright Watermark";
inline constexpr std::string_view kNothingDrawableNote =
    "the watermark's text has no characters its font can draw";

// The default settings named "Simple Copyright Watermark" with the text as it is.
WatermarkSettings simple_copyright_watermark(std::string_view text);

// The watermark of one photo's export: none without settings; the key "<simple-copyright>"
// (exactly) becomes the preset of the photo's copyright notice, or none with its note when the
// photo has no notice; other settings as they stand.
struct ChosenWatermark {
  std::optional<WatermarkSettings> settings;
  std::optional<std::string> note;
};
ChosenWatermark choose_watermark(const std::optional<WatermarkSettings>& requested,
                                 const std::optional<std::string>& copyright_notice);

// ---- Fonts ----

struct FontStyleEntry {
  std::string name;
  std::filesystem::path path;
  std::uint32_t face_index = 0;
};
struct FontFamilyEntry {
  std::string name;
  std::vector<FontStyleEntry> styles;
};

struct WatermarkFont {
  std::optional<float> weight;  // the system font's; none for a user font
  FontBytes bytes;
  std::uint32_t face_index = 0;
};

struct SystemFontFile {
  std::filesystem::path path;
  std::uint32_t face_index = 0;
};
// Where the system font comes from: none, a file, or a loader asked with a style's weight.
using SystemFontLoader = std::function<base::Result<SystemFontFile>(float weight)>;
using SystemFontSource = std::variant<std::monostate, SystemFontFile, SystemFontLoader>;

inline constexpr std::array<std::string_view, 4> kSystemStyles{"Regular", "Medium", "SemiBold",
                                                               "Bold"};
inline constexpr std::array<float, 4> kSystemWeights{400.0f, 500.0f, 600.0f, 700.0f};

// The fonts shared by the exports of a session: four system-style slots, each with its own lock,
// and the family index of the font folders, built once on the first lookup of a user family.
class WatermarkFontTable {
 public:
  WatermarkFontTable(std::vector<std::filesystem::path> font_folders, SystemFontSource system)
      : folders_(std::move(font_folders)), system_(std::move(system)) {}
  WatermarkFontTable() = default;

  const std::vector<std::filesystem::path>& font_folders() const { return folders_; }
  // The family index, built on the first call (later calls wait for it, then read it).
  const std::vector<FontFamilyEntry>& family_index();
  base::Result<WatermarkFont> resolve(std::string_view family, std::string_view style);

 private:
  base::Result<WatermarkFont> resolve_system(std::size_t slot);
  std::vector<std::filesystem::path> folders_;
  SystemFontSource system_;
  std::array<std::mutex, 4> slot_locks_;
  std::array<std::optional<WatermarkFont>, 4> slots_;
  std::once_flag index_once_;
  std::vector<FontFamilyEntry> index_;
};

base::Result<WatermarkFont> resolve_watermark_font(WatermarkFontTable& table,
                                                   std::string_view family, std::string_view style);
// The index: the System entry first, then the families of the font folders by name.
std::vector<FontFamilyEntry> build_font_family_index(WatermarkFontTable& table);
// Appends the font files (.ttf, .otf, .ttc, .otc in any case) under a folder, by file name, at
// most four folder levels down, links to folders not followed.
void walk_font_folder(const std::filesystem::path& folder, int depth,
                      std::vector<std::filesystem::path>& out);
// The face's English name for the primary ID, else the fallback's, trimmed; none when both are
// empty.
std::optional<std::string> read_font_name(const FontFace& face, std::uint16_t primary,
                                          std::uint16_t fallback);
FontFamilyEntry system_family_entry();

// ---- Preparation ----

// Premultiplied RGBA floats (r, g, b multiplied by the alpha clamped to 0–1).
struct WatermarkImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> pixels;  // 4 a pixel
};

using WatermarkSource = std::variant<WatermarkFont, std::shared_ptr<const WatermarkImage>>;

struct PreparedWatermark {
  WatermarkSettings settings;
  WatermarkSource source;
};

struct WatermarkContext {
  std::optional<std::filesystem::path> folder;  // its "images" holds image watermarks
  std::shared_ptr<WatermarkFontTable> fonts = std::make_shared<WatermarkFontTable>();
};

inline constexpr std::uint64_t kMaxWatermarkPixels = 40'000'000;

base::Result<PreparedWatermark> prepare_watermark(const WatermarkSettings& settings,
                                                  const WatermarkContext& context);
base::Result<PreparedWatermark> load_watermark_source(
    const WatermarkSettings& settings, const std::optional<std::filesystem::path>& images,
    WatermarkFontTable& fonts);
base::Error font_not_readable_error(const base::Error& cause);

}  // namespace trevanoke::exports
