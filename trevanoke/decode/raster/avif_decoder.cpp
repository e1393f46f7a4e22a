/*
 * Opens the primary image of an AVIF file and turns its AV1 picture into interleaved RGB.
 * open_avif_container reads just the container's properties, refuses what can't be shown and
 * builds an AvifDecoder; no pixel is decoded until one of its read methods is called. Those meet
 * in read_rows, which decodes the first picture with dav1d, checks it against the container's
 * claims and converts it in bands of rows. The bands go either into the full image, with a
 * callback after each, or through a reducer that holds a single band at a time. Samples deeper
 * than 8 bits keep their own range during conversion and are widened to 16 bits afterwards.
 */
#include "trevanoke/decode/raster/avif_decoder.h"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raster/colour_management.h"

namespace trevanoke::decode {
namespace {

struct Dav1dClose {
  // dav1d_close takes the address of the pointer and clears it, so the deleter passes its own
  // copy.
  void operator()(Dav1dContext* c) const { dav1d_close(&c); }
};

// Owns a reference to a decoded picture. held is set only after dav1d has filled the picture, so a
// failed decode leaves nothing to release. The plane pointers taken from the picture are valid
// only while this object lives.
struct PictureHolder {
  Dav1dPicture picture{};
  bool held = false;
  ~PictureHolder() {
    if (held) dav1d_picture_unref(&picture);
  }
};

// Decodes the first picture of the AV1 data. The decoder is drained until it reports that no
// frame is pending, so a slow machine never makes a valid file look incomplete.
Status decode_av1_picture(ByteView bytes, PictureHolder* out) {
  if (bytes.empty()) return corrupt("The AV1 data is empty");
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads =
      static_cast<int>(std::clamp<std::size_t>(base::hardware_thread_count(), 2, 8));
  // One frame of delay is enough, as only the first picture is wanted; more would make dav1d wait
  // for further frames before giving it out.
  settings.max_frame_delay = 1;
  // Makes dav1d itself refuse an oversized frame. The size checked on opening comes from the
  // container, and the AV1 data may state another.
  settings.frame_size_limit = static_cast<unsigned>(RasterLimits::kMaxPixels);
  Dav1dContext* raw = nullptr;
  if (dav1d_open(&raw, &settings) != 0 || raw == nullptr) {
    return base::fail(ErrorKind::kOther, "Could not start the AV1 decoder");
  }
  std::unique_ptr<Dav1dContext, Dav1dClose> ctx(raw);
  Dav1dData data{};
  std::uint8_t* buffer = dav1d_data_create(&data, bytes.size());
  if (buffer == nullptr) return base::fail(ErrorKind::kTooLarge, "Out of memory for the AV1 data");
  std::memcpy(buffer, bytes.data(), bytes.size());
  int idle_drains = 0;
  while (true) {
    // The decoder may take only part of the data, or answer EAGAIN when a picture has to be
    // fetched first. What is left stays in data and is offered again on the next pass, so EAGAIN
    // is no error here.
    if (data.sz > 0) {
      const int r = dav1d_send_data(ctx.get(), &data);
      if (r < 0 && r != DAV1D_ERR(EAGAIN)) {
        dav1d_data_unref(&data);
        return corrupt("The AV1 data can't be decoded");
      }
    }
    const int r = dav1d_get_picture(ctx.get(), &out->picture);
    if (r == 0) {
      out->held = true;
      // Data beyond the first picture is dropped, and its reference has to be released by hand.
      if (data.sz > 0) dav1d_data_unref(&data);
      return {};
    }
    if (r != DAV1D_ERR(EAGAIN)) {
      if (data.sz > 0) dav1d_data_unref(&data);
      return corrupt("The AV1 data can't be decoded");
    }
    if (data.sz == 0) {
      // With all data sent, a second call drains the frame threads and waits for them; a try
      // again after that means there is no frame at all.
      if (++idle_drains >= 2) return corrupt("The AV1 data is incomplete");
    }
  }
}

// The weights of red and blue in luma. The green weight is what remains of 1.
struct MatrixCoefficients {
  double kr, kb;
};

template <class T>
const T* plane_row(const void* plane, std::ptrdiff_t stride, std::uint32_t y) {
  // Strides count bytes, so the row is found on a byte pointer before the cast to the sample type.
  return reinterpret_cast<const T*>(static_cast<const std::uint8_t*>(plane) + stride * y);
}

// Converts rows y0 to y1 - 1 to RGB, with image row first landing in row 0 of out. T must match
// both the depth of the planes and the sample type of out: 8-bit samples for 8 bits, 16-bit ones
// above. p.bits must be at least 8, or the shift for scale would be negative.
template <class T>
void convert_rows(const YuvPicture& p, unsigned matrix, bool full_range, DecodedImage* out,
                  std::uint32_t y0, std::uint32_t y1, std::uint32_t first) {
  const MatrixCoefficients k = [&]() -> MatrixCoefficients {
    switch (matrix) {
      case 1:
        return {0.2126, 0.0722};
      case 4:
        return {0.30, 0.11};
      case 7:
        return {0.212, 0.087};
      case 9:
        return {0.2627, 0.0593};
      // Of the codes read_rows lets through, 2, 5 and 6 arrive here. Code 0 never does, as
      // convert_yuv_picture copies those planes unchanged.
      default:
        return {0.299, 0.114};
    }
  }();
  const float max = static_cast<float>((1u << p.bits) - 1);
  // The limited-range limits are given for 8 bits and scaled up. At 10 bits scale is 4, so luma
  // starts at 64 and spans 876: a sample of 940 gives (940 - 64) / 876 = 1. Chroma is centred on
  // 512 and spans 896.
  const float scale = static_cast<float>(1u << (p.bits - 8));
  const float y_off = full_range ? 0 : 16 * scale;
  const float y_gain = 1.0f / (full_range ? max : 219 * scale);
  const float c_off = 128 * scale;
  const float c_gain = 1.0f / (full_range ? max : 224 * scale);
  const float kr = static_cast<float>(k.kr), kb = static_cast<float>(k.kb);
  const float kg = 1.0f - kr - kb;
  // For matrix 1 these are 2 × (1 - 0.2126) = 1.5748 for red and 2 × (1 - 0.0722) = 1.8556 for
  // blue.
  const float cr_r = 2.0f * (1.0f - kr), cb_b = 2.0f * (1.0f - kb);
  // G = (Y - kr R - kb B) / kg with R and B expanded: Y - (kr cr_r / kg) Cr - (kb cb_b / kg) Cb.
  const float g_cr = kr * cr_r / kg, g_cb = kb * cb_b / kg;
  auto view = out->view<T>();
  // Rounded up, since an odd last column still has a chroma sample: a width of 5 has 3.
  const std::uint32_t cw = (p.width + 1) / 2;
  const std::uint32_t chroma_rows = (p.height + 1) / 2;
  (void)base::parallel_for(y1 - y0, [&](std::size_t yy) {
    const std::uint32_t y = y0 + static_cast<std::uint32_t>(yy);
    thread_local std::vector<float> cb_row, cr_row;
    cb_row.resize(p.width);
    cr_row.resize(p.width);
    // The chroma of this output row, upsampled to full width.
    if (p.layout == ChromaLayout::k444) {
      const T* u = plane_row<T>(p.planes[1], p.chroma_stride, y);
      const T* v = plane_row<T>(p.planes[2], p.chroma_stride, y);
      for (std::uint32_t x = 0; x < p.width; ++x) {
        cb_row[x] = (static_cast<float>(u[x]) - c_off) * c_gain;
        cr_row[x] = (static_cast<float>(v[x]) - c_off) * c_gain;
      }
    } else if (p.layout != ChromaLayout::k400) {
      const bool vertical = p.layout == ChromaLayout::k420;
      // The nearer chroma row covers y; the farther one is its neighbour on the side y leans to.
      // Row 4 uses chroma rows 2 and 1, row 5 uses 2 and 3. At the top and bottom edges the near
      // row stands in for the missing neighbour. For 4:2:2 both are y, as only the columns are
      // halved.
      const std::uint32_t near_row = vertical ? y / 2 : y;
      const std::uint32_t far_row = !vertical    ? y
                                    : y % 2 == 0 ? (near_row == 0 ? 0 : near_row - 1)
                                                 : std::min(near_row + 1, chroma_rows - 1);
      for (int plane = 1; plane <= 2; ++plane) {
        const T* a = plane_row<T>(p.planes[plane], p.chroma_stride, near_row);
        const T* b = plane_row<T>(p.planes[plane], p.chroma_stride, far_row);
        std::vector<float>& dst = plane == 1 ? cb_row : cr_row;
        for (std::uint32_t x = 0; x < p.width; ++x) {
          const std::uint32_t nc = x / 2;
          // The same rule across: column 6 pairs chroma samples 3 and 2, column 7 pairs 3 and 4,
          // held inside the row at both ends.
          const std::uint32_t fc = x % 2 == 0 ? (nc == 0 ? 0 : nc - 1) : std::min(nc + 1, cw - 1);
          std::uint32_t value;
          if (vertical) {
            // Weights of 3/4 and 1/4 in each direction multiply to 9, 3, 3 and 1 sixteenths, and
            // the 8 rounds. A near sample of 100 with three neighbours of 116 gives 1720 / 16,
            // stored as 107.
            value = (9u * a[nc] + 3u * a[fc] + 3u * b[nc] + b[fc] + 8u) / 16u;
          } else {
            value = (3u * a[nc] + a[fc] + 2u) / 4u;
          }
          dst[x] = (static_cast<float>(value) - c_off) * c_gain;
        }
      }
    } else {
      // Without chroma both differences are zero, so red, green and blue all equal luma. The
      // chroma planes are not touched in this case.
      std::fill(cb_row.begin(), cb_row.end(), 0.0f);
      std::fill(cr_row.begin(), cr_row.end(), 0.0f);
    }
    const T* luma = plane_row<T>(p.planes[0], p.luma_stride, y);
    T* o = view.row(y - first);
    // Clamps first, because the matrix can leave 0 to 1 for strongly coloured samples and a cast
    // of an out-of-range float is undefined. The result uses the picture's own depth, so 10-bit
    // white is 1023 here and read_rows widens it later.
    const auto store = [&](float v) {
      v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
      return static_cast<T>(v * max + 0.5f);
    };
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const float Y = (static_cast<float>(luma[x]) - y_off) * y_gain;
      const float Cb = cb_row[x], Cr = cr_row[x];
      o[3 * x] = store(Y + cr_r * Cr);
      o[3 * x + 1] = store(Y - g_cr * Cr - g_cb * Cb);
      o[3 * x + 2] = store(Y + cb_b * Cb);
    }
  });
}

// The planes hold green, blue and red in that order and are only reordered, at their own depth.
// All three are read at full width, so the caller must have made sure the layout is 4:4:4.
template <class T>
void copy_gbr(const YuvPicture& p, DecodedImage* out, std::uint32_t y0, std::uint32_t y1,
              std::uint32_t first) {
  auto view = out->view<T>();
  for (std::uint32_t y = y0; y < y1; ++y) {
    const T* g = plane_row<T>(p.planes[0], p.luma_stride, y);
    const T* b = plane_row<T>(p.planes[1], p.chroma_stride, y);
    const T* r = plane_row<T>(p.planes[2], p.chroma_stride, y);
    T* o = view.row(y - first);
    for (std::uint32_t x = 0; x < p.width; ++x) {
      o[3 * x] = r[x];
      o[3 * x + 1] = g[x];
      o[3 * x + 2] = b[x];
    }
  }
}

}  // namespace

