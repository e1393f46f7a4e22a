#include "trevanoke/decode/raster/raster_image.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <type_traits>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/base/text.h"
#include "trevanoke/decode/raster/general_decoders.h"
#include "trevanoke/decode/raster/isobmff.h"
#include "trevanoke/decode/raster/jxl_decoder.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/tiff/ifd_reader.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::decode {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kScannerNs = "LSI/";

struct PngHeaderFacts {
  bool animated = false;
  std::optional<std::array<std::uint8_t, 4>> cicp;
};

// The header chunks of a PNG up to its first image data.
Result<PngHeaderFacts> read_png_header_chunks(ByteView file) {
  PngHeaderFacts facts;
  base::ByteCursor c(file, base::ByteOrder::kBig);
  TREVANOKE_TRY(c.skip(8));
  for (int i = 0; i < 65536 && !c.at_end(); ++i) {
    TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t length, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(ByteView type, c.bytes(4));
    if (type.as_chars() == "IDAT" || type.as_chars() == "IEND") break;
    TREVANOKE_ASSIGN_OR_RETURN(ByteView data, c.bytes(length));
    TREVANOKE_TRY(c.skip(4));
    if (type.as_chars() == "acTL") facts.animated = true;
    if (type.as_chars() == "cICP" && data.size() == 4) {
      facts.cicp = std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]};
    }
  }
  return facts;
}

std::optional<IccProfile> parse_icc(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  return IccProfile::parse(ByteView(bytes->data(), bytes->size()));
}

bool is_png_signature(ByteView file) {
  return file.size() >= 8 && std::memcmp(file.data(), kPngSignature, 8) == 0;
}

bool is_tiff_signature(ByteView file) {
  return file.size() >= 4 &&
         (std::memcmp(file.data(), "II*\0", 4) == 0 || std::memcmp(file.data(), "II+\0", 4) == 0 ||
          std::memcmp(file.data(), "MM\0*", 4) == 0 || std::memcmp(file.data(), "MM\0+", 4) == 0);
}

