#include "trevanoke/raw/containers/headerless.h"

#include <string_view>

#include <algorithm>
#include <new>
#include <vector>

#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/decompressors/parallel.h"
#include "trevanoke/raw/facts_query.h"

namespace trevanoke::raw {

namespace {

uint8_t letter_code(char c) {
  return c == 'R' ? 0 : c == 'G' ? 1 : 2;
}

uint64_t ceil_div(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

// Files of other kinds that happen to have a listed header-less size.
bool looks_like_other_format(base::ByteView file) {
  using namespace std::string_view_literals;
  for (std::string_view magic : {"\xFF\xD8\xFF"sv, "\x89PNG\r\n\x1A\n"sv, "GIF87a"sv, "GIF89a"sv,
                                 "RIFF"sv, "%PDF-"sv, "PK\x03\x04"sv}) {
    if (file.starts_with(magic)) return true;
  }
  return false;
}

// A file of a listed size that does not begin like another kind of file.
bool probe(const ContainerInput& input) {
  return input.file.size() >= 3 && !looks_like_other_format(input.file) &&
         identify_headerless_raw(input.file.size()).has_value();
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  auto info = identify_headerless_raw(input.file.size());
  if (!info) return raw_fail(RawError::not_raw());
  // A file known only by its size must still hold what its row describes.
  const auto& payload = std::get<HeaderlessLayout>(info->layout.payload);
  TREVANOKE_TRY(check_headerless_content(*payload.row, input.file));
  return std::move(*info);
}

}  // namespace

extern constinit const RawContainer kHeaderlessContainer{"headerless", false, probe, parse};

std::optional<RawInfo> identify_headerless_in(std::span<const Headerless> rows, uint64_t length) {
  for (const Headerless& row : rows) {
    if (row.file_size != length) continue;
    RawInfo info;
    info.make = row.make;
    info.model = row.model;
    info.make_as_written = row.make;
    info.model_as_written = row.model;
    info.sensor_width = row.raw_size[0];
    info.sensor_height = row.raw_size[1];
    info.visible_left = row.visible[0];
    info.visible_top = row.visible[1];
    info.visible_width = row.visible[2];
    info.visible_height = row.visible[3];
    std::array<uint8_t, 4> p{};
    for (int i = 0; i < 4; ++i)
      p[i] = letter_code(i < static_cast<int>(row.cfa.size()) ? row.cfa[i] : 'B');
    CfaLayout cfa = label_second_green(p, 2, 2);
    info.cfa = shift_cfa(cfa, row.visible[1] % 2, row.visible[0] % 2);
    info.default_crop = kNoCrop;
    info.aspect_crop = kNoCrop;
    info.bits = row.bits;
    info.layout.payload = HeaderlessLayout{&row};
    info.plan = DecodePlan::kHeaderlessPacked;
    return info;
  }
  return std::nullopt;
}

std::optional<RawInfo> identify_headerless_raw(uint64_t file_length) {
  return identify_headerless_in(camera_facts().headerless, file_length);
}

RawStatus check_headerless_content(const Headerless& row, base::ByteView file) {
  const uint64_t offset = std::min<uint64_t>(row.offset.value_or(0), file.size());
  const base::ByteView data = *file.sub_from(offset);
  const uint32_t width = row.raw_size[0], height = row.raw_size[1];
  TREVANOKE_TRY(check_image_size(width, height));
  if (row.bits == 0 || row.bits > 16) return unsupported("headerless samples of more than 16 bits");
  const uint64_t word = row.word.value_or(2);
  const uint64_t need = ceil_div(uint64_t{width} * row.bits, 8);
  const uint64_t row_len = row.row_bytes ? uint64_t{*row.row_bytes} : need;
  if (word == 0 || row_len % word != 0 || row_len < need) {
    return unsupported("headerless rows of part of a word");
  }
  if (!row.fields.value_or(false) && row_len * height > data.size()) {
    return corrupt("headerless data shorter than its rows");
  }
  // A file that is one byte repeated (zero-filled, erased or blank) holds no sensor data, even
  // at a listed size.
  if (!data.empty()) {
    const uint8_t first = data[0];
    const auto bytes = data.span();
    const bool uniform =
        std::all_of(bytes.begin(), bytes.end(), [first](uint8_t b) { return b == first; });
    if (uniform) return corrupt("headerless data holds no samples");
  }
  return {};
}

RawResult<RawImage> decode_headerless(const Headerless& row, base::ByteView file,
                                      const RawInfo& info, const CancelFlag* cancel) {
  TREVANOKE_TRY(check_headerless_content(row, file));
  const uint32_t width = row.raw_size[0], height = row.raw_size[1];
  const uint64_t offset = row.offset.value_or(0);
  const base::ByteView data = file.sub_from(offset).value_or(base::ByteView());
  const uint64_t word = std::min<uint64_t>(std::max<uint64_t>(row.word.value_or(2), 1), 4);
  const uint64_t need = ceil_div(uint64_t{width} * row.bits, 8);
  const uint64_t row_len = row.row_bytes ? uint64_t{*row.row_bytes} : need;

  RawImage image;
  image.width = width;
  image.height = height;
  // Zeros: rows past the data and unset bits stay 0.
  TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_samples(width, height));

