// Where a row decoder writes: the whole image's plane in one go, or one reused buffer a band of
// rows at a time, each band handed to a SampleBandSink once decoded. A decoder written against
// it is the same code for a whole decode and a banded one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/sample_bands.h"

namespace trevanoke::raw {

// A banded decode's request: bands of about `rows` rows, handed to `sink`; with a reader, the
// coded data is read through it as the bands need it (the file's bytes given to the decoder need
// hold only its headers).
struct BandRequest {
  uint32_t rows = 0;
  const SampleBandSink* sink = nullptr;
  const SensorDataReader* reader = nullptr;
};

// The rows of a band a decoder of independent or row-ordered data hands: `rows` rounded down to
// an even number (so each band starts on the same row of a 2 × 2 colour mosaic), at least 2.
inline uint64_t even_band_rows(uint64_t rows) {
  return std::max<uint64_t>(2, rows & ~uint64_t{1});
}

// The bytes of `data` from `offset` on; none when the offset lies past its end.
inline base::ByteView bytes_from(base::ByteView data, uint64_t offset) {
  if (offset >= data.size()) return base::ByteView(data.data() + data.size(), 0);
  return base::ByteView(data.data() + offset, data.size() - offset);
}

class RowBands {
 public:
  // The rows of `plane` as one band, handed to no one.
  explicit RowBands(base::PlaneView<uint16_t> plane) : whole_(plane), height_(plane.height()) {}

  // Bands of `band_rows` rows (the last one what is left) of an image of width × height samples,
  // decoded into one buffer of that many rows. With `zeroed` every sample of the buffer is 0
  // before each band, as in a whole decode's plane from allocate_samples, for decoders that
  // leave some samples as they find them. TooLarge "image allocation" when the buffer cannot be
  // had.
  static RawResult<RowBands> handed(uint64_t width, uint64_t height, uint64_t band_rows,
                                    bool zeroed, const SampleBandSink& sink) {
    if (width == 0 || height == 0) return corrupt("empty image");
    const uint64_t rows = std::clamp<uint64_t>(band_rows, 1, height);
    TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> buffer, allocate_unset_samples(width, rows));
    RowBands bands(buffer.view());
    bands.height_ = height;
    bands.band_rows_ = rows;
    bands.zeroed_ = zeroed;
    bands.sink_ = &sink;
    bands.buffer_ = std::move(buffer);
    return bands;
  }

  // Runs decode(first_row, band) for every band in row order, where band is a view of the
  // band's rows as wide as the image, then hands the band on; the first error ends the run.
  template <class Fn>
  RawStatus run(Fn&& decode) {
    if (sink_ == nullptr) return decode(uint64_t{0}, whole_);
    for (uint64_t first = 0; first < height_; first += band_rows_) {
      const base::PlaneView<uint16_t> band =
          buffer_->view().rows(0, std::min(band_rows_, height_ - first));
      if (zeroed_) {
        band.fill(0);
      } else {
#if defined(TREVANOKE_DEBUG_CHECKS)
        // As a fresh plane from allocate_unset_samples, so a harness still tells a sample the
        // decoder left from a decoded one.
        band.fill(kUnsetSample);
#endif
      }
      TREVANOKE_TRY(decode(first, band));
      TREVANOKE_TRY((*sink_)(static_cast<uint32_t>(first), band));
    }
    return {};
  }

  bool banded() const {
    return sink_ != nullptr;
  }

 private:
  base::PlaneView<uint16_t> whole_;
  uint64_t height_ = 0;
  uint64_t band_rows_ = 0;
  bool zeroed_ = false;
  const SampleBandSink* sink_ = nullptr;
  std::optional<base::Plane<uint16_t>> buffer_;
};

// Hands the rows of a decoded plane on in bands of about `band_rows` rows, as views of the plane,
// until a cancel.
inline RawStatus hand_in_bands(base::PlaneView<const uint16_t> plane, uint64_t band_rows,
                               const SampleBandSink& sink, const CancelFlag* cancel) {
  const uint64_t rows = even_band_rows(band_rows);
  for (uint64_t first = 0; first < plane.height(); first += rows) {
    if (is_cancelled(cancel)) return cancelled();
    TREVANOKE_TRY(sink(static_cast<uint32_t>(first),
                       plane.rows(first, std::min(rows, plane.height() - first))));
  }
  return {};
}

}  // namespace trevanoke::raw