std::optional<double> parse_decimal(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

bool is_linear_hdr_scan(tiff::IfdReader& reader) {
  auto ifd0 = tiff::read_ifd(reader, reader.first_ifd_offset);
  if (!ifd0) return false;
  const auto find = [&](std::uint16_t tag) -> const tiff::IfdEntry* {
    auto it = ifd0->find(tag);
    return it == ifd0->end() ? nullptr : &it->second;
  };
  if (find(34675) != nullptr) return false;
  const tiff::IfdEntry* software = find(305);
  const tiff::IfdEntry* xmp = find(700);
  if (software == nullptr || software->field_type != 2 || software->count > 1024) return false;
  if (xmp == nullptr || (xmp->field_type != 1 && xmp->field_type != 7) || xmp->count > 1'048'576) {
    return false;
  }
  auto software_bytes = tiff::entry_data_bytes(reader, *software);
  auto xmp_bytes = tiff::entry_data_bytes(reader, *xmp);
  if (!software_bytes || !xmp_bytes) return false;
  if (!tiff::utf8_lossy(ByteView(*software_bytes)).starts_with("SilverFast")) return false;
  std::string_view text(reinterpret_cast<const char*>(xmp_bytes->data()), xmp_bytes->size());
  if (!base::is_valid_utf8(text)) return false;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  auto doc = interop::parse_xml(text);
  if (!doc) return false;
  const interop::XmlElement* rdf = nullptr;
  if (doc->root.is(kRdfNs, "RDF")) {
    rdf = &doc->root;
  } else if (doc->root.is("adobe:ns:meta/", "xmpmeta") ||
             doc->root.is("adobe:ns:meta/", "xapmeta")) {
    for (const auto& child : doc->root.elements) {
      if (child.is(kRdfNs, "RDF")) {
        rdf = &child;
        break;
      }
    }
  }
  if (rdf == nullptr) return false;
  struct Value {
    std::string text;
    bool conflicting = false;
  };
  std::map<std::string, Value> values;
  const auto collect = [&](const std::string& name, std::string_view raw) {
    const std::string v(base::trim(raw));
    auto [it, inserted] = values.try_emplace(name, Value{v, false});
    if (!inserted && it->second.text != v) it->second.conflicting = true;
  };
  for (const auto& desc : rdf->elements) {
    if (!desc.is(kRdfNs, "Description")) continue;
    for (const auto& a : desc.attributes) {
      if (a.ns == kScannerNs &&
          (a.local == "HDRScan" || a.local == "Gamma" || a.local == "GammaMakernotes")) {
        collect(a.local, a.value);
      }
    }
    for (const auto& e : desc.elements) {
      if (e.ns == kScannerNs &&
          (e.local == "HDRScan" || e.local == "Gamma" || e.local == "GammaMakernotes")) {
        collect(e.local, e.text());
      }
    }
  }
  for (const auto& [k, v] : values) {
    if (v.conflicting) return false;
  }
  auto hdr = values.find("HDRScan");
  auto gamma = values.find("Gamma");
  if (hdr == values.end() || hdr->second.text != "Yes" || gamma == values.end()) return false;
  auto g = parse_decimal(gamma->second.text);
  if (!g || *g != 1.0) return false;
  if (auto m = values.find("GammaMakernotes"); m != values.end()) {
    auto gm = parse_decimal(m->second.text);
    if (!gm || *gm != 1.0) return false;
  }
  return true;
}

bool is_linear_hdr_scan(ByteView file) {
  if (!is_tiff_signature(file)) return false;
  auto reader = tiff::open_tiff_header(std::make_unique<tiff::BufferSource>(file), 0);
  if (!reader) return false;
  reader->known_length = file.size();
  return is_linear_hdr_scan(*reader);
}

std::optional<std::array<float, 7>> parametric_curve(const ToneCurve& curve) {
  std::array<double, 7> p{};
  const auto& v = curve.params;
  if (curve.parametric_type > 0) {
    switch (v.size()) {
      case 1:
        p = {v[0], 1, 0, 0, 0, 0, 0};
        break;
      case 3:
        if (v[1] == 0) return std::nullopt;
        p = {v[0], v[1], v[2], 0, -v[2] / v[1], 0, 0};
        break;
      case 4:
        if (v[1] == 0) return std::nullopt;
        p = {v[0], v[1], v[2], 0, -v[2] / v[1], v[3], v[3]};
        break;
      case 5:
        p = {v[0], v[1], v[2], v[3], v[4], 0, 0};
        break;
      case 7:
        p = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        break;
      default:
        return std::nullopt;
    }
  } else if (curve.table.size() == 1) {
    p = {curve.table[0] / 256.0, 1, 0, 0, 0, 0, 0};
  } else {
    return std::nullopt;
  }
  std::array<float, 7> out{};
  for (int i = 0; i < 7; ++i) {
    if (!std::isfinite(p[i])) return std::nullopt;
    out[i] = static_cast<float>(p[i]);
  }
  return out;
}

Result<Matrix3> srgb_to_prophoto_matrix() {
  auto m = profile_to_working_matrix(IccProfile::srgb());
  if (!m) return base::fail(ErrorKind::kOther, "sRGB's primaries don't convert to ProPhoto");
  return *m;
}

namespace {

// The first read of a JPEG's header: camera files keep EXIF with its thumbnail, maker notes, XMP
// and ICC in well under 128 KiB. Each further read takes twice as much, up to 32 MiB (a
// header is never near it, and the gain-map search looks no further than 16 MiB); past that the
// file is read whole.
constexpr std::uint64_t kFirstHeaderRead = 128 * 1024;
constexpr std::uint64_t kMaxHeaderRead = std::uint64_t{32} << 20;
// What the container is told from (sniff_container looks at the first 64 bytes).
constexpr std::uint64_t kSniffedBytes = 64;

enum class HeaderWalk : std::uint8_t {
  kComplete,  // the scan header is whole in the bytes
  kMore,      // the bytes end inside a segment or between two
  kWhole,     // anything else: the file's whole stream decides
};

// The walk of a JPEG's segments from its SOI to its first scan header, as the decoder and the
// gain-map search take them.
HeaderWalk walk_jpeg_header(ByteView head) {
  base::JpegSegmentReader segments(head);
  while (true) {
    auto s = segments.next_partial();
    if (!s) {
      const bool ends = s.error() == base::JpegSegmentFault::kEnd ||
                        s.error() == base::JpegSegmentFault::kNoLength;
      return ends ? HeaderWalk::kMore : HeaderWalk::kWhole;
    }
    if (s->cut) return HeaderWalk::kMore;
    if (s->marker == base::kJpegSos) return HeaderWalk::kComplete;
    if (s->marker == base::kJpegSoi || s->marker == base::kJpegEoi) return HeaderWalk::kWhole;
  }
}

// The walk of a PNG's chunks from its signature to its first image data chunk, whose header ends
// what the decoder's opening reads (the eXIf, iCCP, cICP and acTL chunks come before it).
HeaderWalk walk_png_header(ByteView head) {
  std::size_t pos = 8;
  for (int i = 0; i < 65536; ++i) {
    if (head.size() - pos < 8) return HeaderWalk::kMore;
    const std::uint32_t length = base::load_be<std::uint32_t>(head.data() + pos);
    const std::string_view type(reinterpret_cast<const char*>(head.data()) + pos + 4, 4);
    if (type == "IDAT") return HeaderWalk::kComplete;
    if (type == "IEND" || length > 0x7FFF'FFFFu) return HeaderWalk::kWhole;
    if (head.size() - pos - 8 < std::uint64_t{length} + 4) return HeaderWalk::kMore;
    pos += std::size_t{length} + 12;
  }
  return HeaderWalk::kWhole;
}

// What of a top-level box the metadata walk keeps: nothing, or at most this many bytes of its
// payload (the box's size rewritten when it is cut).
using KeptPayload = std::function<std::optional<std::uint64_t>(std::uint32_t type)>;
constexpr std::uint64_t kWholePayload = std::numeric_limits<std::uint64_t>::max();

// The top-level boxes of an ISO base media file (an AVIF or HEIF file, a JPEG XL container), as
// `kept` keeps them, joined in their order: each box header is read where it lies, and a box not
// kept is passed over by its size, unread. Nothing when the kept bytes pass kMaxHeaderRead or
// the walk meets a box that does not fit the file.
Result<std::optional<FileBytes>> read_kept_boxes(const base::RegularFile& file,
                                                 const std::string& path, const KeptPayload& kept) {
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  const std::uint64_t length = file.size();
  std::uint64_t pos = 0;
  for (std::size_t n = 0; n < IsobmffLimits::kMaxBoxes && length - pos >= 8; ++n) {
    std::array<std::uint8_t, 16> header{};
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(16, length - pos));
    TREVANOKE_ASSIGN_OR_RETURN(const std::size_t got,
                               read_file_at(file, path, pos, std::span(header).first(wanted)));
    if (got < 8) return std::nullopt;
    std::uint64_t size = base::load_be<std::uint32_t>(header.data());
    const std::uint32_t type = base::load_be<std::uint32_t>(header.data() + 4);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (got < 16) return std::nullopt;
      size = base::load_be<std::uint64_t>(header.data() + 8);
      header_size = 16;
    } else if (size == 0) {
      size = length - pos;
    }
    if (size < header_size || size > length - pos) return std::nullopt;
    if (const std::optional<std::uint64_t> most = kept(type)) {
      const std::uint64_t payload = std::min(size - header_size, *most);
      const bool cut = payload < size - header_size;
      const std::uint64_t copied = cut ? payload + 8 : size;
      if (copied > kMaxHeaderRead - out->size()) return std::nullopt;
      const std::size_t at = out->size();
      out->resize(at + static_cast<std::size_t>(copied));
      std::span<std::uint8_t> into = std::span(*out).subspan(at);
      if (cut) {
        base::store(into.data(), static_cast<std::uint32_t>(copied), base::ByteOrder::kBig);
        base::store(into.data() + 4, type, base::ByteOrder::kBig);
        TREVANOKE_ASSIGN_OR_RETURN(const std::size_t read,
                                   read_file_at(file, path, pos + header_size, into.subspan(8)));
        if (read < payload) return std::nullopt;
      } else {
        TREVANOKE_ASSIGN_OR_RETURN(const std::size_t read, read_file_at(file, path, pos, into));
        if (read < size) return std::nullopt;
      }
    }
    pos += size;
  }
  return FileBytes(std::move(out));
}

// The boxes of an AVIF or HEIF file other than its media data (mdat, free, skip), whole: the
// ftyp and meta boxes (with the meta's idat) that the opening of its image reads, without its
// coded image, wherever the media data lies.
Result<std::optional<FileBytes>> read_isobmff_metadata_boxes(const base::RegularFile& file,
                                                             const std::string& path) {
  return read_kept_boxes(file, path, [](std::uint32_t type) -> std::optional<std::uint64_t> {
    if (type == fourcc("mdat") || type == fourcc("free") || type == fourcc("skip"))
      return std::nullopt;
    return kWholePayload;
  });
}

// The head of a JPEG XL file that its opening and the gain-map search read: of a bare
// codestream, its first bytes; of a container, every box whole (the gain map's jhgm, Exif, XMP)
// but the codestream's, of which the first box keeps its first bytes and the others are passed
// over. The bytes grow from kFirstHeaderRead until the header and its colour profile are whole
// in them; nothing when they would pass kMaxHeaderRead.
Result<std::optional<FileBytes>> read_jpeg_xl_head(const base::RegularFile& file,
                                                   const std::string& path, bool container) {
  for (std::uint64_t asked = kFirstHeaderRead; asked <= kMaxHeaderRead; asked *= 2) {
    std::optional<FileBytes> head;
    if (!container) {
      TREVANOKE_ASSIGN_OR_RETURN(head, read_file_head(file, path, asked));
      if ((*head)->size() >= file.size()) return head;
    } else {
      bool first = true;
      TREVANOKE_ASSIGN_OR_RETURN(
          head,
          read_kept_boxes(file, path, [&](std::uint32_t type) -> std::optional<std::uint64_t> {
            if (type != fourcc("jxlc") && type != fourcc("jxlp")) return kWholePayload;
            if (!std::exchange(first, false)) return std::nullopt;
            return asked;
          }));
      if (!head) return std::nullopt;
    }
    if (read_jpeg_xl_header(ByteView(**head)) && open_jxl_decoder(*head)) return head;
  }
  return std::nullopt;
}

// The head of a WebP file that its opening reads: its RIFF chunks in their order, the image's
// (VP8, VP8L and ALPH) cut to their first bytes with their sizes rewritten and every other
// (VP8X, ICCP, EXIF, XMP) whole, each chunk header read where it lies and the image data passed
// over. The cut grows from kFirstHeaderRead until the demuxer opens the head; nothing when it
// would pass kMaxHeaderRead, the file is animated or a chunk does not fit the file.
Result<std::optional<FileBytes>> read_webp_head(const base::RegularFile& file,
                                                const std::string& path) {
  std::array<std::uint8_t, 12> riff{};
  TREVANOKE_ASSIGN_OR_RETURN(const std::size_t got, read_file_at(file, path, 0, riff));
  if (got < riff.size()) return std::nullopt;
  const std::uint64_t end = std::min<std::uint64_t>(
      file.size(), std::uint64_t{base::load_le<std::uint32_t>(&riff[4])} + 8);
  for (std::uint64_t asked = kFirstHeaderRead; asked <= kMaxHeaderRead; asked *= 2) {
    auto out = std::make_shared<std::vector<std::uint8_t>>(riff.begin(), riff.end());
    std::uint64_t pos = riff.size();
    for (std::size_t n = 0; n < IsobmffLimits::kMaxBoxes && end - pos >= 8; ++n) {
      std::array<std::uint8_t, 8> header{};
      TREVANOKE_ASSIGN_OR_RETURN(const std::size_t read, read_file_at(file, path, pos, header));
      if (read < header.size()) return std::nullopt;
      const std::string_view type(reinterpret_cast<const char*>(header.data()), 4);
      const std::uint64_t size = base::load_le<std::uint32_t>(&header[4]);
      const std::uint64_t padded = size + (size & 1);
      if (type == "ANMF" || padded > end - pos - 8) return std::nullopt;
      const bool image = type == "VP8 " || type == "VP8L" || type == "ALPH";
      const std::uint64_t kept = image ? std::min(size, asked) : size;
      const std::uint64_t copied = 8 + kept + (kept & 1);
      if (copied > kMaxHeaderRead - out->size()) return std::nullopt;
      const std::size_t at = out->size();
      out->resize(at + static_cast<std::size_t>(copied));
      std::memcpy(out->data() + at, header.data(), 4);
      base::store(out->data() + at + 4, static_cast<std::uint32_t>(kept), base::ByteOrder::kLittle);
      TREVANOKE_ASSIGN_OR_RETURN(
          const std::size_t payload,
          read_file_at(file, path, pos + 8, std::span(*out).subspan(at + 8, kept)));
      if (payload < kept) return std::nullopt;
      pos += 8 + padded;
    }
    base::store(out->data() + 4, static_cast<std::uint32_t>(out->size() - 8),
                base::ByteOrder::kLittle);
    FileBytes head(std::move(out));
    if (open_general_decoder(head)) return head;
  }
  return std::nullopt;
}

// Whether the opening of the file's image needs more than its metadata boxes: their meta box
// does not read, or a HEIF grid's description is stored in the file rather than in the meta
// box's idat (the metadata boxes alone do not hold it where its location points).
bool needs_media_data(ByteView boxes, RasterContainer container) {
  auto meta = read_isobmff_meta(boxes);
  if (!meta) return true;
  if (container != RasterContainer::kHeif) return false;
  for (const ItemInfo& item : meta->items) {
    if (item.type != fourcc("grid")) continue;
    const ItemLocation* loc = heif_item_extents(*meta, item.id);
    if (loc == nullptr || loc->construction_method != 1) return true;
  }
  return false;
}

// Composites the rows [from, to) of an image with an alpha channel over the neutral grey, in
// place, and makes them opaque.
template <class T>
void composite_rows(base::PlaneView<T> rows, std::uint32_t width, std::uint8_t channels,
                    std::uint32_t from, std::uint32_t to) {
  const std::size_t colours = channels - 1u;
  (void)base::parallel_for(to - from, [&](std::size_t i) {
    T* row = rows.row(from + i);
    for (std::size_t x = 0; x < width; ++x) {
      T* px = row + x * channels;
      if constexpr (std::is_same_v<T, float>) {
        const float a = std::isnan(px[colours]) ? 1.0f : std::clamp(px[colours], 0.0f, 1.0f);
        for (std::size_t c = 0; c < colours; ++c)
          px[c] = px[c] * a + kTransparencyBackground * (1.0f - a);
        px[colours] = 1.0f;
      } else {
        constexpr std::uint32_t kMax = std::numeric_limits<T>::max();
        constexpr std::uint32_t kGrey = kMax / 2 + 1;
        const std::uint32_t a = px[colours];
        if (a == kMax) continue;
        for (std::size_t c = 0; c < colours; ++c) {
          const std::uint64_t v = std::uint64_t{px[c]} * a + std::uint64_t{kGrey} * (kMax - a);
          px[c] = static_cast<T>((v + kMax / 2) / kMax);
        }
        px[colours] = static_cast<T>(kMax);
      }
    }
  });
}

void composite_rows(const RowsView& view, std::uint32_t from, std::uint32_t to) {
  if (to <= from) return;
  std::visit(
      [&](auto rows) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(rows.data())>>;
        // The rows are the decoder's own buffer, finished and not read again by it.
        base::PlaneView<T> writable(const_cast<T*>(rows.data()), rows.width(), rows.height(),
                                    rows.pitch());
        composite_rows(writable, view.width, view.type.channels, from, to);
      },
      view.rows);
}

