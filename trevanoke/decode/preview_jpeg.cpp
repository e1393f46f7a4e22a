#include "trevanoke/decode/preview_jpeg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/decode/jpeg_dc_eighth.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/previews.h"

namespace trevanoke::decode {

namespace {

// libjpeg reports errors through a jump back into the function that set it up; that function
// holds only objects without destructors, and everything with one lives in its caller.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool ended_early;
};

ErrorManager* manager_of(j_common_ptr cinfo) {
  return reinterpret_cast<ErrorManager*>(cinfo->err);
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
  ErrorManager* m = manager_of(cinfo);
  (*cinfo->err->format_message)(cinfo, m->message);
  std::longjmp(m->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  // Warnings (level -1) are kept quiet; data that ends before the image does is a failure.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    ErrorManager* m = manager_of(cinfo);
    if (!m->ended_early) (*cinfo->err->format_message)(cinfo, m->message);
    m->ended_early = true;
  }
}

struct Session {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors{};
  bool created = false;
  // The scans of a progressive stream decoded at 1/8 that its transforms read, which the decoder
  // reads in place of the whole stream.
  std::optional<std::vector<uint8_t>> dc_only;
  ~Session() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void set_output(Session& s, uint32_t reduction) {
  s.cinfo.out_color_space = JCS_RGB;
  s.cinfo.scale_num = 1;
  s.cinfo.scale_denom = reduction;
  s.cinfo.dct_method = JDCT_ISLOW;
  jpeg_calc_output_dimensions(&s.cinfo);
}

// Header, colour space and scale; false with the message set on a decoder error.
bool read_header(Session& s, base::ByteView stream, uint32_t reduction) {
  s.cinfo.err = jpeg_std_error(&s.errors.base);
  s.errors.base.error_exit = on_error;
  s.errors.base.emit_message = on_message;
  if (setjmp(s.errors.jump) != 0) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  jpeg_mem_src(&s.cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&s.cinfo, TRUE);
  set_output(s, reduction);
  return true;
}

// The frame of a progressive stream whose 1/8 decode makes every component one sample a block
// and whose samples libjpeg turns into RGB through its YCbCr tables or as grey, which
// decode_dc_eighth reads from the DC scans alone.
std::optional<DcFrame> dc_eighth_frame(const Session& s, uint32_t reduction) {
  const jpeg_decompress_struct& c = s.cinfo;
  if (reduction != 8 || !c.progressive_mode || c.arith_code || c.data_precision != 8) {
    return std::nullopt;
  }
  const bool ycc = c.jpeg_color_space == JCS_YCbCr && c.num_components == 3;
  const bool grey = c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1;
  if (!ycc && !grey) return std::nullopt;
  DcFrame frame{c.image_width, c.image_height, ycc, {}};
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& component = c.comp_info[i];
    if (component.DCT_scaled_size != 1) return std::nullopt;
    frame.components.push_back({static_cast<uint8_t>(component.component_id),
                                static_cast<uint8_t>(component.h_samp_factor),
                                static_cast<uint8_t>(component.v_samp_factor),
                                static_cast<uint8_t>(component.quant_tbl_no)});
  }
  return frame;
}

// A progressive stream decoded at 1/8 is read again as the scans its 1/8 transforms read; false
// with the message set on a decoder error.
bool skip_unread_scans(Session& s, base::ByteView stream, uint32_t reduction) {
  if (reduction != 8 || !s.cinfo.progressive_mode) return true;
  if (setjmp(s.errors.jump) != 0) return false;
  std::array<uint8_t, MAX_COMPONENTS> dc_only{};
  std::size_t dc_count = 0;
  for (int c = 0; c < s.cinfo.num_components && c < MAX_COMPONENTS; ++c) {
    const jpeg_component_info& component = s.cinfo.comp_info[c];
    if (component.DCT_scaled_size == 1) {
      dc_only[dc_count++] = static_cast<uint8_t>(component.component_id);
    }
  }
  if (dc_count == 0) return true;
  s.dc_only = progressive_scans_without_ac(stream, std::span(dc_only.data(), dc_count));
  if (!s.dc_only) return true;
  jpeg_abort_decompress(&s.cinfo);
  jpeg_mem_src(&s.cinfo, s.dc_only->data(), static_cast<unsigned long>(s.dc_only->size()));
  jpeg_read_header(&s.cinfo, TRUE);
  set_output(s, reduction);
  // Smoothing guesses the AC coefficients of blocks whose scans are missing, DC ones included;
  // the whole stream, every coefficient known, is never smoothed.
  s.cinfo.do_block_smoothing = FALSE;
  return true;
}

// Decodes every row, each into the interleaved row that target(y) gives; then, when given,
// store(y) takes the row it holds.
template <class Target, class Store>
bool read_rows(Session& s, Target target, Store store) {
  if (setjmp(s.errors.jump) != 0) return false;
  jpeg_start_decompress(&s.cinfo);
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    const std::size_t y = s.cinfo.output_scanline;
    JSAMPROW rows[1] = {target(y)};
    if (jpeg_read_scanlines(&s.cinfo, rows, 1) != 1) return false;
    store(y);
    if (s.errors.ended_early) return false;
  }
  jpeg_finish_decompress(&s.cinfo);
  return !s.errors.ended_early;
}