Status convert_yuv_picture(const YuvPicture& p, unsigned matrix, bool full_range, DecodedImage* out,
                           std::uint32_t y0, std::uint32_t y1, std::uint32_t first) {
  y1 = std::min(y1, p.height);
  // Keeps y - first from going below zero and wrapping, and the last row inside out. The width is
  // not compared: out has to be as wide as the picture, as both callers in read_rows make it.
  if (y0 < first || (y1 > y0 && y1 - first > out->height())) {
    return corrupt("Could not convert the AVIF image: the rows lie outside the image");
  }
  // The planes must hold the rows the conversion reads.
  const std::size_t sample = p.bits > 8 ? 2 : 1;
  // Subsampled chroma needs half the width, rounded up. At 10 bits a row of 5 pixels takes 10
  // bytes of luma and, for 4:2:0, 6 bytes in each chroma plane. Strides are compared in bytes.
  const std::uint32_t cw = p.layout == ChromaLayout::k444 ? p.width : (p.width + 1) / 2;
  if (p.luma_stride < static_cast<std::ptrdiff_t>(p.width * sample) ||
      (p.layout != ChromaLayout::k400 &&
       p.chroma_stride < static_cast<std::ptrdiff_t>(cw * sample))) {
    return corrupt("Could not convert the AVIF image: the planes are smaller than the picture");
  }
  // Matrix 0 means the planes already hold colours, so there is no luma to combine and the rows
  // are copied.
  if (matrix == 0) {
    if (p.layout != ChromaLayout::k444) return corrupt("A GBR AVIF image must be 4:4:4");
    if (sample == 2)
      copy_gbr<std::uint16_t>(p, out, y0, y1, first);
    else
      copy_gbr<std::uint8_t>(p, out, y0, y1, first);
    return {};
  }
  if (sample == 2)
    convert_rows<std::uint16_t>(p, matrix, full_range, out, y0, y1, first);
  else
    convert_rows<std::uint8_t>(p, matrix, full_range, out, y0, y1, first);
  return {};
}

