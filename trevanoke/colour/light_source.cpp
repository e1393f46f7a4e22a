/*
 * Maps a numeric light source code to a colour temperature with a single switch, in which codes of
 * equal temperature share a return. Codes without a case give an empty optional, so callers must
 * test the result before reading it.
 */
#include "trevanoke/colour/light_source.h"

namespace trevanoke::colour {

std::optional<uint32_t> light_source_kelvin(uint32_t code) {
  switch (code) {
    case 1:
    case 4:
    case 9:
      return 5500;
    case 2:
    case 14:
      return 4150;
    case 3:
      return 2850;
    case 10:
      return 6500;
    case 11:
      return 7500;
    case 12:
      return 6430;
    case 13:
      return 5000;
    case 15:
      return 3450;
    case 16:
      return 2940;
    case 17:
      return 2856;
    case 18:
      return 4874;
    case 19:
      return 6774;
    case 20:
      return 5503;
    case 21:
      return 6504;
    case 22:
      return 7504;
    case 23:
      return 5003;
    case 24:
      return 3200;
    default:
      return std::nullopt;
  }
}

}  // namespace trevanoke::colour
