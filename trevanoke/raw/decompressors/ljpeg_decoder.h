// Lossless JPEG decoding: the entropy pass (serial, or speculative and parallel for large
// streams without restart intervals), the prediction pass, and the retry in the long-16 mode.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/decompressors/raster_writer.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

struct LjpegDecodeStats {
  uint64_t leftover_bits = 0;   // data bits not consumed when the last sample was decoded
  uint64_t length16_count = 0;  // stored differences equal to 0x8000
  bool overrun = false;         // zero bits past the data (or a restart interval's end) were used
  bool speculative = false;     // the entropy pass ran speculatively (diagnostics)
};

// (MCU columns, MCU rows) of a header.
std::pair<uint64_t, uint64_t> ljpeg_mcu_grid(const LjpegHeader& header);

// The decoded samples of a stream, MCU-ordered: one row per MCU row, the samples of its MCUs one
// after another (MCU columns × samples per MCU wide).
struct LjpegOutputSize {
  uint64_t width = 0;
  uint64_t height = 0;
  friend bool operator==(const LjpegOutputSize&, const LjpegOutputSize&) = default;
};
// The size of a header's decoded samples: Corrupt "empty image", TooLarge "image side" or
// TooLarge "image samples" when it cannot be decoded.
std::expected<LjpegOutputSize, RawError> ljpeg_output_size(const LjpegHeader& header);

// Components a stream decoded into runs may have at most.
inline constexpr std::size_t kLjpegMaxRunSamplesPerMcu = 4;
// Whether a stream can be decoded into a list of runs: predictor 1, no restart intervals and one
// sample per component in an MCU (every other stream needs a plane of its own layout).
bool ljpeg_decodes_into_runs(const LjpegHeader& header);

// Decodes the stream `bytes` that `header` was parsed from into output: a plane of size
// ljpeg_output_size(header), or runs holding as many samples in the plane's raster order
// (Corrupt "lossless JPEG output size" otherwise; Unsupported "lossless JPEG into runs" for
// runs and a stream that ljpeg_decodes_into_runs refuses). On success every sample of output
// is written. `long16`: a length-16 difference is followed by 16 bits.
std::expected<LjpegDecodeStats, RawError> ljpeg_decode(const LjpegHeader& header,
                                                       base::ByteView bytes,
                                                       const CancelFlag* cancel,
                                                       SampleTarget output, bool long16);

// ljpeg_decode with long16 off, and once more with it on when the first result does not fit
// the data; on success output holds the samples of the result that fits.
std::expected<void, RawError> decode_ljpeg_with_retry(const LjpegHeader& header,
                                                      base::ByteView bytes,
                                                      const CancelFlag* cancel,
                                                      SampleTarget output);

// Options for tests and benchmarks: force the serial entropy pass, or the thread count the
// speculative decoder plans for (0: the pool's).
struct LjpegDecodeOptions {
  bool allow_speculative = true;
  std::size_t threads = 0;
};
std::expected<LjpegDecodeStats, RawError> ljpeg_decode_with_options(
    const LjpegHeader& header, base::ByteView bytes, const CancelFlag* cancel, SampleTarget output,
    bool long16, const LjpegDecodeOptions& options);

}  // namespace trevanoke::raw