// Folds the rotation and mirror properties, in the order given, into one EXIF orientation. The
// tables assume the rotation comes before the mirror. Without either property the result is the
// code for orientation 1.
std::uint8_t avif_orientation(const std::vector<const ItemProperty*>& props) {
  int r = 0;
  bool mirror = false;
  std::uint8_t axis = 0;
  for (const ItemProperty* p : props) {
    if (p->kind == ItemProperty::Kind::kRotation) {
      // A rotation that follows a mirror equals the opposite rotation before it, so its sign is
      // changed to fit the tables. Mirror on axis 0 and then one quarter turn gives -1, which
      // becomes 3 and picks orientation 7; the other order keeps 1 and picks 5.
      r = mirror ? -static_cast<int>(p->value) : p->value;
    } else if (p->kind == ItemProperty::Kind::kMirror) {
      mirror = true;
      axis = p->value & 1;
    }
  }
  // The remainder of a negative number is negative in C++, so 4 is added to bring the index back
  // to 0 to 3.
  r = ((r % 4) + 4) % 4;
  static constexpr std::uint32_t kNone[4] = {1, 8, 3, 6};
  static constexpr std::uint32_t kAxis0[4] = {4, 5, 2, 7};
  static constexpr std::uint32_t kAxis1[4] = {2, 7, 4, 5};
  const std::uint32_t exif = !mirror ? kNone[r] : axis == 0 ? kAxis0[r] : kAxis1[r];
  return orientation_from_exif(exif);
}