DecodeError decoder_error(const Session& s) {
  return {DecodeErrorKind::kCorrupt, std::string(s.errors.message)};
}

}  // namespace

std::optional<std::vector<uint8_t>> progressive_scans_without_ac(
    base::ByteView stream, std::span<const uint8_t> dc_only_components) {
  if (stream.size() < 4 || stream[0] != 0xFF || stream[1] != base::kJpegSoi) return std::nullopt;
  constexpr uint8_t kProgressiveHuffman = 0xC2;
  std::vector<uint8_t> out(stream.data(), stream.data() + base::JpegLimits::kMarkerBytes);
  const auto copy = [&](std::size_t from, std::size_t to) {
    out.insert(out.end(), stream.data() + from, stream.data() + to);
  };
  bool progressive = false;
  base::JpegSegmentReader reader(stream);
  while (true) {
    auto segment = reader.next();
    if (!segment) return std::nullopt;
    const uint8_t marker = segment->marker;
    if (marker == base::kJpegEoi) {
      copy(segment->offset, segment->end);
      return progressive ? std::optional(std::move(out)) : std::nullopt;
    }
    if (marker == kProgressiveHuffman) {
      progressive = true;
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != base::kJpegDht && marker != 0xC8 &&
               marker != 0xCC) {
      return std::nullopt;  // another frame kind: sequential, lossless or arithmetic
    }
    if (marker != base::kJpegSos) {
      copy(segment->offset, segment->end);
      continue;
    }
    const auto scan = base::read_jpeg_scan_header(segment->payload);
    if (!progressive || !scan || !scan->complete()) return std::nullopt;
    const std::size_t data_end = base::jpeg_entropy_data_end(stream, segment->end);
    bool keep = scan->spectral_start() == 0;
    if (!keep) {
      // An AC scan of a progressive frame codes one component.
      if (scan->count != 1) return std::nullopt;
      keep = std::find(dc_only_components.begin(), dc_only_components.end(),
                       scan->component_id(0)) == dc_only_components.end();
    }
    if (keep) copy(segment->offset, data_end);
    reader.seek(data_end);
  }
}

uint32_t preview_reduction_for(uint64_t frame_width, uint64_t frame_height, uint64_t width,
                               uint64_t height) {
  for (uint32_t d : {8u, 4u, 2u}) {
    if ((frame_width + d - 1) / d >= width && (frame_height + d - 1) / d >= height) return d;
  }
  return 1;
}

namespace {

// The header read and the checks both decodes make before anything of the frame's size is
// allocated.
DecodeResult<std::pair<uint64_t, uint64_t>> start_preview(Session& s, base::ByteView stream,
                                                          uint32_t reduction,
                                                          uint64_t max_pixels = kMaxPreviewPixels) {
  if (!read_header(s, stream, reduction)) return std::unexpected(decoder_error(s));
  const J_COLOR_SPACE space = s.cinfo.jpeg_color_space;
  if (s.cinfo.data_precision != 8 ||
      (space != JCS_GRAYSCALE && space != JCS_YCbCr && space != JCS_RGB)) {
    return decode_fail(DecodeErrorKind::kUnsupported, "JPEG preview of other samples");
  }
  const uint64_t fw = s.cinfo.image_width, fh = s.cinfo.image_height;
  if (fw * fh > max_pixels) return std::unexpected(preview_too_large(fw, fh));
  return std::pair{fw, fh};
}

// The 1/8 image from the DC scans alone, where decode_dc_eighth reads the stream.
std::optional<DcEighth> dc_eighth_of(const Session& s, base::ByteView stream, uint32_t reduction) {
  const auto frame = dc_eighth_frame(s, reduction);
  if (!frame) return std::nullopt;
  return decode_dc_eighth(stream, *frame);
}

}  // namespace

