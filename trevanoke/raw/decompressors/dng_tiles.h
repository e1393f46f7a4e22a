// The DNG image-data decoder: strips and tiles of every compression a DNG carries (uncompressed
// 1 to 16 bits, lossless and DCT JPEG, Deflate with integer and floating-point predictors, lossy
// JPEG, half, 24-bit and 32-bit floats, JPEG XL), each tile decoded on the pool straight into its
// place in a full-size plane.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/sample_bands.h"

namespace trevanoke::raw {

// DNG compression codes the decoders know.
inline constexpr uint32_t kDngUncompressed = 1;
inline constexpr uint32_t kDngJpeg = 7;
inline constexpr uint32_t kDngDeflate = 8;
inline constexpr uint32_t kDngVc5 = 9;
inline constexpr uint32_t kDngLossyJpeg = 34892;
inline constexpr uint32_t kDngJpegXl = 52546;

// Structural limits of the tile decoders, each with its reason.
struct DngTileLimits {
  // Tiles of at most this many samples are decoded in parallel, any worker taking any tile;
  // larger ones (whole-image strips) gain nothing from splitting and run one after another on
  // the calling thread (JPEG XL tiles then spread over the pool by libjxl itself).
  static constexpr uint64_t kParallelTileSamples = 4'194'304;
  // Deflate expands at most 1032:1 (RFC 1951: a 258-byte match costs 2 bits at best), so a
  // stream of n bytes cannot inflate to more than this times n; a tile that claims more output
  // than its bytes could give is refused before its buffer is allocated.
  static constexpr uint64_t kDeflateMaxRatio = 1032;
  // The largest JPEG XL decoder allocation per tile sample (the decoder's own working set for a
  // lossless 16-bit tile stays well below it), and the floor that every tile may use.
  static constexpr uint64_t kJxlBytesPerSample = 64;
  static constexpr uint64_t kJxlMinAllocation = 16u << 20;
  // Samples per byte of data that the entropy-coded compressions can reach at best: lossless
  // JPEG spends at least one bit per sample; a DCT block of one DC code and an end-of-block
  // spends a few bits per 64 samples; JPEG XL codes flat areas in even less, so it gets the
  // most generous bound that still keeps a kilobyte from asking for more than 4 M samples.
  static constexpr uint64_t kLjpegSamplesPerByte = 8;
  static constexpr uint64_t kDctSamplesPerByte = 1024;
  static constexpr uint64_t kJxlSamplesPerByte = 4096;
};

// One strip or tile: absolute file offset and byte count.
struct DngTileRange {
  uint64_t offset = 0;
  uint32_t length = 0;
  friend bool operator==(const DngTileRange&, const DngTileRange&) = default;
};

// What the tile decoders need of a DNG image: its geometry, sample encoding and tile list.
struct DngImageParams {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t samples_per_pixel = 1;
  uint32_t tile_width = 0;   // strips: the image width
  uint32_t tile_height = 0;  // strips: the rows per strip
  uint32_t bits_per_sample = 1;
  uint32_t compression = 1;
  uint32_t sample_format = 1;  // 3: floating point
  uint32_t predictor = 1;
  bool little_endian = true;
  std::span<const DngTileRange> tiles;  // row by row, tiles across × tiles down at least

