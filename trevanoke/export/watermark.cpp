/*
 * Turns watermark settings into material ready for drawing: font bytes with a face index, or an
 * image as premultiplied float RGBA. prepare_watermark picks the image folder and the font table,
 * and load_watermark_source then branches on the kind of watermark. Fonts come from
 * WatermarkFontTable, which keeps checked system fonts by style behind locks and builds its index
 * of installed families once, when first needed. Building that index calls back into the table for
 * the system styles, so the two paths must stay separate.
 */
#include "trevanoke/export/watermark.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/text.h"
#include "trevanoke/decode/raster/pixel_decoder.h"
#include "trevanoke/decode/raster/sniff.h"
#include "trevanoke/export/export_settings.h"

namespace trevanoke::exports {

namespace fs = std::filesystem;
using base::ErrorKind;

// ---- Settings ----

WatermarkSettings simple_copyright_watermark(std::string_view text) {
  WatermarkSettings s;
  s.name = std::string(kSimpleCopyrightName);
  s.text = std::string(text);
  return s;
}

ChosenWatermark choose_watermark(const std::optional<WatermarkSettings>& requested,
                                 const std::optional<std::string>& copyright_notice) {
  ChosenWatermark chosen;
  if (!requested) return chosen;
  if (requested->name != kSimpleCopyrightWatermark) {
    chosen.settings = *requested;
    return chosen;
  }
  if (!copyright_notice || copyright_notice->empty()) {
    chosen.note = std::string(kNoCopyrightNote);
    return chosen;
  }
  chosen.settings = simple_copyright_watermark(*copyright_notice);
  return chosen;
}

// ---- Fonts ----

namespace {

// A file mapped read-only; the descriptor is closed once the mapping exists.
class MappedFile {
 public:
  // A failed open, an empty file or a failed mapping leaves data_ null, so callers test data()
  // before reading. The size test matters because mmap refuses a length of 0.
  explicit MappedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const std::uint8_t*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Glyph 0 is a font's missing-character glyph, so it counts as no letter A. glyph is also handed
// back for the outline check that follows.
bool glyph_for_letter_a(const FontFace& face, std::uint32_t& glyph) {
  glyph = face.glyph_for(U'A');  // in a symbol map this also tries U+F041
  return glyph != 0;
}

bool is_font_file_name(const std::string& name) {
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  // A leading dot alone does not start an extension: ".ttf" is refused, while "a.TTF" passes after
  // lowercasing.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = base::ascii_lowercase(std::string_view(name).substr(dot + 1));
  return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc";
}

base::Result<FontBytes> read_font_file(const fs::path& path) {
  auto bytes = decode::read_whole_file(path.string());
  if (!bytes) return std::unexpected(bytes.error());
  return FontBytes(*bytes);
}

}  // namespace

// These styles carry a name but no path. resolve handles "System" before it looks at the index, so
// the empty paths are never opened there.
FontFamilyEntry system_family_entry() {
  FontFamilyEntry e{"System", {}};
  for (std::string_view style : kSystemStyles) e.styles.push_back({std::string(style), {}, 0});
  return e;
}

// Tries the primary name id, then the fallback. Within an id a US English record is preferred,
// then another English one, then the first in the list. If the chosen text is blank after
// trimming, the next id is tried, not the other records of the same id; nullopt means neither gave
// a name.
std::optional<std::string> read_font_name(const FontFace& face, std::uint16_t primary,
                                          std::uint16_t fallback) {
  for (const std::uint16_t id : {primary, fallback}) {
    const std::vector<FontName> names = face.names(id);
    if (names.empty()) continue;
    const FontName* pick = nullptr;
    for (const FontName& n : names)
      if (n.english_us) {
        pick = &n;
        break;
      }
    if (!pick)
      for (const FontName& n : names)
        if (n.english) {
          pick = &n;
          break;
        }
    if (!pick) pick = &names.front();
    const std::string_view trimmed = base::trim(pick->text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Appends font paths below folder to out, silently skipping folders that cannot be read. Starting
// at depth 0, it goes down to depth 4, so five levels are searched.
void walk_font_folder(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is unspecified, and the index keeps the first face found for a family and
  // style, so sorting makes that choice repeatable.
  std::ranges::sort(entries, [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& entry : entries) {
    // symlink_status does not follow links, so a linked folder is not entered and a link cycle
    // cannot cause endless recursion. A link with a font file name is still collected.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) continue;
    if (status.type() == fs::file_type::directory) {
      if (depth < 4) walk_font_folder(entry.path(), depth + 1, out);
      continue;
    }
    if (is_font_file_name(entry.path().filename().string())) out.push_back(entry.path());
  }
}

std::vector<FontFamilyEntry> build_font_family_index(WatermarkFontTable& table) {
  // Fills the system font slots, ignoring failures. Only "System" may be resolved here: another
  // family would call family_index again inside its own call_once, which would deadlock.
  for (std::string_view style : kSystemStyles) (void)table.resolve("System", style);
  std::vector<fs::path> paths;
  for (const fs::path& folder : table.font_folders()) walk_font_folder(folder, 0, paths);
  // Only neighbouring repeats are dropped. A font that still turns up twice adds nothing, because
  // its family and style are already taken.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());  // compares by component

  std::vector<FontFamilyEntry> families;
  for (const fs::path& path : paths) {
    const MappedFile file(path);
    if (!file.data()) continue;
    std::uint32_t faces = 1;
    // A font collection stores its face count as a big-endian number at bytes 8 to 11, hence the
    // minimum of 12 bytes. The count is capped at 64; a file without this tag is read as one face.
    if (file.size() >= 12 && std::memcmp(file.data(), "ttcf", 4) == 0) {
      faces = std::min<std::uint32_t>(base::load_be<std::uint32_t>(file.data() + 8), 64);
    }
    for (std::uint32_t index = 0; index < faces; ++index) {
      auto face = FontFace::open_view(file.data(), file.size(), index);
      if (!face) continue;
      std::uint32_t glyph = 0;
      if (!glyph_for_letter_a(*face, glyph) || !face->has_outline(glyph)) continue;
      // Ids 16 and 17 are the typographic family and style, which group more than four styles
      // under one family; 1 and 2 are the older names that fonts without them still have.
      const std::optional<std::string> family = read_font_name(*face, 16, 1);
      const std::optional<std::string> style = read_font_name(*face, 17, 2);
      if (!family || !style || family->starts_with('.')) continue;
      auto at = std::ranges::find(families, *family, &FontFamilyEntry::name);
      if (at == families.end()) {
        families.push_back({*family, {}});
        // push_back may move the vector's storage, so the iterator is taken again.
        at = families.end() - 1;
      }
      if (std::ranges::find(at->styles, *style, &FontStyleEntry::name) != at->styles.end())
        continue;
      at->styles.push_back({*style, path, index});
    }
  }
  std::ranges::stable_sort(families, {}, &FontFamilyEntry::name);
  // The system entry always comes first, ahead of the sorted families; resolve relies on this when
  // it starts its search at the second element.
  std::vector<FontFamilyEntry> index{system_family_entry()};
  index.insert(index.end(), std::make_move_iterator(families.begin()),
               std::make_move_iterator(families.end()));
  return index;
}

const std::vector<FontFamilyEntry>& WatermarkFontTable::family_index() {
  // Threads that arrive during the build wait for it, then share the same index.
  std::call_once(index_once_, [this] { index_ = build_font_family_index(*this); });
  return index_;
}

base::Error font_not_readable_error(const base::Error& cause) {
  return base::with_context("Font not readable", cause);
}

base::Result<WatermarkFont> WatermarkFontTable::resolve_system(std::size_t slot) {
  // One lock per slot lets different styles load at the same time, while a second request for the
  // same style waits and finds the stored font.
  std::lock_guard lock(slot_locks_[slot]);
  if (slots_[slot]) return *slots_[slot];
  const float weight = kSystemWeights[slot];
  SystemFontFile file;
  if (std::holds_alternative<std::monostate>(system_)) {
    return base::fail(ErrorKind::kUnsupported, "There is no system font for watermarks");
  }
  if (const auto* loader = std::get_if<SystemFontLoader>(&system_)) {
    auto loaded = (*loader)(weight);
    if (!loaded) return std::unexpected(loaded.error());
    file = std::move(*loaded);
  } else {
    // A fixed file serves each slot alike; only the weight recorded with it differs. A loader, by
    // contrast, is asked for a file by weight.
    file = std::get<SystemFontFile>(system_);
  }
  auto bytes = read_font_file(file.path);
  if (!bytes) {
    return std::unexpected(base::with_context("System watermark font not readable", bytes.error()));
  }
  auto face = FontFace::open(*bytes, file.face_index);
  if (!face) {
    return std::unexpected(
        font_not_readable_error(base::with_context(file.path.string(), face.error())));
  }
  std::uint32_t glyph = 0;
  if (!glyph_for_letter_a(*face, glyph)) {
    return base::fail(ErrorKind::kUnsupported, "System font has no Latin text");
  }
  if (!face->has_outline(glyph)) {
    return base::fail(ErrorKind::kUnsupported, "System font has no outlines");
  }
  // Stored only after the checks above have passed, so a failure is not remembered and the next
  // request tries again. face was opened on these bytes and must not be used once they are moved.
  slots_[slot] = WatermarkFont{weight, std::move(*bytes), file.face_index};
  return *slots_[slot];
}

base::Result<WatermarkFont> WatermarkFontTable::resolve(std::string_view family,
                                                        std::string_view style) {
  if (family == "System") {
    // The position of the style doubles as the slot number and the index into kSystemWeights, so
    // both lists must keep the same order.
    const auto at = std::ranges::find(kSystemStyles, style);
    if (at == kSystemStyles.end()) {
      return base::fail(ErrorKind::kInvalid, "Unknown system font style");
    }
    return resolve_system(static_cast<std::size_t>(at - kSystemStyles.begin()));
  }
  const std::string what = std::string(family) + " " + std::string(style);
  const std::vector<FontFamilyEntry>& index = family_index();
  const auto f = std::ranges::find(index.begin() + 1, index.end(), family, &FontFamilyEntry::name);
  if (f == index.end()) return base::fail(ErrorKind::kInvalid, "Watermark font not found: " + what);
  const auto s = std::ranges::find(f->styles, style, &FontStyleEntry::name);
  if (s == f->styles.end()) {
    return base::fail(ErrorKind::kInvalid, "Watermark font not found: " + what);
  }
  // The index holds paths, not font data, so the file is read afresh and may have vanished since
  // the index was built.
  auto bytes = read_font_file(s->path);
  if (!bytes) {
    return std::unexpected(
        base::with_context("Watermark font not readable: " + what, bytes.error()));
  }
  // The face is opened here, so a font the reader refuses ends the export with its file named
  // instead of an export without the watermark that was asked for.
  if (auto face = FontFace::open(*bytes, s->face_index); !face) {
    return std::unexpected(base::with_context(
        "Watermark font not readable: " + what,
        font_not_readable_error(base::with_context(s->path.string(), face.error()))));
  }
  return WatermarkFont{std::nullopt, std::move(*bytes), s->face_index};
}

base::Result<WatermarkFont> resolve_watermark_font(WatermarkFontTable& table,
                                                   std::string_view family,
                                                   std::string_view style) {
  return table.resolve(family, style);
}

// ---- Preparation ----

namespace {

base::Error image_not_found(std::string_view name) {
  return base::make_error(ErrorKind::kIo, "Watermark image not found: " + std::string(name));
}

// The decoded samples as RGBA floats in 0–1 (grey expanded, a missing alpha 1), premultiplied.
template <class T>
void premultiplied_rgba(base::PlaneView<const T> rows, std::uint32_t width, std::uint32_t height,
                        std::uint8_t channels, float scale, std::vector<float>& out) {
  out.resize(std::size_t{width} * height * 4);
  float* o = out.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const T* row = rows.row(y);
    for (std::uint32_t x = 0; x < width; ++x, o += 4) {
      const T* p = row + std::size_t{x} * channels;
      float r, g, b, a = 1.0f;
      if (channels <= 2) {
        r = g = b = static_cast<float>(p[0]) * scale;
        if (channels == 2) a = static_cast<float>(p[1]) * scale;
      } else {
        r = static_cast<float>(p[0]) * scale;
        g = static_cast<float>(p[1]) * scale;
        b = static_cast<float>(p[2]) * scale;
        if (channels == 4) a = static_cast<float>(p[3]) * scale;
      }
      // The clamp keeps a float alpha outside 0–1 from inflating or negating the colours. For
      // 8-bit samples, a value of 200 with alpha 128 gives 0.784 × 0.502 = 0.394.
      const float k = std::clamp(a, 0.0f, 1.0f);
      o[0] = r * k;
      o[1] = g * k;
      o[2] = b * k;
      o[3] = a;
    }
  }
}

base::Result<std::shared_ptr<const WatermarkImage>> load_watermark_image(
    const std::optional<std::string>& image_file, const std::optional<fs::path>& images) {
  if (!image_file || image_file->empty()) return std::unexpected(image_not_found(""));
  const std::string& name = *image_file;
  if (!images) return std::unexpected(image_not_found(name));
  const fs::path path = *images / name;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // fs::status follows links, so a link to a regular file is accepted; a folder or a missing file
  // is reported as not found.
  if (ec || status.type() != fs::file_type::regular) return std::unexpected(image_not_found(name));
  const std::string context = "Watermark image not readable: " + name;
  auto opened = decode::open_raster_file(path.string(), false, 0);
  if (!opened) return std::unexpected(base::with_context(context, opened.error()));
  const auto [width, height] = opened->decoder->dimensions();
  // Tested before read_image, so an oversized picture is refused without decoding its pixels. The
  // product is 64-bit because 65,536 × 65,536 would wrap to 0 in 32 bits.
  if (std::uint64_t{width} * height > kMaxWatermarkPixels) {
    return std::unexpected(base::with_context(
        context, base::make_error(ErrorKind::kTooLarge, "The image is too large for a watermark (" +
                                                            std::to_string(width) + " × " +
                                                            std::to_string(height) + ")")));
  }
  auto decoded = opened->decoder->read_image();
  if (!decoded) return std::unexpected(base::with_context(context, decoded.error()));
  auto image = std::make_shared<WatermarkImage>();
  image->width = decoded->width();
  image->height = decoded->height();
  const std::uint8_t channels = decoded->type().channels;
  std::visit(
      [&](const auto& plane) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(plane.const_view().row(0))>>;
        // The plane's sample type selects the scale that maps full range to 1: 255 for 8-bit,
        // 65,535 for 16-bit. Other samples keep their values.
        const float scale = std::is_same_v<T, std::uint8_t>    ? 1.0f / 255.0f
                            : std::is_same_v<T, std::uint16_t> ? 1.0f / 65535.0f
                                                               : 1.0f;
        premultiplied_rgba<T>(plane.const_view(), image->width, image->height, channels, scale,
                              image->pixels);
      },
      decoded->samples());
  return std::shared_ptr<const WatermarkImage>(std::move(image));
}

}  // namespace

// Any kind other than kImage is treated as text and needs a font. The settings travel with the
// loaded source in the result.
base::Result<PreparedWatermark> load_watermark_source(const WatermarkSettings& settings,
                                                      const std::optional<fs::path>& images,
                                                      WatermarkFontTable& fonts) {
  if (settings.kind == static_cast<std::uint8_t>(WatermarkKind::kImage)) {
    auto image = load_watermark_image(settings.image_file, images);
    if (!image) return std::unexpected(image.error());
    return PreparedWatermark{settings, std::move(*image)};
  }
  auto font = resolve_watermark_font(fonts, settings.font_family, settings.font_style);
  if (!font) return std::unexpected(font.error());
  return PreparedWatermark{settings, std::move(*font)};
}

base::Result<PreparedWatermark> prepare_watermark(const WatermarkSettings& settings,
                                                  const WatermarkContext& context) {
  std::optional<fs::path> images;
  // Without a folder, images stays empty: an image watermark then fails as not found, while a text
  // watermark is unaffected.
  if (context.folder) images = *context.folder / "images";
  // A table from the context keeps its system fonts and family index for later calls. Without one,
  // a table made here lasts for this call only, so a font outside "System" means building the
  // index anew.
  std::shared_ptr<WatermarkFontTable> fonts =
      context.fonts ? context.fonts : std::make_shared<WatermarkFontTable>();
  return load_watermark_source(settings, images, *fonts);
}

}  // namespace trevanoke::exports