namespace {

// Keeps the file's bytes and parsed metadata and decodes from them on each read; no picture is
// kept between calls. The size, depth and orientation it reports come from the container, so they
// are available without decoding, and read_rows fails if the AV1 picture has another size or
// depth.
class AvifDecoder final : public PixelDecoder {
 public:
  AvifDecoder(FileBytes bytes, IsobmffMeta meta, std::uint32_t item, bool grid, std::uint32_t width,
              std::uint32_t height, bool high_bit_depth, std::uint32_t plane_quarters,
              std::uint8_t orientation, std::optional<std::vector<std::uint8_t>> icc,
              std::optional<Cicp> colour)
      : plane_quarters_(plane_quarters),
        bytes_(std::move(bytes)),
        meta_(std::move(meta)),
        item_(item),
        grid_(grid),
        width_(width),
        height_(height),
        high_(high_bit_depth),
        orientation_(orientation),
        icc_(std::move(icc)),
        colour_(colour) {}

  // The size as stored, before the orientation is applied.
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override { return {width_, height_}; }
  ColourType colour_type() const override { return high_ ? kRgb16 : kRgb8; }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override {
    return heif_icc_profile(icc_, colour_);
  }
  Result<std::uint8_t> orientation() const override { return orientation_; }

  Result<DecodedImage> read_image() override { return read_image_progressively(nullptr); }

