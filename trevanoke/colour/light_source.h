// The colour temperatures of the EXIF LightSource codes, as the CalibrationIlluminant tags of
// DNG files and camera profiles name their calibration lights.
#pragma once

#include <cstdint>
#include <optional>

namespace trevanoke::colour {

// The temperature in kelvin of an EXIF LightSource code: 1 daylight, 4 flash and 9 fine weather
// 5500; 2 fluorescent and 14 cool white fluorescent 4150; 3 tungsten 2850; 10 cloudy 6500;
// 11 shade 7500; 12 daylight fluorescent 6430; 13 day white fluorescent 5000; 15 white
// fluorescent 3450; 16 warm white fluorescent 2940; 17 standard light A 2856; 18 standard
// light B 4874; 19 standard light C 6774; 20 D55 5503; 21 D65 6504; 22 D75 7504; 23 D50 5003;
// 24 ISO studio tungsten 3200. Nothing for the codes without one: 0 (unknown), 5 to 8 (which
// EXIF leaves unassigned), 255 (other light source) and every other code above 24.
std::optional<uint32_t> light_source_kelvin(uint32_t code);

}  // namespace trevanoke::colour
