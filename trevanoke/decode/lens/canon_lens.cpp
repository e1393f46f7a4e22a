/*
 * Turns the lens record of a CR3 into vignetting, chromatic-aberration and distortion tables.
 * read_canon_lens_data drives it: it loads the moov payload, takes the model, sample size and
 * chunk offset from it, looks up the sensor width, then reads one sample and hands it to the
 * record parser. The parser cuts the record into seven equal blocks, and canon_knots checks the
 * blocks of a part before its table is built. A part that cannot be used is left out while the
 * others stay.
 */
#include "trevanoke/decode/lens/canon_lens.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace trevanoke::decode::lens {
namespace {

// Limits both the moov payload and the CTMD sample, whose sizes come from the file, before a
// buffer of that size is allocated.
constexpr uint64_t kMaxCanonRead = 4u << 20;
constexpr uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                    0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// One box header: type, header length and total size, or nothing when it breaks the rules.
struct BoxHeader {
  // Four raw bytes without a closing NUL: compare them with memcmp or as a view of length 4.
  char type[4];
  uint64_t header = 8;
  // Counts the header too, so the payload is size - header bytes long.
  uint64_t size = 0;
};
// `head` holds up to 16 bytes from the start of the box, `available` is what is left of the
// enclosing range. A 32-bit size of 1 means that a 64-bit size follows the type, and 0 means that
// the box runs to the end of the range. With 100 bytes available, 0 gives 100, while a 64-bit size
// of 12 is refused as smaller than its 16-byte header.
std::optional<BoxHeader> box_header(base::ByteView head, uint64_t available) {
  if (head.size() < 8 || available < 8) return std::nullopt;
  BoxHeader b;
  uint64_t size = base::load_be<uint32_t>(head.data());
  std::memcpy(b.type, head.data() + 4, 4);
  if (size == 1) {
    if (head.size() < 16 || available < 16) return std::nullopt;
    size = base::load_be<uint64_t>(head.data() + 8);
    b.header = 16;
  } else if (size == 0) {
    size = available;
  }
  // Keeps size - header from wrapping below zero. It also makes the callers' `at += size` move
  // forward by at least 8 and stay inside the range.
  if (size < b.header || size > available) return std::nullopt;
  b.size = size;
  return b;
}

// Visits the boxes in order until visit returns false, the range ends or a header is refused. The
// type view points into a local BoxHeader, so a visitor must not keep it; the payload view points
// into `range` and may be kept as long as that memory lives.
template <class F>
void walk_boxes(base::ByteView range, F&& visit) {
  uint64_t at = 0;
  while (at < range.size()) {
    const uint64_t left = range.size() - at;
    auto b = box_header(
        base::ByteView(range.data() + at, std::size_t(std::min<uint64_t>(left, 16))), left);
    if (!b) return;
    const base::ByteView payload(range.data() + at + b->header, std::size_t(b->size - b->header));
    if (!visit(std::string_view(b->type, 4), payload)) return;
    at += b->size;
  }
}

// Reads 8 bytes for a width of 8 and 4 bytes for another width.
std::optional<uint64_t> be_at(base::ByteView v, std::size_t offset, std::size_t width) {
  if (v.size() < offset + width) return std::nullopt;
  return width == 8 ? base::load_be<uint64_t>(v.data() + offset)
                    : uint64_t(base::load_be<uint32_t>(v.data() + offset));
}

// The sample size and chunk offset of a CTMD track, or nothing.
std::optional<std::pair<uint64_t, uint64_t>> ctmd_track(base::ByteView trak) {
  auto mdia = find_box(trak, "mdia");
  auto minf = mdia ? find_box(*mdia, "minf") : std::nullopt;
  auto stbl = minf ? find_box(*minf, "stbl") : std::nullopt;
  if (!stbl) return std::nullopt;
  auto stsd = find_box(*stbl, "stsd");
  // The stsd payload opens with 4 bytes of version and flags and a 4-byte entry count. The first
  // entry's size is then at 8 and its format code at 12, and only that entry is tested.
  if (!stsd || stsd->size() < 16 || std::memcmp(stsd->data() + 12, "CTMD", 4) != 0) {
    return std::nullopt;
  }
  auto stsz = find_box(*stbl, "stsz");
  if (!stsz) return std::nullopt;
  // A nonzero number at 4 is the size of every sample. When it is 0 the sizes stand in a table
  // from 12 on, whose first entry is taken.
  auto size = be_at(*stsz, 4, 4);
  if (size && *size == 0) size = be_at(*stsz, 12, 4);
  std::optional<uint64_t> offset;
  // The first offset comes after version, flags and count, at 8. A co64 box decides alone: when it
  // is too short, stco is not tried.
  if (auto co64 = find_box(*stbl, "co64")) {
    if (co64->size() >= 16) offset = be_at(*co64, 8, 8);
  } else if (auto stco = find_box(*stbl, "stco")) {
    if (stco->size() >= 12) offset = be_at(*stco, 8, 4);
  }
  if (!size || !offset) return std::nullopt;
  return std::pair{*size, *offset};
}

std::optional<std::string> cmt1_model(base::ByteView cmt1) {
  tiff::IfdReader reader;
  reader.source = std::make_unique<tiff::BufferSource>(cmt1);
  reader.known_length = cmt1.size();
  auto opened = tiff::open_tiff_header(std::move(reader.source), 0);
  if (!opened) return std::nullopt;
  opened->known_length = cmt1.size();
  auto ifd0 = read_ifd0(*opened);
  if (!ifd0 || !ifd0->contains(tiff::kTagModel)) return std::nullopt;
  auto bytes = tag_bytes(*opened, *ifd0, tiff::kTagModel);
  if (!bytes) return std::nullopt;
  // Trailing NULs are dropped because canon_sensor_width compares the whole text, and one NUL left
  // over would make it match no model.
  std::string text = tiff::utf8_lossy(base::ByteView(bytes->data(), bytes->size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The knots of one part: the count (2..k), the first c radii starting at 0 and increasing
// strictly, and the first c values of each value block.
struct CanonKnots {
  std::vector<double> radii;
  std::vector<std::vector<double>> values;
};
// `v` is three counts and then blocks of k values, so with k = 16 block 4 starts at index 3 + 4 *
// 16 = 67. A block has k slots, but only the first c are knots and the rest are ignored. The
// caller must have checked that `v` is long enough for the blocks it names.
std::optional<CanonKnots> canon_knots(const std::vector<uint16_t>& v, std::size_t k,
                                      std::size_t count_index, std::size_t first_value_block,
                                      std::size_t value_blocks, std::size_t radius_block) {
  const std::size_t c = v[count_index];
  if (c < 2 || c > k) return std::nullopt;
  const auto block = [&](std::size_t b) { return v.begin() + std::ptrdiff_t(3 + b * k); };
  CanonKnots out;
  for (std::size_t i = 0; i < c; ++i) out.radii.push_back(block(radius_block)[std::ptrdiff_t(i)]);
  // Starting at 0 and rising strictly makes the last radius positive, and canon_distortion divides
  // by it.
  if (out.radii[0] != 0) return std::nullopt;
  for (std::size_t i = 1; i < c; ++i) {
    if (!(out.radii[i] > out.radii[i - 1])) return std::nullopt;
  }
  for (std::size_t b = 0; b < value_blocks; ++b) {
    auto it = block(first_value_block + b);
    out.values.emplace_back(it, it + std::ptrdiff_t(c));
  }
  return out;
}

// Fits a cubic in the squared radius to the knots by least squares, then samples it at 64 evenly
// spaced radii. A record radius times `p` is in the unit of `h`, the photo's half diagonal.
std::optional<RadialTable> canon_distortion(const CanonKnots& knots, double p, double h,
                                            const LensPhoto& photo, LensNotes& notes) {
  const std::size_t c = knots.radii.size();
  // The centre knot takes no part in the fit, so five knots leave four points for the four
  // unknowns.
  if (c < 5) {
    notes.emplace_back("Canon built-in: too few distortion knots to fit");
    return std::nullopt;
  }
  std::vector<double> y, u;
  double mean = 0;
  for (std::size_t i = 1; i < c; ++i) {
    // Raw 16384 stands for 1.0, and raw values from 16835 up are clamped to 1.0275.
    y.push_back(std::min(knots.values[0][i] * 0x1p-14, 1.0275));
    mean += y.back();
  }
  mean /= double(y.size());
  const double g = std::pow(mean, 0.75);
  const double r_last = knots.radii[c - 1];
  for (std::size_t i = 1; i < c; ++i) {
    const double q = knots.radii[i] / r_last * g;
    u.push_back(q * q);
  }
  // The normal equations of the fit, with each point weighted by its u. The weight is why the
  // powers begin at 1 and go up to 3 + 3 + 1 = 7; column 4 is the right-hand side.
  Matrix4x5 m{};
  for (std::size_t i = 0; i < u.size(); ++i) {
    std::array<double, 8> pw{};
    pw[0] = 1;
    for (std::size_t e = 1; e < 8; ++e) pw[e] = pw[e - 1] * u[i];
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t q = 0; q < 4; ++q) m[j][q] += pw[j + q + 1];
      m[j][4] += pw[j + 1] * y[i];
    }
  }
  const auto coef = solve_linear4(m);
  if (!coef || !((*coef)[0] > 0)) {
    notes.emplace_back("Canon built-in: the distortion knots cannot be fitted");
    return std::nullopt;
  }
  // Dividing by the constant coefficient makes poly(0) equal 1, which is why that coefficient had
  // to be positive. The higher terms keep 0.8 of their fitted strength.
  const double a1 = 0.8 * (*coef)[1] / (*coef)[0], a2 = 0.8 * (*coef)[2] / (*coef)[0],
               a3 = 0.8 * (*coef)[3] / (*coef)[0];
  const auto poly = [&](double x) { return 1 + a1 * x + a2 * x * x + a3 * x * x * x; };
  const CropBox visible = visible_area(photo);
  // The squared half diagonal of the visible area, relative to the last knot's radius. Scaling by
  // 1 / poly(uc) gives the factor 1 at that radius.
  const double uc = std::pow(half_diagonal(visible.width, visible.height) / (p * r_last), 2);
  const double norm = 1 / poly(uc);
  std::vector<float> radii, values;
  float previous = -1;
  for (int j = 0; j <= 63; ++j) {
    const float rho = float(j) / 63.0f;
    const double q = double(rho) * h / (p * r_last);
    const float factor = float(poly(q * q) * norm);
    // The mapped radius must rise strictly, or two radii would land on the same place. `previous`
    // starts at -1 so that the 0 of the first step passes, and the negated comparison also refuses
    // a NaN.
    if (!(rho * factor > previous)) {
      notes.emplace_back("Canon built-in: the fitted distortion folds back");
      return std::nullopt;
    }
    previous = rho * factor;
    radii.push_back(rho);
    values.push_back(factor);
  }
  auto table = model::radial_table_new(std::move(radii), std::move(values));
  if (!table) notes.emplace_back("Canon built-in: the distortion is out of range");
  return table;
}

}  // namespace

std::optional<base::ByteView> find_box(base::ByteView range, std::string_view type) {
  std::optional<base::ByteView> found;
  walk_boxes(range, [&](std::string_view t, base::ByteView payload) {
    if (t != type) return true;
    found = payload;
    return false;
  });
  return found;
}

CanonMovie read_canon_movie(base::ByteView moov) {
  CanonMovie out;
  walk_boxes(moov, [&](std::string_view type, base::ByteView payload) {
    // ctmd_track gives both numbers or neither, so testing sample_size is enough. A track of
    // another kind sets nothing, and the next trak is tried.
    if (type == "trak" && !out.sample_size) {
      if (auto track = ctmd_track(payload)) {
        out.sample_size = track->first;
        out.chunk_offset = track->second;
      }
    } else if (type == "uuid" && !out.model && payload.size() >= 16 &&
               std::memcmp(payload.data(), kCanonUuid, 16) == 0) {
      // The child boxes begin right after the 16 UUID bytes.
      if (auto cmt1 = find_box(base::ByteView(payload.data() + 16, payload.size() - 16), "CMT1")) {
        out.model = cmt1_model(*cmt1);
      }
    }
    return true;
  });
  return out;
}

// Reads only the headers of the boxes ahead of moov, so large media data is stepped over without
// being loaded.
std::optional<std::vector<uint8_t>> read_canon_moov(tiff::ByteSource& source, uint64_t length) {
  uint64_t at = 0;
  for (int i = 0; i < 16 && at < length; ++i) {
    uint8_t head[16] = {};
    const uint64_t avail = length - at;
    const std::size_t want = std::size_t(std::min<uint64_t>(avail, 16));
    if (!source.read_at(at, std::span<uint8_t>(head, want))) return std::nullopt;
    auto b = box_header(base::ByteView(head, want), avail);
    if (!b) return std::nullopt;
    if (std::memcmp(b->type, "moov", 4) == 0) {
      const uint64_t n = b->size - b->header;
      if (n > kMaxCanonRead) return std::nullopt;
      std::vector<uint8_t> payload(static_cast<std::size_t>(n));
      if (!source.read_at(at + b->header, payload)) return std::nullopt;
      return payload;
    }
    at += b->size;
  }
  return std::nullopt;
}

std::optional<uint32_t> canon_sensor_width(std::string_view model) {
  if (model == "Canon EOS R5m2") return 8192;
  if (model == "Canon EOS R6 Mark III") return 6960;
  return std::nullopt;
}

// Interpolates the raw values and takes the reciprocal afterwards: between raw 8192 and 4096 the
// three steps give 1.0, 1.2 and 1.5, and the closing knot gives 2.0.
std::optional<RadialTable> densify_lens_knots(const std::vector<double>& r,
                                              const std::vector<double>& v, double p, double h) {
  if (r.size() < 2 || r.size() != v.size()) return std::nullopt;
  const std::size_t e = r.size() - 1;
  // Keeps e * s + 1 points within 64: 16 knots give s = 3 and 46 points, 23 knots give s = 2 and
  // 45. Beyond 64 knots s is 0 and only the last knot is pushed.
  const std::size_t s = e <= 63 ? std::min<std::size_t>(3, 63 / e) : 0;
  std::vector<float> radii, values;
  const auto push = [&](double radius, double value) {
    radii.push_back(float(radius * p / h));
    values.push_back(float(8192.0 / value));
  };
  for (std::size_t i = 0; i < e && s > 0; ++i) {
    for (std::size_t l = 0; l < s; ++l) {
      const double f = double(l) / double(s);
      push(r[i] + f * (r[i + 1] - r[i]), v[i] + f * (v[i + 1] - v[i]));
    }
  }
  push(r[e], v[e]);
  return model::radial_table_new(std::move(radii), std::move(values));
}

std::optional<LensCorrection> read_canon_lens_sample(base::ByteView sample, uint32_t sensor_width,
                                                     const LensPhoto& photo, LensNotes& notes) {
  std::optional<base::ByteView> record;
  for (std::size_t at = 0; at + 12 <= sample.size();) {
    const uint32_t size = base::load_le<uint32_t>(sample.data() + at);
    // The size counts the 12-byte record header, so a smaller one is invalid and a zero would stop
    // the loop from advancing. A bad size ends the search, as the next record can no longer be
    // located.
    if (size <= 11 || size > sample.size() - at) return std::nullopt;
    if (base::load_le<uint16_t>(sample.data() + at + 4) == 14) {
      record = base::ByteView(sample.data() + at, size);
      break;
    }
    at += size;
  }
  if (!record || record->size() < 18) return std::nullopt;
  const std::size_t n = (record->size() - 12) / 2;
  // The values must be 3 counts and 7 blocks of at least 2 slots. A record of 242 bytes has n =
  // 115 and so k = 16.
  if (n < 3 || (n - 3) < 14 || (n - 3) % 7 != 0) return std::nullopt;
  const std::size_t k = (n - 3) / 7;
  std::vector<uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base::load_le<uint16_t>(record->data() + 12 + 2 * i);
  const double h = half_diagonal(photo.width, photo.height);
  // For a width of 8192 this is about 1.209, so a record radius of 1000 with h = 5000 becomes
  // 0.242 in the table.
  const double p = double(sensor_width) * 0.005314 / 36.0;
  if (!(h > 0) || !(p > 0)) return std::nullopt;

  LensCorrection out = builtin_record(kCanonBuiltin, false);
  // A part whose count says there are knots but whose radii cannot be used.
  const auto refused = [&](std::size_t count_index, const char* part) {
    // A count of 0 or 1 means the part has no knots, which deserves no note.
    if (v[count_index] >= 2) {
      notes.push_back(fmt::format("Canon built-in: the {} knots cannot be used", part));
    }
  };
  if (auto vig = canon_knots(v, k, 0, 0, 1, 1)) {
    const auto& values = vig->values[0];
    // The values become divisors in densify_lens_knots, so zeros must be kept out.
    if (std::all_of(values.begin(), values.end(), [](double x) { return x > 0; })) {
      auto table = densify_lens_knots(vig->radii, values, p, h);
      if (!table) {
        notes.emplace_back("Canon built-in: the vignetting is out of range");
      } else if (differs_from_one(table->values, 1e-4f)) {
        out.vignetting = std::move(table);
      }
    }
  } else {
    refused(0, "vignetting");
  }
  // Red values are in block 2, blue in block 3, and both share the radii of block 4.
  if (auto ca = canon_knots(v, k, 1, 2, 2, 4)) {
    std::vector<float> radii;
    for (double r : ca->radii) radii.push_back(float(r * p / h));
    const auto factors = [](const std::vector<double>& raw) {
      std::vector<float> f;
      // Raw 16384 is a factor of 1 and one raw step is 2^-23, so raw 0 gives 1 - 2^-9, about
      // 0.99805.
      for (double x : raw) f.push_back(float((x - 16384) * 0x1p-23 + 1));
      return f;
    };
    auto red = model::radial_table_new(radii, factors(ca->values[0]));
    auto blue = model::radial_table_new(std::move(radii), factors(ca->values[1]));
    if (!red || !blue) {
      notes.emplace_back("Canon built-in: the chromatic aberration is out of range");
    } else if (differs_from_one(red->values, 1e-7f) || differs_from_one(blue->values, 1e-7f)) {
      // Red and blue are stored as a pair even when only one of them differs from 1.
      out.ca_red = std::move(red);
      out.ca_blue = std::move(blue);
    }
  } else {
    refused(1, "chromatic aberration");
  }
  if (auto dist = canon_knots(v, k, 2, 5, 1, 6)) {
    // canon_distortion writes its own notes; `refused` covers only knots that never reached it.
    auto table = canon_distortion(*dist, p, h, photo, notes);
    if (table && differs_from_one(table->values, 1e-6f)) out.distortion = std::move(table);
  } else {
    refused(2, "distortion");
  }
  return out;
}

std::optional<LensCorrection> read_canon_lens_data(tiff::ByteSource& source, uint64_t length,
                                                   const LensPhoto& photo, LensNotes& notes) {
  auto moov = read_canon_moov(source, length);
  if (!moov) return std::nullopt;
  const CanonMovie movie = read_canon_movie(base::ByteView(moov->data(), moov->size()));
  if (!movie.model || !movie.sample_size || !movie.chunk_offset) return std::nullopt;
  const auto width = canon_sensor_width(*movie.model);
  if (!width) return std::nullopt;
  // Must come before the buffer is made, since the size is whatever the file claims.
  if (*movie.sample_size > kMaxCanonRead) return std::nullopt;
  std::vector<uint8_t> sample(static_cast<std::size_t>(*movie.sample_size));
  if (!source.read_at(*movie.chunk_offset, sample)) return std::nullopt;
  return read_canon_lens_sample(base::ByteView(sample.data(), sample.size()), *width, photo, notes);
}

}  // namespace trevanoke::decode::lens