  // Bands of rows leave the YUV conversion one after another, so a caller converts each to the
  // working space while the next is made.
  Result<DecodedImage> read_image_progressively(const RowsReady& ready) override {
    return read_rows(ready, 1);
  }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    // A factor of 0 is treated as 1, which reads the full image.
    return read_rows(nullptr, std::max(factor, 1u));
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    // The decoded planes, with an eighth more for the decoder's padding and its own buffers.
    const std::uint64_t pixels = std::uint64_t{width_} * height_;
    // Counts in quarters so that 4:2:0 stays in whole numbers. An 8-bit 6000 × 4000 picture in
    // 4:2:0 has 24,000,000 × 6 / 4 = 36,000,000 bytes of planes, and 40,500,000 with the extra
    // eighth. Multiplying before dividing loses the least to rounding.
    const std::uint64_t planes = pixels * plane_quarters_ / 4 * (high_ ? 2 : 1) * 9 / 8;
    if (factor <= 1) return planes + total_bytes();
    // A reduced read never holds the full RGB image, just one band and the reduced result. For a
    // width of 6000 at 8 bits the band takes 4,608,000 bytes.
    const std::uint64_t band = std::uint64_t{width_} * kBand * 3 * (high_ ? 2 : 1);
    return planes + band + reduced_image_bytes(width_, height_, colour_type(), factor);
  }

 private:
  // Rows leave the YUV conversion in bands of this many.
  static constexpr std::uint32_t kBand = 256;
  // The samples of the decoded planes, in quarters of a sample a pixel (6 for 4:2:0).
  std::uint32_t plane_quarters_;