// A decoder of an image with an alpha channel whose rows come out composited over the neutral
// grey: every consumer of the pixels (the photo, its previews and thumbnails, exports) sees the
// picture as it shows over a plain background, not the colours left under transparent pixels.
class AlphaCompositingDecoder final : public ForwardingDecoder {
 public:
  using ForwardingDecoder::ForwardingDecoder;
  Status set_limits(const DecoderLimits& limits) override { return inner_->set_limits(limits); }
  Result<DecodedImage> read_image() override { return read_image_progressively(nullptr); }
  Result<DecodedImage> read_image_progressively(const RowsReady& ready) override {
    std::uint32_t done = 0;
    auto image = inner_->read_image_progressively([&](const RowsView& view, std::uint32_t rows) {
      composite_rows(view, done, rows);
      done = std::max(done, rows);
      if (ready) ready(view, rows);
    });
    if (image && done < image->height())
      composite_rows(rows_view_of(*image), done, image->height());
    return image;
  }
  // The blocks' means composited, as the image's own pixels are.
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    auto image = inner_->read_reduced(factor);
    if (image) composite_rows(rows_view_of(*image), 0, image->height());
    return image;
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    return inner_->reduced_read_bytes(factor);
  }
};

// The first read of a Multi-Picture image's header in the gain-map search: a gain map's header
// (its frame, tables and hdrgm or ISO 21496-1 metadata) takes a few KiB.
constexpr std::uint64_t kFirstStreamRead = 16 * 1024;

