// Nikon High Efficiency NEF data: a JPEG XS codestream (one narrow profile of ISO/IEC 21122-1)
// whose four components are the four positions of the 2 × 2 colour filter cell. The header scan,
// the band and packet layout, the precinct entropy decoding, the inverse wavelet, the inverse
// lifting between the planes, and the tone table that turns the planes into the mosaic.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The decoder's record of the header segments.
struct HePictureHeader {
  std::vector<uint32_t> levels;                      // horizontal wavelet levels per component
  std::vector<std::pair<uint8_t, uint8_t>> weights;  // (gain, priority) per band
  uint64_t width = 0, height = 0;
  uint64_t slice_height = 0;  // precincts per slice
  uint64_t group_size = 0;
  uint64_t significance_size = 0;
  uint64_t tone_offset = 0, tone_slope = 0, tone_knee = 0;
  uint32_t fraction_bits = 0;
  uint32_t raw_bits = 0;
};

// One wavelet band: its component, its first column and width within its precinct row, its
// gain and priority, and whether it lies in the precinct's second (vertical high-pass) row.
struct HeBand {
  uint64_t component = 0, x0 = 0, width = 0;
  uint8_t gain = 0, priority = 0;
  bool high = false;
};

// The bands [first_band, end_band) coded together in one packet.
struct HePacket {
  uint64_t first_band = 0, end_band = 0;
  bool high = false;
};

struct HeLayout {
  std::vector<uint32_t> levels;
  std::vector<HeBand> bands;
  std::vector<HePacket> packets;
  uint64_t component_width = 0, component_height = 0;
};

// The codestream read up to the coefficients: the header, the layout, and the dequantised
// coefficients (8 rows of component_width values per precinct: the low rows of components 0
// to 3, then their high rows).
struct HeCoefficients {
  HePictureHeader header;
  HeLayout layout;
  std::vector<int32_t> values;
};
RawResult<HeCoefficients> he_decode_coefficients(base::ByteView stream, uint64_t width,
                                                 uint64_t height, const CancelFlag* cancel);

// The four component planes (component_width × component_height each) of the coefficients,
// after the horizontal and vertical inverse wavelet. The horizontal step runs on the coefficients
// in place.
using HePlanes = std::array<std::vector<int32_t>, 4>;
RawResult<HePlanes> he_inverse_wavelet(HeCoefficients& coefficients);

// The inverse 5/3 of the first n values of a row, in place (scratch holds n values).
void he_inverse_53(int32_t* values, std::size_t n, int32_t* scratch);

// The inverse lifting between the four planes, in place.
RawStatus he_inverse_cfa(HePlanes& planes, uint64_t width, uint64_t height);

// 65,536 entries of 0 .. 16,383 from the header's tone offset, slope and knee.
std::vector<uint16_t> build_nef_curve_table(uint64_t offset, uint64_t slope, uint64_t knee);

// The planes through the tone table into the mosaic (2 × width by 2 × height samples).
RawStatus he_write_mosaic(const HePlanes& planes, uint64_t width, uint64_t height,
                          const std::vector<uint16_t>& tone, base::PlaneView<uint16_t> output);

// The whole decode: width × height mosaic samples, allocated once the codestream has shown that
// it holds that many precincts.
RawResult<base::Plane<uint16_t>> nef_he_decode(base::ByteView stream, uint64_t width,
                                               uint64_t height, const CancelFlag* cancel);

}  // namespace trevanoke::raw