DecodeResult<ReducedJpeg> decode_preview_jpeg(base::ByteView stream, uint32_t reduction) {
  Session s;
  TREVANOKE_ASSIGN_OR_RETURN(const auto frame, start_preview(s, stream, reduction));
  if (auto eighth = dc_eighth_of(s, stream, reduction)) {
    TREVANOKE_ASSIGN_OR_RETURN(auto rgb,
                               base::Image3<uint8_t>::create(eighth->width, eighth->height));
    const uint8_t* src = eighth->rgb.data();
    for (std::size_t y = 0; y < eighth->height; ++y) {
      uint8_t* r = rgb.plane(0).row(y);
      uint8_t* g = rgb.plane(1).row(y);
      uint8_t* b = rgb.plane(2).row(y);
      for (std::size_t x = 0; x < eighth->width; ++x, src += 3) {
        r[x] = src[0];
        g[x] = src[1];
        b[x] = src[2];
      }
    }
    return ReducedJpeg{std::move(rgb), frame.first, frame.second};
  }
  if (!skip_unread_scans(s, stream, reduction)) return std::unexpected(decoder_error(s));
  const std::size_t w = s.cinfo.output_width, h = s.cinfo.output_height;
  TREVANOKE_ASSIGN_OR_RETURN(auto rgb, base::Image3<uint8_t>::create(w, h));
  std::vector<uint8_t> row(w * 3);
  uint8_t* const planes[3] = {rgb.plane(0).row(0), rgb.plane(1).row(0), rgb.plane(2).row(0)};
  const std::size_t pitch[3] = {rgb.plane(0).pitch(), rgb.plane(1).pitch(), rgb.plane(2).pitch()};
  const auto target = [&row](std::size_t) { return row.data(); };
  const auto store = [&](std::size_t y) {
    uint8_t* r = planes[0] + y * pitch[0];
    uint8_t* g = planes[1] + y * pitch[1];
    uint8_t* b = planes[2] + y * pitch[2];
    for (std::size_t x = 0; x < w; ++x) {
      r[x] = row[3 * x];
      g[x] = row[3 * x + 1];
      b[x] = row[3 * x + 2];
    }
  };
  if (!read_rows(s, target, store)) return std::unexpected(decoder_error(s));
  return ReducedJpeg{std::move(rgb), frame.first, frame.second};
}

DecodeResult<std::pair<uint64_t, uint64_t>> decode_preview_jpeg_rows(
    base::ByteView stream, uint32_t reduction,
    const std::function<void(std::size_t, std::span<const uint8_t>)>& take) {
  Session s;
  TREVANOKE_ASSIGN_OR_RETURN(const auto frame, start_preview(s, stream, reduction));
  std::vector<uint8_t> row(std::size_t{s.cinfo.output_width} * 3);
  const auto target = [&row](std::size_t) { return row.data(); };
  const auto store = [&](std::size_t y) { take(y, row); };
  if (!read_rows(s, target, store)) return std::unexpected(decoder_error(s));
  return frame;
}

DecodeResult<InterleavedJpeg> decode_preview_jpeg_interleaved(base::ByteView stream,
                                                              uint32_t reduction,
                                                              uint64_t max_pixels) {
  Session s;
  TREVANOKE_ASSIGN_OR_RETURN(const auto frame, start_preview(s, stream, reduction, max_pixels));
  if (auto eighth = dc_eighth_of(s, stream, reduction)) {
    return InterleavedJpeg{eighth->width, eighth->height, std::move(eighth->rgb), frame.first,
                           frame.second};
  }
  if (!skip_unread_scans(s, stream, reduction)) return std::unexpected(decoder_error(s));
  InterleavedJpeg out;
  out.width = s.cinfo.output_width;
  out.height = s.cinfo.output_height;
  out.frame_width = frame.first;
  out.frame_height = frame.second;
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  uint8_t* const base = out.rgb.data();
  const std::size_t stride = std::size_t{out.width} * 3;
  const auto target = [base, stride](std::size_t y) { return base + y * stride; };
  if (!read_rows(s, target, [](std::size_t) {})) return std::unexpected(decoder_error(s));
  return out;
}