  // The image, handing each band of converted rows to `ready`; or, with a factor above 1, each
  // band reduced by blocks as it is converted.
  Result<DecodedImage> read_rows(const RowsReady& ready, std::uint32_t factor) {
    // Refused only when pixels are asked for, so a tiled file can still be opened for its size and
    // its note.
    if (grid_) return unsupported("Tiled AVIF images can't be read");
    auto data = read_heif_item_data(meta_, ByteView(*bytes_), item_, IsobmffLimits::kMaxItemData);
    if (!data) return corrupt("The AVIF image data is missing or cut off");
    // Must outlive the conversions below: yuv borrows the plane pointers from this picture and
    // copies no samples.
    PictureHolder holder;
    TREVANOKE_TRY(decode_av1_picture(ByteView(data->data(), data->size()), &holder));
    const Dav1dPicture& pic = holder.picture;
    const unsigned bits = static_cast<unsigned>(pic.p.bpc);
    // The output is allocated from the container's size and depth while the samples come from the
    // AV1 data. A mismatch would run past the rows or read 8-bit samples as 16-bit ones.
    if (static_cast<std::uint32_t>(pic.p.w) != width_ ||
        static_cast<std::uint32_t>(pic.p.h) != height_ || (bits > 8) != high_) {
      return corrupt("The AVIF image is not the size or depth it says");
    }
    // The container's colour description wins over the AV1 sequence header. With neither, 2
    // selects the default weights of convert_rows in limited range.
    unsigned matrix = 2;
    bool full_range = false;
    if (colour_) {
      matrix = std::min<unsigned>(colour_->matrix, 255);
      full_range = colour_->full_range;
    } else if (pic.seq_hdr != nullptr) {
      matrix = pic.seq_hdr->mtrx;
      full_range = pic.seq_hdr->color_range != 0;
    }
    // Lists the codes the conversion can handle, so an unknown one is refused here. In
    // convert_rows it would silently get the default weights and show wrong colours.
    switch (matrix) {
      case 0:
      case 1:
      case 2:
      case 4:
      case 5:
      case 6:
      case 7:
      case 9:
        break;
      case 10:
      case 13:
        return unsupported("AVIF images in constant luminance can't be read");
      default:
        return unsupported("AVIF images with matrix coefficients " + std::to_string(matrix) +
                           " can't be read");
    }
    if (bits > 8 && bits != 10 && bits != 12) {
      return unsupported(std::to_string(bits) + "-bit AVIF images are not supported");
    }
    YuvPicture yuv;
    yuv.width = width_;
    yuv.height = height_;
    yuv.bits = bits;
    switch (pic.p.layout) {
      case DAV1D_PIXEL_LAYOUT_I400:
        yuv.layout = ChromaLayout::k400;
        break;
      case DAV1D_PIXEL_LAYOUT_I420:
        yuv.layout = ChromaLayout::k420;
        break;
      case DAV1D_PIXEL_LAYOUT_I422:
        yuv.layout = ChromaLayout::k422;
        break;
      case DAV1D_PIXEL_LAYOUT_I444:
        yuv.layout = ChromaLayout::k444;
        break;
    }
    // For a grey picture the second and third planes hold nothing, and the conversion does not
    // read them. The two chroma planes share one stride.
    for (int i = 0; i < 3; ++i) yuv.planes[i] = pic.data[i];
    yuv.luma_stride = pic.stride[0];
    yuv.chroma_stride = pic.stride[1];
    if (factor > 1) {
      TREVANOKE_ASSIGN_OR_RETURN(RowReducer reducer,
                                 RowReducer::create(width_, height_, colour_type(), factor));
      // One band buffer is reused for the whole image. Passing y0 as first below puts each band at
      // the top of it.
      TREVANOKE_ASSIGN_OR_RETURN(DecodedImage band,
                                 DecodedImage::create(width_, kBand, colour_type()));
      for (std::uint32_t y0 = 0; y0 < height_; y0 += kBand) {
        const std::uint32_t y1 = std::min(height_, y0 + kBand);
        TREVANOKE_TRY(convert_yuv_picture(yuv, matrix, full_range, &band, y0, y1, y0));
        // The last band may be short: a height of 600 gives 256, 256 and 88 rows. Going on to
        // kBand would feed the reducer rows left from the band before.
        for (std::uint32_t y = 0; y < y1 - y0; ++y) {
          std::visit(
              [&](auto& plane) {
                // Widening exists for 16-bit rows only, so the 8-bit instance of this lambda must
                // not contain the call. It runs before add_row, so the reducer works on samples in
                // the range of the colour type it was made with.
                if constexpr (std::is_same_v<decltype(plane.row(0)), std::uint16_t*>) {
                  if (bits > 8) widen_samples_to_16_bits(plane.row(y), plane.width(), bits);
                }
                reducer.add_row(plane.row(y));
              },
              band.samples());
        }
      }
      return reducer.finish();
    }
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage out,
                               DecodedImage::create(width_, height_, colour_type()));
    for (std::uint32_t y0 = 0; y0 < height_; y0 += kBand) {
      const std::uint32_t y1 = std::min(height_, y0 + kBand);
      TREVANOKE_TRY(convert_yuv_picture(yuv, matrix, full_range, &out, y0, y1));
      // Widened before the callback, so that ready sees finished samples. Each row is widened
      // exactly once, as the bands don't overlap.
      if (bits > 8) {
        auto v = out.view<std::uint16_t>();
        for (std::uint32_t y = y0; y < y1; ++y) widen_samples_to_16_bits(v.row(y), v.width(), bits);
      }
      // y1 is the number of rows finished from the top; the rows after it are not converted yet.
      // read_image passes no callback.
      if (ready) ready(rows_view_of(out), y1);
    }
    return out;
  }

  FileBytes bytes_;
  IsobmffMeta meta_;
  std::uint32_t item_;
  bool grid_;
  std::uint32_t width_, height_;
  bool high_;
  std::uint8_t orientation_;
  std::optional<std::vector<std::uint8_t>> icc_;
  std::optional<Cicp> colour_;
};

}  // namespace