  // Samples are read most significant bit first from words of `word` bytes stored
  // little-endian (word 1: a plain big-endian bit stream). Two-field files hold the even rows
  // first; the odd rows start at the first multiple of 2048 bytes after them.
  const bool fields = row.fields.value_or(false);
  const PackedLayout layout{.group = word, .bits = row.bits};
  const uint64_t extent =
      fields ? ceil_div(row_len * ((height + 1) / 2), 2048) * 2048 + row_len * (height / 2)
             : row_len * height;
  // A short file reads as zero bits past its end, also inside its last word: the unpacker
  // reverses a partial last group as it stands, so give it whole words of zeros.
  std::vector<uint8_t> padded;
  base::ByteView source = data;
  if (data.size() < extent) {
    try {
      padded.assign(static_cast<std::size_t>(extent), 0);
    } catch (const std::bad_alloc&) {
      return too_large("image allocation");
    }
    std::copy(data.data(), data.data() + data.size(), padded.begin());
    source = base::ByteView(padded.data(), padded.size());
  }
  if (fields) {
    TREVANOKE_TRY(decode_packed_interlaced(source, layout, row_len, image.samples.view(), cancel));
  } else {
    TREVANOKE_TRY(packed_decode(source, layout, row_len, image.samples.view(), cancel));
  }

  // Curve: the row's own, or the file's at curve_at.
  std::vector<uint16_t> file_curve;
  const std::vector<uint16_t>* curve = nullptr;
  if (row.curve && !row.curve->empty()) {
    curve = &*row.curve;
  } else if (!row.curve && row.curve_at) {
    const uint64_t entries = uint64_t{1} << std::min<uint32_t>(row.bits, 16);
    TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView table,
                               slice_checked(file, *row.curve_at, entries * 2));
    base::ByteCursor c(table, base::ByteOrder::kLittle);
    file_curve.resize(entries);
    for (uint64_t i = 0; i < entries; ++i) file_curve[i] = c.u16().value_or(0);
    curve = &file_curve;
  }
  const uint32_t shift = row.shift.value_or(0);
  for (uint32_t r = 0; r < height; ++r) {
    if ((r & 63) == 0 && is_cancelled(cancel)) return cancelled();
    uint16_t* p = image.samples.row(r);
    for (uint32_t c = 0; c < width; ++c) {
      if (curve) p[c] = (*curve)[std::min<std::size_t>(p[c], curve->size() - 1)];
      if (shift != 0) p[c] = static_cast<uint16_t>(p[c] >> std::min<uint32_t>(shift, 15));
    }
  }

