// HEIF/HEIC: the image structure of the primary item (single HEVC image or grid of HEVC tiles,
// their HEVC configurations, alpha auxiliaries, clean-aperture crop, rotation and mirror, colour
// properties), the checks of the HEVC data before decoding, and the decoder whose pixels come
// from libheif with its HEVC decoder (transformations ignored: crop and orientation are ours).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/decode/raster/isobmff.h"
#include "trevanoke/decode/raster/pixel_decoder.h"

namespace trevanoke::decode {

// A container's decoder with its note on a feature shown only in part.
struct ContainerDecoder {
  std::unique_ptr<PixelDecoder> decoder;
  std::optional<std::string> note;
};

struct HevcConfig {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sps_sizes;
  std::uint8_t bit_depth = 8;
  std::uint8_t chroma_format = 1;
  std::uint8_t nal_length_size = 4;
};

struct HeifTile {
  std::uint32_t item = 0;
  std::shared_ptr<const HevcConfig> config;
};

struct HeifLayout {
  std::vector<HeifTile> tiles;
  std::uint32_t tile_width = 0, tile_height = 0;
  std::uint32_t width = 0, height = 0;
};

struct HeifCrop {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// A minimal MSB-first bit reader over a byte buffer.
class BitReader {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> bits(unsigned n);
  bool skip(std::size_t n);
  std::size_t position() const { return pos_; }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

std::optional<std::uint32_t> read_exp_golomb(BitReader& reader);

// The SPS size of one NAL unit: nothing for a unit that is not an SPS, an error for a corrupt one.
Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> parse_hevc_sps(ByteView unit);
Result<HevcConfig> parse_hevc_config(ByteView hvcc);
Result<HeifLayout> read_heif_grid(const IsobmffMeta& meta, ByteView file, std::uint32_t item);
Result<HeifCrop> read_heif_crop(const std::vector<const ItemProperty*>& properties,
                                std::uint32_t width, std::uint32_t height);
std::uint8_t heif_orientation(const std::vector<const ItemProperty*>& properties);
std::vector<std::uint32_t> find_heif_alpha_items(const IsobmffMeta& meta, std::uint32_t primary);
bool heif_is_hdr(const std::optional<Cicp>& nclx,
                 const std::optional<std::vector<std::uint8_t>>& icc);

// The HEVC data checks that run before decoding.
Status check_heif_tile_locations(const IsobmffMeta& meta, ByteView file,
                                 const std::vector<HeifTile>& tiles);
Status check_heif_tile_data(const IsobmffMeta& meta, ByteView file,
                            const std::vector<HeifTile>& tiles);

// 10- and 12-bit samples to the full 16-bit range.
void widen_samples_to_16_bits(std::uint16_t* samples, std::size_t count, unsigned bits);

Result<ContainerDecoder> open_heif_container(FileBytes bytes, IsobmffMeta meta);

}  // namespace trevanoke::decode