// The JPEG streams of a file as the gain-map search asks for them, each read where it lies: its
// first kFirstStreamRead bytes, then twice as many at each step, until list_jpeg_segments wants
// no more of them or they hold all the walk can reach (or the whole stream). The reads of all
// streams add up to at most kMaxHeaderRead: past that, or on a short or failed read, the
// search is told the map is damaged and `fell_short` is set.
class JpegStreamReader {
 public:
  JpegStreamReader(const base::RegularFile& file, const std::string& path)
      : file_(file), path_(path) {}

  GainMapResult<ByteView> operator()(std::uint64_t position, std::uint64_t length) {
    const std::uint64_t reach = std::min<std::uint64_t>(
        length, kJpegSegmentSearchBytes + base::JpegLimits::kMaxPayloadBytes + 4);
    buffer_.clear();
    for (std::uint64_t asked = std::min(reach, kFirstStreamRead);;
         asked = std::min(reach, asked * 2)) {
      const std::uint64_t more = asked - buffer_.size();
      if (more > kMaxHeaderRead - spent_) return fall_short();
      spent_ += more;
      const std::size_t at = buffer_.size();
      buffer_.resize(static_cast<std::size_t>(asked));
      auto got = read_file_at(file_, path_, position + at, std::span(buffer_).subspan(at));
      if (!got || *got < more) return fall_short();
      const ByteView view(buffer_.data(), buffer_.size());
      if (asked == reach || !jpeg_segments_want_more(view)) return view;
    }
  }