  if (row.black) {
    image.black.fill(*row.black);
  } else {
    std::optional<MaskedColumns> masked;
    if (row.black_columns) masked = MaskedColumns{(*row.black_columns)[0], (*row.black_columns)[1]};
    CfaLayout cfa = info.cfa.value_or(CfaLayout{{0, 1, 3, 2}, 2, 2});
    // The measurement walks sensor columns; the layout stored in RawInfo describes the visible
    // corner, so shift it back to the sensor's corner.
    const uint64_t ry = cfa.rows ? (cfa.rows - row.visible[1] % cfa.rows) % cfa.rows : 0;
    const uint64_t rx =
        cfa.columns ? (cfa.columns - row.visible[0] % cfa.columns) % cfa.columns : 0;
    cfa = shift_cfa(cfa, ry, rx);
    image.black = measure_black_levels(image.samples.view(), row.visible[0], row.visible[1],
                                       row.visible[2], row.visible[3], cfa, masked, 0)
                      .value_or(std::array<uint32_t, 4>{});
  }
  if (row.white) {
    image.white = *row.white;
  } else if (curve) {
    image.white = *std::max_element(curve->begin(), curve->end());
  } else {
    const uint32_t s = std::min(shift, row.bits - 1);
    image.white = static_cast<uint32_t>((uint64_t{1} << (row.bits - s)) - 1);
  }
  image.visible_left = info.visible_left;
  image.visible_top = info.visible_top;
  image.visible_width = info.visible_width;
  image.visible_height = info.visible_height;
  return image;
}

std::optional<std::array<uint32_t, 4>> measure_black_levels(
    base::PlaneView<const uint16_t> samples, uint32_t visible_left, uint32_t visible_top,
    uint32_t visible_width, uint32_t visible_height, const CfaLayout& cfa,
    std::optional<MaskedColumns> masked, uint32_t margin) {
  if (samples.empty() || samples.width() > UINT32_MAX || samples.height() > UINT32_MAX) {
    return std::nullopt;
  }
  const uint32_t width = static_cast<uint32_t>(samples.width());
  const uint32_t height = static_cast<uint32_t>(samples.height());
  if (uint64_t{visible_left} + visible_width > width) return std::nullopt;
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // column ranges [from, to)
  if (masked) {
    const uint32_t end = std::min(masked->end, width);
    if (masked->start < end) spans.emplace_back(masked->start, end);
  } else {
    const uint32_t left_end = visible_left > margin ? visible_left - margin : 0;
    if (left_end > 0) spans.emplace_back(0, left_end);
    const uint32_t right_start = visible_left + visible_width + margin;
    if (right_start < width && width - right_start >= 3) spans.emplace_back(right_start, width);
  }
  if (spans.empty()) return std::nullopt;
  // Bands of rows summed side by side (the masked columns are a few cache lines of each row,
  // read from memory), each row's colours by column phase looked up once: no division a sample.
  const uint32_t phases = static_cast<uint32_t>(std::clamp<uint64_t>(cfa.columns, 1, width));
  constexpr uint32_t kBandRows = 64;
  const uint32_t bands = (height + kBandRows - 1) / kBandRows;
  std::vector<std::array<uint64_t, 8>> band_sums(bands);  // sums, then counts
  (void)parallel_for_each_index(bands, [&](std::size_t b) -> RawStatus {
    std::vector<uint8_t> colors(phases);
    std::array<uint64_t, 8>& t = band_sums[b];
    const uint32_t end = std::min<uint32_t>(height, static_cast<uint32_t>(b + 1) * kBandRows);
    for (uint32_t r = static_cast<uint32_t>(b) * kBandRows; r < end; ++r) {
      const uint16_t* row = samples.row(r);
      for (uint32_t k = 0; k < phases; ++k) colors[k] = cfa_color_at(cfa, r, k) & 3;
      for (const auto& [from, to] : spans) {
        for (uint32_t c = from, k = from % phases; c < to; ++c) {
          const uint8_t color = colors[k];
          t[color] += row[c];
          ++t[4 + color];
          if (++k == phases) k = 0;
        }
      }
    }
    return {};
  });
  std::array<uint64_t, 4> sum{}, count{};
  for (const auto& t : band_sums) {
    for (int i = 0; i < 4; ++i) {
      sum[i] += t[i];
      count[i] += t[4 + i];
    }
  }
  std::array<uint32_t, 4> out{};
  for (int i = 0; i < 4; ++i) out[i] = count[i] ? static_cast<uint32_t>(sum[i] / count[i]) : 0;
  // A layout with one green code uses it for both green cells.
  if (count[3] == 0) out[3] = out[1];
  return out;
}

}  // namespace trevanoke::raw
