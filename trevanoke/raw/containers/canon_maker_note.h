// Readers of the Canon maker note that the CR2 and CR3 containers share: the sensor layout and
// the colour data's as-shot white balance and levels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// The maker note's SensorInfo (tag 0x00E0): sensor width and height at 1 and 2, left, top,
// right and bottom borders at 5 to 8. Nothing when the tag is missing or short.
std::optional<std::vector<uint32_t>> canon_sensor_info(const tiff::TiffReader& reader,
                                                       const tiff::TiffIfd& note);

// The maker note IFD of a TIFF block's EXIF IFD (MakerNote of more than 4 bytes), or nothing.
std::optional<tiff::TiffIfd> canon_exif_maker_note(const tiff::TiffReader& reader);

// What the ColorData record (tag 0x4001) gives, for the forms told by the record's value count
// and version (its first value). CR2 generation, the as-shot balance (the 30D's form also its
// presets): 582 (20D, 350D) and 653 (1D Mark II) values without a version, 796 with version 1
// (1D Mark II N, 5D, 30D, 400D), the 40D-to-7D counts with 2 to 9, 1273 and 1275 with 10 (600D,
// 1200D), 1312 to 1506 with 10 and 11 (1D X to 100D), 1353 to 1602 with 12 to 15 (5DS to 80D).
// CR3 generation, every item: 1816, 1820 and 1824 with versions 16 to 19 (EOS M50 to M200), 2024
// and 3656 with 32 and 33 (1D X Mark III, R5, R6), 3973 and 3778 with 34 and 48 (R3, R7, R10, R6
// Mark II). Other records give nothing.
struct CanonColorData {
  std::array<float, 4> as_shot{};  // red, green, blue, second green; zeros when unusable
  // The daylight, shade, cloudy and tungsten presets as recorded (red, mean of the two greens,
  // blue); zeros for a preset with a value that is not positive.
  std::array<std::array<float, 3>, 4> presets{};
  std::array<uint32_t, 4> black{};       // by colour index: red, green, blue, second green; zeros
                                         // when the form holds none
  std::optional<uint32_t> white;         // the specular white level
  std::optional<uint32_t> normal_white;  // the white for normal exposures
};
std::optional<CanonColorData> canon_color_data(const tiff::TiffReader& reader,
                                               const tiff::TiffIfd& note);

// The picture style of the shot: value 10 of the processing information (tag 0x00A0), named
// as the camera's menu names it ("Standard", "Landscape", "Auto", "User Def. 1", ...). Nothing
// when the tag is missing or short, or when it records no style (0, 0xFF, 0xFFFF) or one of no
// known name.
std::optional<std::string> canon_picture_style(const tiff::TiffReader& reader,
                                               const tiff::TiffIfd& note);

// The lens the maker note names: the lens model text (tag 0x0095) and the lens number of the
// camera settings (tag 0x0001, value 22); 0 for a number the camera didn't record (65535, the
// value a lens without one leaves) or a missing record, an empty text for a missing model. With
// them the focus distance of the shot (canon_focus_distance), from the file information (tag
// 0x0093, values 20 and 21) when it records one, else from the shot information (tag 0x0004,
// values 19 and 20).
struct CanonLens {
  std::string model;
  uint32_t lens_type = 0;
  float focus_distance = 0.0f;
};
CanonLens canon_lens(const tiff::TiffReader& reader, const tiff::TiffIfd& note);
// The focus distance in metres from the maker data's upper and lower focus distances (in
// centimetres): their mean, or the upper one when the lower is not recorded; 0 when the upper is
// not recorded (0) or at infinity (65535), the form every lens-data user reads as infinity.
float canon_focus_distance(uint32_t upper, uint32_t lower);
// The note's lens in the raw info: its model where the EXIF IFD names none, its lens number and
// the focus distance.
void apply_canon_lens(const CanonLens& lens, RawInfo& info);

}  // namespace trevanoke::raw