  bool fell_short = false;

 private:
  std::unexpected<std::string> fall_short() {
    fell_short = true;
    return std::unexpected(kDamagedGainMap);
  }

  const base::RegularFile& file_;
  const std::string& path_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t spent_ = 0;
};

// What read_raster_header reads of an open file, but of a JPEG whose primary image names a gain
// map only the first part that holds its markers up to its first scan header, `names_gain_map`
// set.
struct RasterHeader {
  FileBytes bytes;
  bool names_gain_map = false;
};

Result<RasterHeader> read_raster_header(const base::RegularFile& file, const std::string& path) {
  const auto whole = [&]() -> Result<RasterHeader> {
    TREVANOKE_ASSIGN_OR_RETURN(FileBytes bytes, read_whole_file(path));
    return RasterHeader{std::move(bytes)};
  };
  TREVANOKE_ASSIGN_OR_RETURN(FileBytes start, read_file_head(file, path, kSniffedBytes));
  const RasterContainer container = sniff_container(ByteView(*start));
  if (container == RasterContainer::kAvif || container == RasterContainer::kHeif) {
    TREVANOKE_ASSIGN_OR_RETURN(std::optional<FileBytes> boxes,
                               read_isobmff_metadata_boxes(file, path));
    if (boxes && !needs_media_data(ByteView(**boxes), container))
      return RasterHeader{std::move(*boxes)};
    return whole();
  }
  if (container == RasterContainer::kWebp) {
    TREVANOKE_ASSIGN_OR_RETURN(std::optional<FileBytes> head, read_webp_head(file, path));
    if (head) return RasterHeader{std::move(*head)};
    return whole();
  }
  if (container == RasterContainer::kJpegXl) {
    const bool boxed = !start->empty() && (*start)[0] != 0xFF;
    TREVANOKE_ASSIGN_OR_RETURN(std::optional<FileBytes> head, read_jpeg_xl_head(file, path, boxed));
    if (head) return RasterHeader{std::move(*head)};
    return whole();
  }
  for (std::uint64_t asked = kFirstHeaderRead;; asked *= 2) {
    TREVANOKE_ASSIGN_OR_RETURN(FileBytes head, read_file_head(file, path, asked));
    const ByteView bytes(*head);
    if (bytes.size() < asked) return RasterHeader{std::move(head)};  // the whole file
    const bool jpeg = bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
    const bool png = std::memcmp(bytes.data(), kPngSignature, 8) == 0;
    const HeaderWalk walk = jpeg  ? walk_jpeg_header(bytes)
                            : png ? walk_png_header(bytes)
                                  : HeaderWalk::kWhole;
    if (walk == HeaderWalk::kMore && asked < kMaxHeaderRead) continue;
    if (walk != HeaderWalk::kComplete) return whole();
    return RasterHeader{std::move(head), jpeg && jpeg_names_gain_map(bytes)};
  }
}

}  // namespace

Result<FileBytes> read_raster_header(const std::string& path) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file)
    return base::fail(ErrorKind::kIo, "Could not open " + path + ": " + file.error().message);
  TREVANOKE_ASSIGN_OR_RETURN(RasterHeader header, read_raster_header(*file, path));
  // The map lies past the scan, where the Multi-Picture index points.
  if (header.names_gain_map) return read_whole_file(path);
  return std::move(header.bytes);
}

std::unique_ptr<PixelDecoder> with_alpha_composited(std::unique_ptr<PixelDecoder> decoder) {
  if (!decoder) return decoder;
  const std::uint8_t channels = decoder->colour_type().channels;
  if (channels != 2 && channels != 4) return decoder;
  return std::make_unique<AlphaCompositingDecoder>(std::move(decoder));
}

namespace {

// The most of a TIFF's ICC profile tag that is read.
constexpr std::uint64_t kMaxTiffProfileTag = std::uint64_t{10} << 20;

// The directory reader of a TIFF over a duplicate of the open file's descriptor, if its header
// reads.
std::optional<tiff::IfdReader> tiff_directory_reader(const base::RegularFile& file) {
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  auto reader = tiff::open_tiff_header(std::make_unique<tiff::FileSource>(fd), 0);
  if (!reader) return std::nullopt;
  reader->known_length = file.size();
  return std::move(*reader);
}

// The value of IFD0's ICC profile tag (its first kMaxTiffProfileTag bytes), read where it lies
// in the file, as the tag is read from a file in memory.
std::optional<std::vector<std::uint8_t>> tiff_profile_tag_of(tiff::IfdReader& reader,
                                                             const base::RegularFile& file,
                                                             const std::string& path) {
  auto ifd0 = tiff::read_ifd(reader, reader.first_ifd_offset);
  if (!ifd0) return std::nullopt;
  const auto it = ifd0->find(34675);
  if (it == ifd0->end()) return std::nullopt;
  const tiff::IfdEntry& entry = it->second;
  if (tiff::field_type_size(entry.field_type) == 0) return std::nullopt;
  const std::uint64_t kept = std::min(entry.byte_size(), kMaxTiffProfileTag);
  if (entry.byte_size() <= 4) {
    return std::vector<std::uint8_t>(entry.value.begin(), entry.value.begin() + kept);
  }
  const std::uint64_t offset = entry.offset(reader.order());
  if (offset > file.size() || kept > file.size() - offset) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kept));
  auto got = read_file_at(file, path, offset, bytes);
  if (!got || *got < bytes.size()) return std::nullopt;
  return bytes;
}