std::optional<PreviewJpegCost> preview_jpeg_decode_cost(base::ByteView stream, uint32_t reduction) {
  Session s;
  if (!read_header(s, stream, reduction)) return std::nullopt;
  const jpeg_decompress_struct& c = s.cinfo;
  const auto up = [](uint64_t n, uint64_t d) { return (n + d - 1) / d; };
  int max_h = 1, max_v = 1;
  for (int i = 0; i < c.num_components; ++i) {
    max_h = std::max(max_h, c.comp_info[i].h_samp_factor);
    max_v = std::max(max_v, c.comp_info[i].v_samp_factor);
  }
  uint64_t decoder = 0;
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& k = c.comp_info[i];
    const uint64_t across = up(up(uint64_t{c.image_width} * k.h_samp_factor, max_h), DCTSIZE);
    const uint64_t down = up(up(uint64_t{c.image_height} * k.v_samp_factor, max_v), DCTSIZE);
    // A progressive frame's coefficients; a sequential frame's rows of blocks of one MCU row
    // and its neighbours, as samples and as coefficients.
    decoder += c.progressive_mode ? across * down * DCTSIZE2 * sizeof(JCOEF)
                                  : across * DCTSIZE2 * 3 * max_v * (sizeof(JCOEF) + 1);
  }
  const uint64_t image = uint64_t{c.output_width} * c.output_height * 3;
  return PreviewJpegCost{image + decoder + uint64_t{c.output_width} * 3 * 4, c.output_width,
                         c.output_height};
}
}  // namespace trevanoke::decode

namespace trevanoke::decode {

uint32_t preview_reduction_for_long_edge(uint64_t frame_width, uint64_t frame_height,
                                         uint32_t long_edge) {
  if (long_edge == 0 || frame_width == 0 || frame_height == 0) return 1;
  const double s = static_cast<double>(long_edge) / std::max(frame_width, frame_height);
  if (s >= 1.0) return 1;
  return preview_reduction_for(frame_width, frame_height,
                               static_cast<uint64_t>(std::ceil(frame_width * s)),
                               static_cast<uint64_t>(std::ceil(frame_height * s)));
}

namespace {

// A file read front to back through a window: the bytes from the current position to what has
// been read so far.
class FileWindow {
 public:
  FileWindow(base::RegularFile file, std::size_t bytes)
      : file_(std::move(file)), bytes_(bytes), buffer_(new uint8_t[bytes]) {}

  base::ByteView view() const { return base::ByteView(buffer_.get() + pos_, end_ - pos_); }
  void consume(std::size_t n) { pos_ += n; }
  // Moves what is left to the front and reads more after it; false at the end of the file, on a
  // read error, or when the window is full.
  bool more() {
    std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    if (end_ == bytes_) return false;
    auto got = file_.read_some(std::span(buffer_.get() + end_, bytes_ - end_));
    if (!got || *got == 0) return false;
    end_ += *got;
    return true;
  }

