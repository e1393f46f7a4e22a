/*
 * Maps a space code to a view of one of three profile arrays compiled in through the include,
 * copying nothing.
 */
#include "trevanoke/export/icc_profiles.h"

#include <array>

namespace trevanoke::exports {

namespace {
#include "trevanoke/export/icc_profiles.inc"
}  // namespace

std::span<const uint8_t> sdr_icc_profile(uint8_t space) {
  switch (space) {
    case 0:
      return kSrgbIcc;
    case 1:
      return kAdobeRgbIcc;
    case 2:
      return kProPhotoIcc;
    default:
      return {};
  }
}

}  // namespace trevanoke::exports