// The gain map of an image of the given size, as read_gain_map gives it.
using GainMapSearch = std::function<GainMapResult<std::optional<GainMapLocation>>(
    std::uint32_t width, std::uint32_t height)>;

// The facts of an opened raster, from its decoder and its bytes (the whole file, or a first part
// that holds its header); `linear_hdr_scan` is asked of a 16-bit RGB image without a profile
// whether its file is a film scanner's linear HDR scan, `gain_map_search`, when given, for the
// gain map in place of read_gain_map over the bytes, and `tiff_profile_tag`, when given, for a
// TIFF's ICC profile tag that libtiff did not give, in place of the tag read from the bytes.
using TiffProfileTag = std::function<std::optional<std::vector<std::uint8_t>>()>;
Result<RasterImage> raster_of(OpenedRaster opened, bool preview,
                              const std::function<bool()>& linear_hdr_scan,
                              const GainMapSearch& gain_map_search = {},
                              const TiffProfileTag& tiff_profile_tag = {}) {
  const ByteView file(*opened.bytes);
  RasterImage out;
  out.container = opened.container;
  out.coded_orientation = opened.coded_orientation;
  out.bytes = opened.bytes;
  PixelDecoder& decoder = *opened.decoder;
  const auto [width, height] = decoder.dimensions();
  if (std::uint64_t{width} * height > RasterLimits::kMaxPixels) {
    return image_too_large(width, height);
  }
  TREVANOKE_ASSIGN_OR_RETURN(out.orientation, decoder.orientation());
  const bool general = opened.container == RasterContainer::kGeneral ||
                       opened.container == RasterContainer::kWebp ||
                       opened.container == RasterContainer::kAnimatedWebp;

  bool animated_png = false, narrow_range = false, profile_from_cicp = false;
  if (general && file.size() >= 8 && std::memcmp(file.data(), kPngSignature, 8) == 0) {
    auto png = read_png_header_chunks(file);
    if (!png)
      return base::fail(ErrorKind::kCorrupt, "Could not read the PNG file: " + png.error().message);
    animated_png = png->animated;
    if (png->cicp) {
      const auto& c = *png->cicp;
      std::uint16_t primaries = (c[0] <= 12 || c[0] == 22) ? c[0] : 0;
      if (primaries == 3) primaries = 0;
      std::uint16_t transfer = c[1] < 19 ? c[1] : 0;
      if (transfer == 3) transfer = 0;
      std::optional<IccProfile> profile;
      if (c[2] < 15) profile = cicp_colour_profile(primaries, transfer);
      if (c[3] == 0) {
        narrow_range = true;
      } else if (profile) {
        out.icc_profile = std::move(profile);
        profile_from_cicp = true;
      }
    }
  }
  bool found_icc_data = false;
  if (!profile_from_cicp) {
    auto icc = decoder.icc_profile();
    found_icc_data = icc.has_value() && !icc->empty();
    out.icc_profile = parse_icc(icc);
    if (!found_icc_data && general && tiff_profile_tag) {
      auto tag = tiff_profile_tag();
      found_icc_data = tag.has_value();
      out.icc_profile = parse_icc(tag);
    } else if (!found_icc_data && general && is_tiff_signature(file)) {
      if (auto reader = tiff::open_tiff_block(file, 0)) {
        auto tag = tiff::tiff_tag_bytes_owned(*reader, reader->ifd0(), 34675, kMaxTiffProfileTag);
        found_icc_data = tag.has_value();
        out.icc_profile = parse_icc(tag);
      }
    }
  }
  const ColourType type = decoder.colour_type();
  const bool float_samples = general && type.sample == SampleType::kF32 && is_rgb(type);
  if (general && !out.icc_profile && !found_icc_data && is_rgb(type) &&
      type.sample == SampleType::kU16) {
    out.linear_hdr_scan = linear_hdr_scan();
  }

  // The colour description.
  std::optional<float> classified_peak;
  if (opened.colour.present()) {
    out.colour = opened.colour;
    out.scene_referred = true;
    out.peak = stated_colour_peak(opened.colour);
  } else {
    const std::optional<Cicp> cicp = out.icc_profile ? out.icc_profile->cicp() : std::nullopt;
    if (cicp && (cicp->transfer == 8 || cicp->transfer == 16 || cicp->transfer == 18)) {
      const std::uint8_t tclass = cicp->transfer == 16 ? 0 : cicp->transfer == 18 ? 1 : 2;
      classified_peak = transfer_class_peak(tclass);
      out.scene_referred = true;
      if (cicp->full_range) {
        if (cicp->primaries == 1)
          out.colour = RasterColour::named(2, tclass);
        else if (cicp->primaries == 9)
          out.colour = RasterColour::named(0, tclass);
        else if (cicp->primaries == 12)
          out.colour = RasterColour::named(1, tclass);
        else if (auto m = cicp_primaries_matrix(
                     static_cast<std::uint8_t>(std::min<std::uint16_t>(cicp->primaries, 255)))) {
          out.colour.tag = 2;
          out.colour.payload = {tclass, 0, 0};
          out.colour.matrix = m->matrix;
          out.colour.luminance = m->luminance;
        }
      }
    } else if (float_samples) {
      out.scene_referred = true;
      if (!out.icc_profile) {
        out.colour = RasterColour::named(2, 2);
      } else if (!cicp && has_linear_curves(*out.icc_profile)) {
        if (auto m = profile_to_working_matrix(*out.icc_profile))
          out.colour = RasterColour::linear_matrix(*m);
      } else if (is_matrix_shaper(*out.icc_profile)) {
        std::optional<std::array<std::array<float, 7>, 3>> curves;
        if (cicp) {
          std::optional<std::array<float, 7>> one;
          if (cicp->transfer == 4)
            one = std::array<float, 7>{2.2f, 1, 0, 0, 0, 0, 0};
          else if (cicp->transfer == 5)
            one = std::array<float, 7>{2.8f, 1, 0, 0, 0, 0, 0};
          else if (cicp->transfer == 13)
            one =
                std::array<float, 7>{2.4f, 0.94786733f, 0.052132703f, 0.07739938f, 0.04045f, 0, 0};
          if (one) curves = std::array<std::array<float, 7>, 3>{*one, *one, *one};
        } else if (auto tone = out.icc_profile->rgb_curves()) {
          std::array<std::array<float, 7>, 3> each{};
          bool ok = true;
          for (int i = 0; i < 3 && ok; ++i) {
            auto p = parametric_curve((*tone)[i]);
            if (p)
              each[i] = *p;
            else
              ok = false;
          }
          if (ok) curves = each;
        }
        auto m = profile_to_working_matrix(*out.icc_profile);
        if (curves && m) {
          out.colour.tag = 3;
          out.colour.curves = *curves;
          out.colour.matrix = *m;
        }
      }
    }
    if (classified_peak)
      out.peak = *classified_peak;
    else if (out.colour.tag == 0 || out.colour.tag == 2)
      out.peak = stated_colour_peak(out.colour);
    else
      out.peak = 1.0f;
  }

  // The gain map.
  std::optional<std::string> gain_map_reason;
  if (!preview && !out.scene_referred &&
      (opened.container == RasterContainer::kJpegXl ||
       opened.container == RasterContainer::kGeneral)) {
    auto found =
        gain_map_search ? gain_map_search(width, height) : read_gain_map(file, width, height);
    if (!found) {
      gain_map_reason = found.error();
    } else if (*found) {
      if (opened.turned)
        gain_map_reason = "turned JPEG XL gain-map";
      else if (!is_rgb(type))
        gain_map_reason = kGreyGainMap;
      else if (out.icc_profile && !is_matrix_shaper(*out.icc_profile))
        gain_map_reason = kTableProfileGainMap;
      else
        out.gain_map = **found;
    }
  }

  // The note on a feature shown only in part.
  std::optional<std::string> note = opened.unsupported_feature;
  if (note && *note == "HDR" && out.colour.present()) note.reset();
  if (!opened.unsupported_feature) {
    if (animated_png)
      note = "animated";
    else if (narrow_range)
      note = "narrow-range";
    else if (out.scene_referred && !out.colour.present())
      note = "HDR";
    else
      note = gain_map_reason;
  }
  out.unsupported_feature = std::move(note);
  out.decoder = with_alpha_composited(std::move(opened.decoder));
  return out;
}

}  // namespace