 private:
  base::RegularFile file_;
  std::size_t bytes_;
  std::unique_ptr<uint8_t[]> buffer_;  // left uninitialised: every byte used is read first
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The components a 1/8 decode gives a 1 × 1 transform, from the bytes of a progressive stream up
// to and including its first scan header, as skip_unread_scans finds them; nothing on a decoder
// error or for a sequential frame.
std::optional<std::vector<uint8_t>> eighth_dc_components(base::ByteView head) {
  Session s;
  if (!read_header(s, head, 8) || !s.cinfo.progressive_mode) return std::nullopt;
  std::vector<uint8_t> ids;
  for (int c = 0; c < s.cinfo.num_components; ++c) {
    if (s.cinfo.comp_info[c].DCT_scaled_size == 1) {
      ids.push_back(static_cast<uint8_t>(s.cinfo.comp_info[c].component_id));
    }
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

enum class Walk { kDone, kWhole };

// progressive_scans_without_ac over the file in the window, each step as it takes it on the
// whole stream; kWhole wherever it would give nothing, or the decode would not be at 1/8.
Walk scans_without_ac(FileWindow& window, uint32_t long_edge, std::vector<uint8_t>& out) {
  constexpr uint8_t kProgressiveHuffman = 0xC2;
  std::optional<std::vector<uint8_t>> dc_only;  // known at the first scan header
  bool progressive = false;
  std::size_t segments = 0;
  const auto append = [&out](base::ByteView v, std::size_t from, std::size_t to) {
    out.insert(out.end(), v.data() + from, v.data() + to);
  };
  while (true) {
    base::ByteView v = window.view();
    base::JpegSegmentReader reader(v, 0);
    auto segment = reader.next_partial();
    if (!segment || segment->cut) {
      const bool for_more = !segment ? (segment.error() == base::JpegSegmentFault::kEnd ||
                                        segment.error() == base::JpegSegmentFault::kNoLength)
                                     : true;
      if (for_more && window.more()) continue;
      return Walk::kWhole;
    }
    if (++segments > base::JpegLimits::kMaxSegments) return Walk::kWhole;
    const uint8_t marker = segment->marker;
    if (marker == base::kJpegEoi) {
      append(v, segment->offset, segment->end);
      return progressive && dc_only ? Walk::kDone : Walk::kWhole;
    }
    if (marker == kProgressiveHuffman) {
      progressive = true;
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != base::kJpegDht && marker != 0xC8 &&
               marker != 0xCC) {
      return Walk::kWhole;
    }
    if (marker != base::kJpegSos) {
      append(v, segment->offset, segment->end);
      window.consume(segment->end);
      continue;
    }
    const auto scan = base::read_jpeg_scan_header(segment->payload);
    if (!progressive || !scan || !scan->complete()) return Walk::kWhole;
    if (!dc_only) {
      std::vector<uint8_t> head = out;
      head.insert(head.end(), v.data() + segment->offset, v.data() + segment->end);
      const auto frame = jpeg_frame_size(base::ByteView(head.data(), head.size()), 0, head.size());
      if (!frame || preview_reduction_for_long_edge(frame->first, frame->second, long_edge) != 8) {
        return Walk::kWhole;
      }
      dc_only = eighth_dc_components(base::ByteView(head.data(), head.size()));
      if (!dc_only) return Walk::kWhole;
    }
    bool keep = scan->spectral_start() == 0;
    if (!keep) {
      if (scan->count != 1) return Walk::kWhole;
      keep = std::find(dc_only->begin(), dc_only->end(), scan->component_id(0)) == dc_only->end();
    }
    if (keep) append(v, segment->offset, segment->end);
    window.consume(segment->end);
    // The entropy-coded data, up to the first marker that is neither a stuffed 0xFF 0x00 nor a
    // restart marker.
    std::size_t u = 0;
    while (true) {
      v = window.view();
      const void* ff = u < v.size() ? std::memchr(v.data() + u, 0xFF, v.size() - u) : nullptr;
      const std::size_t at =
          ff ? static_cast<std::size_t>(static_cast<const uint8_t*>(ff) - v.data()) : v.size();
      if (at + 1 >= v.size()) {
        // No marker in the window (or a 0xFF at its end, which the next bytes explain).
        if (keep) append(v, 0, at);
        window.consume(at);
        u = 0;
        if (!window.more()) return Walk::kWhole;
        continue;
      }
      const uint8_t code = v[at + 1];
      if (code == 0x00 || base::jpeg_restart_marker(code)) {
        u = at + 1;
        continue;
      }
      if (keep) append(v, 0, at);
      window.consume(at);
      break;
    }
  }
}

}  // namespace

std::optional<std::shared_ptr<const std::vector<uint8_t>>> read_jpeg_for_long_edge(
    const std::filesystem::path& path, uint32_t long_edge, std::size_t window_bytes) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file) return std::nullopt;
  constexpr std::size_t kLargestSegment =
      base::JpegLimits::kSegmentHeaderBytes + base::JpegLimits::kMaxPayloadBytes;
  FileWindow window(std::move(*file), std::max(window_bytes, kLargestSegment));
  while (window.view().size() < 3 && window.more()) {
  }
  const base::ByteView start = window.view();
  if (start.size() < 3 || start[0] != 0xFF || start[1] != base::kJpegSoi || start[2] != 0xFF) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(start.data(), start.data() + base::JpegLimits::kMarkerBytes);
  window.consume(base::JpegLimits::kMarkerBytes);
  if (scans_without_ac(window, long_edge, out) == Walk::kDone) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(out));
  }
  auto whole = read_whole_file(path.string());
  if (!whole) return std::nullopt;
  return std::move(*whole);
}

}  // namespace trevanoke::decode
