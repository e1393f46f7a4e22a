#include "trevanoke/export/jpeg_bands.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "trevanoke/base/pool.h"

namespace trevanoke::exports {

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void on_message(j_common_ptr) {}

struct FreeBytes {
  void operator()(unsigned char* p) const { std::free(p); }
};

// One finished encode: libjpeg's buffer and the bytes of it in use.
struct Encoded {
  std::unique_ptr<unsigned char, FreeBytes> bytes;
  std::size_t size = 0;
};

// One encoder run over `height` rows from `pixels`, the markers of the settings written when
// `markers` is set. Nothing that needs a destructor lives between setjmp and the end: on an error
// libjpeg jumps back and the message is returned.
bool encode_rows(const uint8_t* pixels, uint32_t width, uint32_t height,
                 const JpegEncodeSettings& settings, bool markers, unsigned char** buffer,
                 unsigned long* size, char* message) {
  jpeg_compress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error;
  errors.base.output_message = on_message;
  errors.message[0] = 0;
  if (setjmp(errors.jump)) {
    std::strncpy(message, errors.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = settings.components;
  info.in_color_space = settings.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, std::clamp(settings.quality, 1, 100), TRUE);
  if (settings.components == 3 && settings.sampling != JpegSampling::kLibraryDefault) {
    const int h = settings.sampling == JpegSampling::kFull ? 1 : 2;
    info.comp_info[0].h_samp_factor = h;
    info.comp_info[0].v_samp_factor = h;
  }
  info.write_JFIF_header = markers && settings.jfif ? TRUE : FALSE;
  jpeg_start_compress(&info, TRUE);
  if (markers && !settings.exif.empty()) {
    // "Exif\0\0" and the block; its size was checked by the caller.
    jpeg_write_m_header(&info, JPEG_APP0 + 1, static_cast<unsigned>(settings.exif.size() + 6));
    static constexpr unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    for (unsigned char c : kExif) jpeg_write_m_byte(&info, c);
    for (unsigned char c : settings.exif) jpeg_write_m_byte(&info, c);
  }
  if (markers && !settings.icc.empty()) {
    jpeg_write_icc_profile(&info, settings.icc.data(), static_cast<unsigned>(settings.icc.size()));
  }
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(settings.components);
  JSAMPROW rows[16];
  while (info.next_scanline < info.image_height) {
    const uint32_t n = std::min<uint32_t>(16, info.image_height - info.next_scanline);
    for (uint32_t i = 0; i < n; ++i) {
      rows[i] = const_cast<JSAMPROW>(pixels + stride * (info.next_scanline + i));
    }
    jpeg_write_scanlines(&info, rows, n);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

base::Result<Encoded> encode_piece(const uint8_t* pixels, uint32_t width, uint32_t height,
                                   const JpegEncodeSettings& settings, bool markers,
                                   std::size_t reserve) {
  const std::size_t first = std::max<std::size_t>(reserve, 4096);
  unsigned long size = first;
  auto* buffer = static_cast<unsigned char*>(std::malloc(first));
  if (buffer == nullptr) return base::fail(base::ErrorKind::kIo, "Out of memory");
  unsigned char* const given = buffer;
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok = encode_rows(pixels, width, height, settings, markers, &buffer, &size, message);
  // libjpeg may have replaced the buffer with a larger one, leaving the one it was given to us:
  // both are ours to free.
  if (buffer != given) std::free(given);
  Encoded out{std::unique_ptr<unsigned char, FreeBytes>(buffer), size};
  if (!ok) {
    return base::fail(base::ErrorKind::kOther, std::string(message));
  }
  return out;
}

// Where the scan's entropy-coded bytes of an encoder's output begin and end (before its EOI), and
// where its SOF height and SOS segment sit; found by walking the segments the encoder wrote.
struct Layout {
  std::size_t sof_height = 0;  // offset of the SOF's two height bytes
  std::size_t sos = 0;         // offset of the SOS marker
  std::size_t entropy = 0;     // first entropy-coded byte
  std::size_t end = 0;         // the EOI marker
};

base::Result<Layout> layout_of(const Encoded& e) {
  const unsigned char* b = e.bytes.get();
  const std::size_t n = e.size;
  auto broken = [] {
    return base::fail(base::ErrorKind::kCorrupt, "The JPEG encoder wrote an unexpected stream");
  };
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[n - 2] != 0xFF || b[n - 1] != 0xD9) {
    return broken();
  }
  Layout layout;
  std::size_t at = 2;
  bool sof = false;
  while (at + 4 <= n && b[at] == 0xFF) {
    const uint8_t marker = b[at + 1];
    const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
    if (length < 2 || at + 2 + length > n) return broken();
    if (marker == 0xC0) {
      if (length < 8) return broken();
      layout.sof_height = at + 5;
      sof = true;
    }
    if (marker == 0xDA) {
      if (!sof) return broken();
      layout.sos = at;
      layout.entropy = at + 2 + length;
      layout.end = n - 2;
      if (layout.entropy > layout.end) return broken();
      return layout;
    }
    at += 2 + length;
  }
  return broken();
}

}  // namespace

uint32_t jpeg_band_rows(uint32_t width, uint32_t height, uint32_t mcu_width, uint32_t mcu_height,
                        std::size_t threads) {
  if (threads < 2 || mcu_width == 0 || mcu_height == 0 || width == 0) return 0;
  if (uint64_t{width} * height < kBandedJpegMinPixels) return 0;
  const uint64_t mcus_per_row = (uint64_t{width} + mcu_width - 1) / mcu_width;
  // A band is one restart interval, counted in MCUs in a 16-bit field.
  const uint64_t most_mcu_rows = 65535 / mcus_per_row;
  if (most_mcu_rows == 0) return 0;
  // About three bands a thread, so that a slow band does not hold the rest up.
  const uint64_t mcu_rows = (uint64_t{height} + mcu_height - 1) / mcu_height;
  const uint64_t bands = threads * 3;
  const uint64_t per_band = std::min(most_mcu_rows, std::max<uint64_t>(1, mcu_rows / bands));
  if (per_band >= mcu_rows) return 0;
  return static_cast<uint32_t>(per_band * mcu_height);
}

base::Result<std::vector<uint8_t>> encode_jpeg_banded(std::span<const uint8_t> pixels,
                                                      uint32_t width, uint32_t height,
                                                      const JpegEncodeSettings& settings,
                                                      std::size_t reserve) {
  if (settings.components != 1 && settings.components != 3) {
    return base::fail(base::ErrorKind::kInvalid, "A JPEG holds one or three components here");
  }
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(settings.components);
  if (width == 0 || height == 0 || pixels.size() / stride < height) {
    return base::fail(base::ErrorKind::kInvalid, "cannot encode an empty image");
  }
  const std::size_t threads =
      settings.threads == 0 ? base::default_thread_count() : settings.threads;
  const uint32_t mcu =
      settings.components == 3 && settings.sampling != JpegSampling::kFull ? 16u : 8u;
  const uint32_t band_rows = jpeg_band_rows(width, height, mcu, mcu, threads);
  if (band_rows == 0) {
    TREVANOKE_ASSIGN_OR_RETURN(Encoded whole,
                               encode_piece(pixels.data(), width, height, settings, true, reserve));
    return std::vector<uint8_t>(whole.bytes.get(), whole.bytes.get() + whole.size);
  }

  const std::size_t bands = (height + band_rows - 1) / band_rows;
  const std::size_t band_reserve = std::max<std::size_t>(reserve / bands, stride * band_rows / 4);
  base::PoolOptions<base::Error> options;
  options.threads = threads;
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<Encoded> pieces,
                             base::parallel_map(
                                 bands,
                                 [&](std::size_t i) {
                                   const uint32_t top = static_cast<uint32_t>(i) * band_rows;
                                   const uint32_t rows = std::min(band_rows, height - top);
                                   return encode_piece(pixels.data() + stride * top, width, rows,
                                                       settings, i == 0, band_reserve);
                                 },
                                 options));

  std::vector<Layout> layouts;
  layouts.reserve(bands);
  std::size_t total = 0;
  for (const Encoded& piece : pieces) {
    TREVANOKE_ASSIGN_OR_RETURN(const Layout layout, layout_of(piece));
    layouts.push_back(layout);
    total += layout.end - layout.entropy + 2;
  }
  const Layout& head = layouts[0];
  const unsigned char* first = pieces[0].bytes.get();
  const uint32_t interval = band_rows / mcu * static_cast<uint32_t>((width + mcu - 1) / mcu);
  std::vector<uint8_t> out;
  out.reserve(head.entropy + 6 + total + 2);
  // The first band's headers with the whole image's height, and the restart interval before the
  // scan.
  out.insert(out.end(), first, first + head.sos);
  out[head.sof_height] = static_cast<uint8_t>(height >> 8);
  out[head.sof_height + 1] = static_cast<uint8_t>(height & 0xFF);
  out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(interval >> 8),
                         static_cast<uint8_t>(interval & 0xFF)});
  out.insert(out.end(), first + head.sos, first + head.entropy);
  for (std::size_t i = 0; i < bands; ++i) {
    if (i > 0) out.insert(out.end(), {0xFF, static_cast<uint8_t>(0xD0 + (i - 1) % 8)});
    const unsigned char* b = pieces[i].bytes.get();
    out.insert(out.end(), b + layouts[i].entropy, b + layouts[i].end);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace trevanoke::exports