  bool is_float() const { return sample_format == 3; }
  uint64_t tile_row_samples() const { return uint64_t{tile_width} * samples_per_pixel; }
  uint64_t tile_samples() const { return tile_row_samples() * tile_height; }
};

// The part of one tile that lies inside the image: the tile's first `columns` samples of its
// first `rows` rows. A tile decoder must produce at least these (a stream that ends before them
// is Corrupt naming the tile, never a band of zeros).
struct DngTileExtent {
  uint64_t index = 0;
  uint64_t columns = 0;  // samples, at most tile_row_samples()
  uint64_t rows = 0;
};

// Whether the tiles' bytes could hold an image of this size, checked before its buffer is
// allocated: the distinct bytes the tiles cover (tiles over the same bytes count once) times the
// best ratio the compression can reach must reach the image's samples. TooLarge "DNG image of {}
// samples from {} bytes" otherwise, so a tiny file can never ask for gigabytes.
RawStatus check_dng_data_plausible(const DngImageParams& params, base::ByteView file);

// Decodes the whole image into `out` (width × samples per pixel samples per row, height rows),
// which the caller has zero-filled. Integer images only; Corrupt "empty image", TooLarge "image
// side" / "image samples", Corrupt past-the-end for a tile outside the file, Cancelled (tested
// before every tile), or the first tile's error in tile order.
RawStatus decode_dng_image(const DngImageParams& params, base::ByteView file,
                           const CancelFlag* cancel, base::PlaneView<uint16_t> out);
// The same for floating-point images (sample format 3).
RawStatus decode_dng_image(const DngImageParams& params, base::ByteView file,
                           const CancelFlag* cancel, base::PlaneView<float> out);

// decode_dng_image for integer images, without the whole image: the rows are handed to `sink`
// in order, about `band_rows` at a time (a multiple of 2, fewer at the end), each mapped through
// the linearisation table when one is given. An uncompressed tile is read and unpacked only for
// the rows of the band being made; a compressed one is decoded whole with the other tiles of its
// row, so the most held is a row of tiles and a band. With a reader, each tile's bytes are read
// through it when their band needs them and `file` need hold only the file's length (its bytes
// are never read); without one they are taken from `file`. The same errors as
// decode_dng_image, "DNG of float samples" (Unsupported) for a float image, and the sink's or
// the reader's.
RawStatus decode_dng_image_in_bands(const DngImageParams& params, base::ByteView file,
                                    const SensorDataReader* reader,
                                    std::span<const uint16_t> linearization, uint32_t band_rows,
                                    const SampleBandSink& sink, const CancelFlag* cancel);

// What a worker reuses from tile to tile: the inflated bytes and, for JPEG streams of tiles
// that hang over the image's edge, a whole tile to decode into before its inside is copied.
struct DngTileScratch {
  std::vector<uint8_t> bytes;
  base::Plane<uint16_t> int_tile;
};

// One integer tile: `out` is the tile's part inside the image (extent.columns × extent.rows
// samples, a view into the image), written in place; samples the stream leaves out stay as
// they are (the image is zero-filled).
RawStatus decode_dng_int_tile(const DngImageParams& params, base::ByteView bytes,
                              const DngTileExtent& extent, const CancelFlag* cancel,
                              base::PlaneView<uint16_t> out, DngTileScratch& scratch);
// One floating-point tile, the same way.
RawStatus decode_dng_float_tile(const DngImageParams& params, base::ByteView bytes,
                                const DngTileExtent& extent, base::PlaneView<float> out,
                                DngTileScratch& scratch);

// Samples of `bits` (1 to 16) bits: 8 and 16 as bytes and words in the given order, the others
// most significant bit first with every row starting on a byte boundary. Fills out's rows while
// bytes remain (a short last row reads zero bits); Unsupported "DNG with {}-bit samples".
RawStatus unpack_dng_samples(base::ByteView bytes, uint32_t bits, bool little_endian,
                             base::PlaneView<uint16_t> out);

// Floats of 16, 24 or 32 bits (Unsupported "DNG with {}-bit floats"), NaN stored as 0, the
// values after the bytes end left 0.
RawStatus convert_dng_floats(base::ByteView bytes, uint32_t bits, bool little_endian,
                             std::span<float> out);

// Inflates a zlib stream of exactly `expected` bytes into out (resized): Corrupt "DNG Deflate
// tile" for a damaged stream or one that gives more. Returns the bytes produced, which may be
// fewer when the stream ends early; the caller judges whether they cover its tile.
RawResult<uint64_t> inflate_dng_tile(base::ByteView bytes, uint64_t expected,
                                     std::vector<uint8_t>& out);

}  // namespace trevanoke::raw
