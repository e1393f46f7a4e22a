#include "trevanoke/export/jpeg_writer.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The encoder's run, with nothing that needs a destructor between setjmp and the end: on an
// error libjpeg jumps back and the message is returned.
bool encode_raw(const JpegParts& parts, int quality, bool full_chroma, unsigned char** buffer,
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
  info.image_width = parts.width;
  info.image_height = parts.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  const int h = full_chroma ? 1 : 2;
  info.comp_info[0].h_samp_factor = h;
  info.comp_info[0].v_samp_factor = h;
  info.write_JFIF_header = TRUE;
  jpeg_start_compress(&info, TRUE);
  if (!parts.exif.empty()) {
    // "Exif\0\0" and the block; its size was checked by the caller.
    jpeg_write_m_header(&info, JPEG_APP0 + 1, static_cast<unsigned>(parts.exif.size() + 6));
    static constexpr unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    for (unsigned char c : kExif) jpeg_write_m_byte(&info, c);
    for (unsigned char c : parts.exif) jpeg_write_m_byte(&info, c);
  }
  if (!parts.icc.empty()) {
    jpeg_write_icc_profile(&info, parts.icc.data(), static_cast<unsigned>(parts.icc.size()));
  }
  const std::size_t stride = std::size_t{parts.width} * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(parts.pixels.data() + stride * info.next_scanline);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

base::Result<std::vector<std::vector<uint8_t>>> extended_xmp_payloads(std::string_view packet) {
  if (packet.size() >= kMainPacketLimit) {
    return base::fail(base::ErrorKind::kUnsupported, "XMP is too large for a JPEG segment");
  }
  std::vector<uint8_t> payload(kXmpHeader.begin(), kXmpHeader.end());
  payload.push_back(0);
  payload.insert(payload.end(), packet.begin(), packet.end());
  std::vector<std::vector<uint8_t>> out;
  out.push_back(std::move(payload));
  return out;
}

base::Result<std::vector<uint8_t>> jpeg_with_xmp(const JpegParts& parts, uint8_t quality,
                                                 JpegChroma chroma) {
  const int q = std::clamp<int>(quality, 1, 100);
  if (parts.width == 0 || parts.height == 0 || parts.width > 65535 || parts.height > 65535) {
    return base::fail(base::ErrorKind::kInvalid, "JPEG exports are 1 to 65535 pixels a side");
  }
  if (parts.pixels.size() != std::size_t{parts.width} * parts.height * 3) {
    return base::fail(base::ErrorKind::kInvalid, "The JPEG pixels do not match the image size");
  }
  if (parts.exif.size() > 65527) {
    return base::fail(base::ErrorKind::kInvalid, "The EXIF block is too large for a JPEG segment");
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  // Full-resolution chroma at the high qualities, where 4:2:0 would cost more than the quality
  // promises.
  const bool full_chroma = chroma == JpegChroma::kByQuality && q >= 90;
  const bool ok = encode_raw(parts, q, full_chroma, &buffer, &size, message);
  std::vector<uint8_t> encoded;
  if (buffer) {
    if (ok) encoded.assign(buffer, buffer + size);
    std::free(buffer);
  }
  if (!ok) return base::fail(base::ErrorKind::kOther, std::string(message));
  if (!parts.xmp) return encoded;
  if (encoded.size() < 2 || encoded[0] != 0xFF || encoded[1] != 0xD8) {
    return base::fail(base::ErrorKind::kCorrupt, "Not a JPEG");
  }
  TREVANOKE_ASSIGN_OR_RETURN(const auto payloads, extended_xmp_payloads(*parts.xmp));
  for (const auto& p : payloads) {
    if (p.size() >= 65534) {
      return base::fail(base::ErrorKind::kInvalid, "XMP is too large for a JPEG segment");
    }
  }
  // The insertion point: after every leading APPn segment, fill bytes and standalone markers
  // skipped, before the first other marker.
  std::size_t at = 2, insert = 2;
  while (at + 1 < encoded.size() && encoded[at] == 0xFF) {
    std::size_t m = at + 1;
    while (m < encoded.size() && encoded[m] == 0xFF) ++m;
    if (m >= encoded.size()) break;
    const uint8_t marker = encoded[m];
    if (marker == 0xD9 || marker == 0xDA) break;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at = m + 1;
      continue;
    }
    if (marker >= 0xE0 && marker <= 0xEF && m + 2 < encoded.size()) {
      const std::size_t length = (std::size_t{encoded[m + 1]} << 8) | encoded[m + 2];
      at = m + 1 + 2 + (length >= 2 ? length - 2 : 0);
      insert = std::min(at, encoded.size());
      continue;
    }
    break;
  }
  std::vector<uint8_t> out(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(insert));
  for (const auto& p : payloads) {
    const std::size_t length = p.size() + 2;
    out.insert(out.end(), {0xFF, 0xE1, static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xFF)});
    out.insert(out.end(), p.begin(), p.end());
  }
  out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(insert), encoded.end());
  return out;
}

base::Result<InsertedSegments> insert_app_segments(
    std::span<const uint8_t> jpeg, uint8_t marker,
    const std::vector<std::vector<uint8_t>>& payloads) {
  std::size_t pos = 2;
  if (jpeg.size() >= 6) {
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && (jpeg[pos + 1] & 0xF0) == 0xE0) {
      pos += ((std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3]) + 2;
    }
  }
  if (pos > jpeg.size()) {
    return base::fail(base::ErrorKind::kCorrupt, "A JPEG segment runs past its end");
  }
  InsertedSegments r;
  r.jpeg.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos));
  for (const auto& p : payloads) {
    if (p.size() > 65533)
      return base::fail(base::ErrorKind::kInvalid, "A JPEG segment is too large");
    const std::size_t length = p.size() + 2;
    r.jpeg.insert(r.jpeg.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8),
                                 static_cast<uint8_t>(length & 0xFF)});
    r.positions.push_back(r.jpeg.size());
    r.jpeg.insert(r.jpeg.end(), p.begin(), p.end());
  }
  r.jpeg.insert(r.jpeg.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end());
  return r;
}

}  // namespace trevanoke::exports