Result<ContainerDecoder> open_avif_container(FileBytes bytes, IsobmffMeta meta) {
  const ItemInfo* primary = meta.item(meta.primary_item);
  if (primary == nullptr) return corrupt("The AVIF file has no image");
  const bool grid = primary->type == fourcc("grid");
  if (!grid && primary->type != fourcc("av01")) return corrupt("The AVIF image is not AV1");
  // Copied now because meta is moved into the decoder at the end.
  const std::uint32_t id = primary->id;
  // The file marks these properties as needed to show the image correctly, so one that isn't
  // understood must stop the read. A clean aperture is refused only when it is marked this way.
  for (const ItemProperty* p : heif_item_essential_properties(meta, id)) {
    if (p->kind == ItemProperty::Kind::kUnknown) {
      return unsupported("The AVIF image needs `" + fourcc_text(p->fourcc) +
                         "`, which Trevanoke can't read");
    }
    if (p->kind == ItemProperty::Kind::kCleanAperture) {
      return unsupported("The AVIF image needs `clap`, which Trevanoke can't read");
    }
  }
  const auto props = heif_item_properties(meta, id);
  const ItemProperty* ispe = nullptr;
  bool high = false;
  std::uint32_t plane_quarters = 12;  // 4:4:4 unless the configuration says less
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<Cicp> colour;
  for (const ItemProperty* p : props) {
    if (p->kind == ItemProperty::Kind::kSpatialExtents && ispe == nullptr) ispe = p;
    // The depth can be stated by the pixel information or by the AV1 configuration, and either one
    // is enough to set high. read_rows later compares it with the decoded picture.
    if (p->kind == ItemProperty::Kind::kPixelInfo) {
      for (std::uint8_t b : p->bits_per_channel) high = high || b > 8;
    }
    if (p->kind == ItemProperty::Kind::kAv1Config && p->bytes.size() > 2) {
      high = high || (p->bytes[2] & 0x40) != 0;
      // monochrome, chroma_subsampling_x and _y
      const bool mono = (p->bytes[2] & 0x10) != 0, x = (p->bytes[2] & 0x08) != 0,
                 y = (p->bytes[2] & 0x04) != 0;
      // Luma counts 4 quarters. 4:2:0 adds two chroma planes of one quarter each for 6, 4:2:2 adds
      // two of 2 for 8, and 4:4:4 adds two of 4 for 12. This is used only for the memory estimate.
      plane_quarters = mono ? 4 : x && y ? 6 : x ? 8 : 12;
    }
    // The first profile and the first colour description are kept; later ones are ignored.
    if (p->kind == ItemProperty::Kind::kColourIcc && !icc) icc = p->bytes;
    if (p->kind == ItemProperty::Kind::kColourNclx && !colour) colour = p->nclx;
  }
  if (ispe == nullptr) return corrupt("The AVIF image has no size");
  // The multiplication is done in 64 bits, as two 32-bit sides can overflow 32. An image above the
  // limit is refused before anything is allocated for it.
  if (std::uint64_t{ispe->width} * ispe->height > RasterLimits::kMaxPixels) {
    return image_too_large(ispe->width, ispe->height);
  }
  ContainerDecoder out;
  // Only one note is given, in this order: a tiled file that is also HDR is reported as tiled.
  if (grid)
    out.note = "tiled AVIF";
  else if (meta.has_brand(fourcc("avis")))
    out.note = "animated";
  else if (colour && (colour->transfer == 16 || colour->transfer == 18))
    out.note = "HDR";
  // props and ispe point into meta. std::move is only a cast here, so avif_orientation has
  // finished reading them before the constructor takes meta over.
  out.decoder = std::make_unique<AvifDecoder>(std::move(bytes), std::move(meta), id, grid,
                                              ispe->width, ispe->height, high, plane_quarters,
                                              avif_orientation(props), std::move(icc), colour);
  return out;
}

}  // namespace trevanoke::decode
