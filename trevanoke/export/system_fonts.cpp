/*
 * Asks fontconfig for the watermark font and for the folders it reads fonts from, and joins both
 * in one font table. The folders are listed when the table is built, while the loader searches for
 * a face each time it is called. Both take the same process-wide lock before they call config(),
 * so the first use also initialises fontconfig under that lock.
 */
#include "trevanoke/export/system_fonts.h"

#include <fontconfig/fontconfig.h>

#include <cmath>
#include <mutex>

namespace trevanoke::exports {

namespace {

// fontconfig's library state, initialised once for the process.
FcConfig* config() {
  static FcConfig* const current = [] { return FcInit() ? FcConfigGetCurrent() : nullptr; }();
  return current;
}

// Calls into fontconfig are serialised: its configuration is shared.
std::mutex& fontconfig_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

SystemFontLoader fontconfig_system_font() {
  return [](float weight) -> base::Result<SystemFontFile> {
    std::lock_guard lock(fontconfig_lock());
    FcConfig* fc = config();
    if (!fc) return base::fail(base::ErrorKind::kUnsupported, "fontconfig is not available");
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    // A NaN or infinite weight is searched as 400, the regular weight.
    FcPatternAddDouble(pattern, FC_WEIGHT,
                       FcWeightFromOpenTypeDouble(std::isfinite(weight) ? weight : 400.0));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // FcFontMatch expects a pattern already completed by the configuration's rules and then by the
    // defaults, in this order.
    FcConfigSubstitute(fc, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(fc, pattern, &result);
    FcPatternDestroy(pattern);
    FcChar8* file = nullptr;
    int index = 0;
    std::optional<SystemFontFile> found;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      // The file string belongs to match, so it is used before match is destroyed. The high 16
      // bits of the index can hold a variable font's named instance; the mask keeps the face
      // number, so 0x20001 gives 1.
      found = SystemFontFile{reinterpret_cast<const char*>(file),
                             static_cast<std::uint32_t>(std::max(index, 0) & 0xFFFF)};
    }
    if (match) FcPatternDestroy(match);
    if (!found)
      return base::fail(base::ErrorKind::kUnsupported, "There is no system font for watermarks");
    return *found;
  };
}

std::vector<std::filesystem::path> fontconfig_font_folders() {
  std::lock_guard lock(fontconfig_lock());
  std::vector<std::filesystem::path> folders;
  FcConfig* fc = config();
  if (!fc) return folders;
  FcStrList* dirs = FcConfigGetFontDirs(fc);
  if (!dirs) return folders;
  while (FcChar8* dir = FcStrListNext(dirs))
    folders.emplace_back(reinterpret_cast<const char*>(dir));
  FcStrListDone(dirs);
  return folders;
}

std::shared_ptr<WatermarkFontTable> system_watermark_fonts() {
  return std::make_shared<WatermarkFontTable>(fontconfig_font_folders(), fontconfig_system_font());
}

}  // namespace trevanoke::exports