std::string unsupported_feature_error(const std::string& note) {
  const std::string start = "Cannot develop the image: ";
  if (note == "HDR") {
    return start + "it is HDR (\"HDR\") in a colour encoding whose light this application " +
           "cannot work out";
  }
  if (note == "narrow-range") {
    return start + "its HDR samples are narrow-range (\"narrow-range\"), which this " +
           "application does not convert";
  }
  if (note == "animated") return start + "it is animated (\"animated\")";
  if (note == "tiled AVIF") return start + "it is a tiled AVIF (\"tiled AVIF\")";
  if (note.ends_with("gain-map")) {
    return start + "its gain map cannot be applied (\"" + note + "\")";
  }
  return start + "its \"" + note + "\" is shown only in part";
}

namespace {

// The raster of a TIFF read where it lies in the open file, its first `head` bytes beside it:
// its decoder reads the file (`with_pixels`) or is for its facts alone; its directories and the
// tags asked of them are read where they lie.
Result<RasterImage> tiff_raster_of_file(std::shared_ptr<const base::RegularFile> file,
                                        FileBytes head, const std::string& path, bool with_pixels) {
  auto decoder = with_pixels ? open_tiff_file(file) : open_tiff_head(*file);
  if (!decoder) return std::unexpected(read_failure(path, decoder.error()));
  OpenedRaster opened;
  opened.decoder = std::move(*decoder);
  opened.bytes = std::move(head);
  std::optional<tiff::IfdReader> reader = tiff_directory_reader(*file);
  auto raster = raster_of(
      std::move(opened), false, [&] { return reader && is_linear_hdr_scan(*reader); }, {},
      [&]() -> std::optional<std::vector<std::uint8_t>> {
        if (!reader) return std::nullopt;
        return tiff_profile_tag_of(*reader, *file, path);
      });
  if (raster && with_pixels) raster->file = std::move(file);
  return raster;
}

}  // namespace

Result<RasterImage> decode_raster(const std::string& path, bool preview,
                                  std::uint32_t preview_size) {
  auto opened = base::open_regular_file(path, base::kAnyFileSize);
  if (!opened)
    return base::fail(ErrorKind::kIo, "Could not open " + path + ": " + opened.error().message);
  TREVANOKE_ASSIGN_OR_RETURN(FileBytes head, read_file_head(*opened, path, kFirstHeaderRead));
  if (is_tiff_signature(ByteView(*head))) {
    return tiff_raster_of_file(std::make_shared<const base::RegularFile>(std::move(*opened)),
                               std::move(head), path, true);
  }
  if (is_png_signature(ByteView(*head))) {
    // A PNG's chunks up to its image data, and its image read from the file as it is decoded.
    TREVANOKE_ASSIGN_OR_RETURN(RasterHeader header, read_raster_header(*opened, path));
    auto file = std::make_shared<const base::RegularFile>(std::move(*opened));
    auto decoder = open_png_file(file, header.bytes);
    if (!decoder) return std::unexpected(read_failure(path, decoder.error()));
    OpenedRaster png;
    png.decoder = std::move(*decoder);
    png.bytes = std::move(header.bytes);
    auto raster = raster_of(std::move(png), preview, [] { return false; });
    if (raster) raster->file = std::move(file);
    return raster;
  }
  head.reset();
  TREVANOKE_ASSIGN_OR_RETURN(FileBytes bytes,
                             read_file_head(*opened, path, RasterLimits::kMaxFileBytes));
  return decode_raster_bytes(std::move(bytes), path, preview, preview_size);
}

