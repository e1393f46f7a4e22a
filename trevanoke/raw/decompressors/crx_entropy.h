// The entropy decoders of Canon's CRX bands: the adaptive Golomb-Rice code and its run lengths,
// the median-predicted band (lossless planes and the lowest wavelet band), the high-pass
// wavelet subband and a tile's quantisation map. Each call owns its bit reader and buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/bitstreams/register_bits.h"
#include "trevanoke/raw/decompressors/crx_lanes.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// A quantisation map of a tile: width × height values, row after row.
struct CrxQuantMap {
  std::vector<int32_t> values;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The largest quantisation map (width × height) a tile may declare.
inline constexpr uint64_t kCrxMaxQuantMapValues = 100'000'000;

// The next code with parameter k: Corrupt "CRX code too long" for 42 zeros, "CRX code past the
// data" once a run of 32 zeros or more reaches past the data.
RawResult<uint32_t> read_crx_code(BitReader& reader, uint32_t k);

// A run of 1 to `remaining` positions; updates the run parameter (0 to 31).
RawResult<uint32_t> read_crx_run_length(BitReader& reader, uint32_t& run_parameter,
                                        uint32_t remaining);

// A median-predicted band line by line: line(i, values) receives each of its width values once
// the line is decoded (they stay valid until the call returns), so that no whole band is kept.
RawStatus decode_crx_plane_lines(base::ByteView bytes, uint32_t width, uint32_t height,
                                 const CancelFlag* cancel,
                                 const std::function<void(uint64_t, const int32_t*)>& line);

// width × height samples of a median-predicted band.
RawResult<std::vector<int32_t>> decode_crx_plane(base::ByteView bytes, uint32_t width,
                                                 uint32_t height, const CancelFlag* cancel);

// A high-pass subband's lines one at a time, in order, so that no whole band is kept.
class CrxSubbandLines {
 public:
  // Corrupt "CRX empty subband" for no lines or no width.
  static RawResult<CrxSubbandLines> open(base::ByteView bytes, uint32_t width, uint32_t height);
  // The next line's width coefficients into `line`; Corrupt past the last line or where the data
  // ends before the line does (what `line` then holds is of no use).
  RawStatus next(int32_t* line);
  uint32_t width() const { return width_; }

 private:
  CrxSubbandLines(base::ByteView bytes, uint32_t width, uint32_t height);
  RawStatus next_line(int32_t* cur);
  RawStatus next_plain(int32_t* cur);
  RawStatus next_bmi2(int32_t* cur);
  RegisterBitSource source_;
  uint64_t offset_ = 0;  // the reader kept between lines: the next byte to load from source_
  uint64_t buf_ = 0;
  uint32_t cnt_ = 0;
  uint32_t width_, height_;
  uint64_t line_ = 0;
  uint32_t k_ = 0, p_ = 0;
  std::vector<CrxSubbandAbove> above_;  // the line before, from one position before it
};

// width × height coefficients of a high-pass subband.
RawResult<std::vector<int32_t>> decode_crx_subband(base::ByteView bytes, uint32_t width,
                                                   uint32_t height, const CancelFlag* cancel);

RawResult<CrxQuantMap> decode_crx_quantization_map(base::ByteView bytes, uint32_t width,
                                                   uint32_t height, const CancelFlag* cancel);

// n zero values, or TooLarge "CRX buffer".
template <class T>
RawResult<std::vector<T>> crx_zeroed_buffer(uint64_t n);

}  // namespace trevanoke::raw
