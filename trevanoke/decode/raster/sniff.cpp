/*
 * Tells a file's container from its first bytes and opens the decoder that fits. sniff looks at no
 * more than 64 bytes, sniff_container adds the test for animated WebP, and open_raster_bytes
 * switches on the answer. Features that can't be developed are recorded as a note beside a working
 * decoder, leaving the caller to refuse them. Whatever matches no signature goes to the general
 * decoders.
 */
#include "trevanoke/decode/raster/sniff.h"

#include <cstring>

#include "trevanoke/decode/raster/avif_decoder.h"
#include "trevanoke/decode/raster/general_decoders.h"
#include "trevanoke/decode/raster/heif_container.h"
#include "trevanoke/decode/raster/isobmff.h"
#include "trevanoke/decode/raster/jxl_decoder.h"

namespace trevanoke::decode {
namespace {

constexpr std::uint8_t kJxlContainer[12] = {0,   0,   0,    0x0C, 'J',  'X',
                                            'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// `b` is a big-endian word, matching what fourcc is compared with elsewhere here. The AVIF brands
// are absent because sniff tests for them first.
bool is_heif_brand(std::uint32_t b) {
  static constexpr std::uint32_t kBrands[] = {fourcc("mif1"), fourcc("msf1"), fourcc("heic"),
                                              fourcc("hevc"), fourcc("miaf"), fourcc("heim"),
                                              fourcc("hevm"), fourcc("heis"), fourcc("hevs"),
                                              fourcc("heix"), fourcc("hevx")};
  for (std::uint32_t k : kBrands) {
    if (k == b) return true;
  }
  return false;
}

enum class Sniffed { kWebp, kJxl, kAvif, kHeif, kGeneral };

// The order matters: an AVIF brand anywhere in the list beats a HEIF one, so a file with major
// brand "mif1" and a later "avif" is AVIF. Each test checks the length first, so short or empty
// input ends as kGeneral.
Sniffed sniff(ByteView head) {
  const std::size_t n = std::min<std::size_t>(head.size(), 64);
  const std::uint8_t* b = head.data();
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) {
    return Sniffed::kWebp;
  }
  // JPEG XL comes either as a bare codestream, known by these two bytes, or in a box container,
  // known by its full 12-byte opening.
  if (n >= 2 && b[0] == 0xFF && b[1] == 0x0A) return Sniffed::kJxl;
  if (n >= 12 && std::memcmp(b, kJxlContainer, 12) == 0) return Sniffed::kJxl;
  if (n >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0) {
    // Only whole four-byte words are read: 30 bytes give m = 28.
    const std::size_t m = n / 4 * 4;
    if (m > 8) {
      // Visits offsets 8, 16, 20, 24 and so on. Offset 12 is skipped because ftyp holds its minor
      // version there, not a brand.
      for (std::size_t off = 8; off < m; off += off == 8 ? 8 : 4) {
        const std::uint32_t w = base::load_be<std::uint32_t>(b + off);
        if (w == fourcc("avif") || w == fourcc("avis")) return Sniffed::kAvif;
      }
    }
    // With m = 8 there is no major brand to read; with 12 or 16 there is one, but no compatible
    // brands after it.
    if (m != 8) {
      if (is_heif_brand(base::load_be<std::uint32_t>(b + 8))) return Sniffed::kHeif;
      if (m != 12 && m != 16) {
        for (std::size_t off = 16; off < m; off += 4) {
          if (is_heif_brand(base::load_be<std::uint32_t>(b + off))) return Sniffed::kHeif;
        }
      }
    }
  }
  return Sniffed::kGeneral;
}

Result<std::unique_ptr<PixelDecoder>> general(FileBytes bytes, const std::string& path) {
  auto decoder = open_general_decoder(std::move(bytes));
  if (!decoder) return std::unexpected(read_failure(path, decoder.error()));
  return std::move(*decoder);
}

}  // namespace

RasterContainer sniff_container(ByteView head) {
  switch (sniff(head)) {
    case Sniffed::kWebp: {
      // The flags byte of a VP8X chunk is at offset 20, and its 0x02 bit marks animation. A head
      // under 21 bytes counts as a still image.
      const bool animated = head.size() >= 21 && std::memcmp(head.data() + 12, "VP8X", 4) == 0 &&
                            (head[20] & 0x02) != 0;
      return animated ? RasterContainer::kAnimatedWebp : RasterContainer::kWebp;
    }
    case Sniffed::kJxl:
      return RasterContainer::kJpegXl;
    case Sniffed::kAvif:
      return RasterContainer::kAvif;
    case Sniffed::kHeif:
      return RasterContainer::kHeif;
    case Sniffed::kGeneral:
      return RasterContainer::kGeneral;
  }
  return RasterContainer::kGeneral;
}

Result<OpenedRaster> open_raster_file(const std::string& path, bool preview,
                                      std::uint32_t preview_size) {
  TREVANOKE_ASSIGN_OR_RETURN(FileBytes bytes, read_whole_file(path));
  return open_raster_bytes(std::move(bytes), path, preview, preview_size);
}

Result<OpenedRaster> open_raster_bytes(FileBytes bytes, const std::string& path, bool preview,
                                       std::uint32_t preview_size) {
  // This view looks into `bytes`, which is therefore passed on by copy below and not moved from.
  const ByteView file(*bytes);
  OpenedRaster out;
  out.bytes = bytes;
  out.container = sniff_container(file);
  switch (out.container) {
    case RasterContainer::kWebp:
    case RasterContainer::kAnimatedWebp: {
      // The decoder is still opened, so size and metadata remain available; decode_rendered_photo
      // refuses the photo on seeing the note.
      if (out.container == RasterContainer::kAnimatedWebp) out.unsupported_feature = "animated";
      TREVANOKE_ASSIGN_OR_RETURN(out.decoder, general(bytes, path));
      return out;
    }
    case RasterContainer::kJpegXl: {
      TREVANOKE_ASSIGN_OR_RETURN(JxlHeaderFacts facts, read_jpeg_xl_header(file));
      out.coded_orientation = facts.orientation;
      out.turned = facts.turned;
      out.colour = facts.colour;
      auto decoder = open_jxl_decoder(bytes);
      if (!decoder) {
        // A too-large error passes through with its own wording, while the others keep their kind
        // and gain a prefix.
        if (decoder.error().kind == ErrorKind::kTooLarge) return std::unexpected(decoder.error());
        return base::fail(decoder.error().kind,
                          "Could not read the JPEG XL file: " + decoder.error().message);
      }
      out.decoder = std::move(*decoder);
      // There is room for one note, so an animated HDR image is reported as animated.
      if (facts.animated)
        out.unsupported_feature = "animated";
      else if (facts.hdr)
        out.unsupported_feature = "HDR";
      return out;
    }
    case RasterContainer::kAvif: {
      auto meta = read_isobmff_meta(file);
      if (!meta) return corrupt("Could not read the AVIF file");
      TREVANOKE_ASSIGN_OR_RETURN(ContainerDecoder opened,
                                 open_avif_container(bytes, std::move(*meta)));
      out.decoder = std::move(opened.decoder);
      out.unsupported_feature = std::move(opened.note);
      return out;
    }
    case RasterContainer::kHeif: {
      auto meta = read_isobmff_meta(file);
      if (!meta) return corrupt("Could not read the HEIF file");
      TREVANOKE_ASSIGN_OR_RETURN(ContainerDecoder opened,
                                 open_heif_container(bytes, std::move(*meta)));
      out.decoder = std::move(opened.decoder);
      out.unsupported_feature = std::move(opened.note);
      return out;
    }
    case RasterContainer::kGeneral: {
      TREVANOKE_ASSIGN_OR_RETURN(out.decoder, general(bytes, path));
      // Only files that begin with the JPEG start marker are reduced for a preview; the other
      // containers ignore `preview` and `preview_size`.
      if (preview && file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) {
        out.decoder = reduce_jpeg_decoder(bytes, std::move(out.decoder), preview_size);
      }
      return out;
    }
  }
  return out;
}

}  // namespace trevanoke::decode