Result<RasterImage> decode_raster_bytes(FileBytes bytes, const std::string& path, bool preview,
                                        std::uint32_t preview_size) {
  TREVANOKE_ASSIGN_OR_RETURN(OpenedRaster opened,
                             open_raster_bytes(std::move(bytes), path, preview, preview_size));
  const FileBytes file = opened.bytes;
  return raster_of(std::move(opened), preview, [&] { return is_linear_hdr_scan(ByteView(*file)); });
}

Result<RasterImage> describe_raster(const std::string& path) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file)
    return base::fail(ErrorKind::kIo, "Could not open " + path + ": " + file.error().message);
  TREVANOKE_ASSIGN_OR_RETURN(FileBytes head, read_file_head(*file, path, kFirstHeaderRead));
  if (!is_tiff_signature(ByteView(*head))) {
    TREVANOKE_ASSIGN_OR_RETURN(RasterHeader header, read_raster_header(*file, path));
    if (!header.names_gain_map) return decode_raster_bytes(std::move(header.bytes), path, false, 0);
    // The primary image from its header; the gain map's image from the markers before its scan,
    // each read where the Multi-Picture index points.
    TREVANOKE_ASSIGN_OR_RETURN(OpenedRaster opened,
                               open_raster_bytes(header.bytes, path, false, 0));
    const ByteView primary(*header.bytes);
    JpegStreamReader streams(*file, path);
    auto described = raster_of(
        std::move(opened), false, [&] { return is_linear_hdr_scan(primary); },
        [&](std::uint32_t width, std::uint32_t height) {
          return read_jpeg_gain_map(primary, file->size(), std::ref(streams), width, height);
        });
    if (!streams.fell_short) return described;
    // Image headers past what the search reads in parts: the whole file decides, as ever.
    TREVANOKE_ASSIGN_OR_RETURN(FileBytes whole, read_whole_file(path));
    return decode_raster_bytes(std::move(whole), path, false, 0);
  }
  // A TIFF's directories and the tags asked of them are read where they lie in the file, before
  // or after its image data, and none of the image data.
  return tiff_raster_of_file(std::make_shared<const base::RegularFile>(std::move(*file)),
                             std::move(head), path, false);
}

Result<RasterHead> open_raster_head(const std::string& path) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file)
    return base::fail(ErrorKind::kIo, "Could not open " + path + ": " + file.error().message);
  TREVANOKE_ASSIGN_OR_RETURN(FileBytes head, read_file_head(*file, path, kRasterHeadBytes));
  const ByteView bytes(*head);
  RasterHead out;
  out.container = sniff_container(bytes);
  out.file_bytes = file->size();
  out.read_in_place = is_tiff_signature(bytes) || is_png_signature(bytes);
  out.gain_map = bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF &&
                 jpeg_names_gain_map(bytes);
  const bool whole = bytes.size() >= out.file_bytes;
  Result<std::unique_ptr<PixelDecoder>> decoder = [&]() -> Result<std::unique_ptr<PixelDecoder>> {
    if (is_tiff_signature(bytes)) return open_tiff_head(*file);
    if (!whole && (out.container == RasterContainer::kWebp ||
                   out.container == RasterContainer::kAnimatedWebp)) {
      return open_webp_head(head);
    }
    TREVANOKE_ASSIGN_OR_RETURN(OpenedRaster opened, open_raster_bytes(head, path, false, 0));
    return std::move(opened.decoder);
  }();
  const bool final_refusal = decoder || decoder.error().kind == ErrorKind::kTooLarge ||
                             decoder.error().kind == ErrorKind::kUnsupported ||
                             decoder.error().kind == ErrorKind::kIo;
  if (!final_refusal && !whole && out.file_bytes <= kMaxWholeHeadBytes) {
    // The head did not hold what the opening reads: the file is small enough to read whole.
    TREVANOKE_ASSIGN_OR_RETURN(FileBytes all, read_whole_file(path));
    TREVANOKE_ASSIGN_OR_RETURN(OpenedRaster opened, open_raster_bytes(all, path, false, 0));
    decoder = std::move(opened.decoder);
  }
  if (!decoder) return std::unexpected(decoder.error());
  out.decoder = with_alpha_composited(std::move(*decoder));
  return out;
}

Result<RasterReadCost> raster_read_cost(const std::string& path, std::uint32_t long_side) {
  TREVANOKE_ASSIGN_OR_RETURN(RasterHead head, open_raster_head(path));
  RasterReadCost cost;
  std::tie(cost.width, cost.height) = head.decoder->dimensions();
  cost.factor = reduction_for_long_side(cost.width, cost.height, long_side);
  cost.bytes = (head.read_in_place ? kFirstHeaderRead : head.file_bytes) +
               head.decoder->reduced_read_bytes(cost.factor);
  if (head.gain_map) {
    const auto [w, h] = reduced_size(cost.width, cost.height, cost.factor);
    constexpr std::uint64_t kFloatRgb = 12;
    cost.gain_map = true;
    cost.bytes += 2 * std::uint64_t{w} * h * kFloatRgb;
  }
  return cost;
}

}  // namespace trevanoke::decode
