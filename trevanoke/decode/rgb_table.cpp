/*
 * Parses the binary form of an RGB look table into a model::RgbTable. decode_rgb_table turns the
 * text form into bytes, limits their number and hands them to rgb_table_from_bytes, which checks
 * the layout before it reads samples and parameters. install_rgb_table_decoder registers this path
 * with the model library, which reaches it through a hook.
 */
#include "trevanoke/decode/rgb_table.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

#include "trevanoke/base/bytes.h"
#include "trevanoke/interop/table_text.h"
#include "trevanoke/model/camera_profile_json.h"

namespace trevanoke::decode {
namespace {

using model::Matrix3;

constexpr Matrix3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// From linear sRGB primaries into each table space and back (primaries codes 1 to 4).
constexpr Matrix3 kToTable[5] = {
    kIdentity,
    {0.715212f, 0.284759f, 0.000028f, -0.000005f, 1.000016f, -0.000011f, 0.000007f, 0.041179f,
     0.958815f},
    {0.529345f, 0.330072f, 0.140583f, 0.098374f, 0.873462f, 0.028164f, 0.016883f, 0.117673f,
     0.865444f},
    {0.822563f, 0.177403f, 0.000034f, 0.033193f, 0.966816f, -0.000009f, 0.017091f, 0.072411f,
     0.910498f},
    {0.627480f, 0.329184f, 0.043336f, 0.069101f, 0.919544f, 0.011355f, 0.016399f, 0.088027f,
     0.895574f},
};
// Entry i undoes kToTable[i], so the two arrays must change together. Each row sums to about 1,
// which keeps greys grey: 1.398180 - 0.398139 - 0.000042 = 0.999999.
constexpr Matrix3 kFromTable[5] = {
    kIdentity,
    {1.398180f, -0.398139f, -0.000042f, 0.000007f, 0.999984f, 0.000009f, -0.000010f, -0.042943f,
     1.042953f},
    {2.034075f, -0.727334f, -0.306742f, -0.228813f, 1.231731f, -0.002918f, -0.008570f, -0.153286f,
     1.161856f},
    {1.224780f, -0.224737f, -0.000044f, -0.042050f, 1.042041f, 0.000010f, -0.019646f, -0.078653f,
     1.098299f},
    {1.660263f, -0.587377f, -0.072887f, -0.124540f, 1.132880f, -0.008340f, -0.018161f, -0.100595f,
     1.118757f},
};

std::unexpected<base::Error> bad(std::string message) {
  return base::fail(base::ErrorKind::kCorrupt, std::move(message));
}
std::unexpected<base::Error> unsupported(std::string message) {
  return base::fail(base::ErrorKind::kUnsupported, std::move(message));
}

// Neither this nor f64 checks bounds; the caller must have compared the size first.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return base::load_le<std::uint32_t>(b.data() + at);
}
double f64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::bit_cast<double>(base::load_le<std::uint64_t>(b.data() + at));
}

}  // namespace

base::Result<std::shared_ptr<const model::RgbTable>> rgb_table_from_bytes(
    std::span<const std::uint8_t> b, std::string_view text) {
  if (b.size() < 16) return bad("Truncated RGB table");
  if (u32(b, 0) != 1) return bad("Not an RGB table");
  if (const auto version = u32(b, 4); version != 1)
    return unsupported(fmt::format("Unsupported RGB table version {}", version));
  const std::uint32_t dims = u32(b, 8);
  if (dims != 1 && dims != 3)
    return unsupported(fmt::format("Unsupported {}-dimensional RGB table", dims));
  const std::uint32_t n = u32(b, 12);
  // At least 2 points are needed because grid divides by n - 1. The upper limits bound the
  // allocation: 64 points a side give 262,144 entries.
  if (n < 2 || n > (dims == 1 ? 4096u : 64u)) return bad("Invalid RGB table size");
  const std::size_t v = dims == 1 ? n : std::size_t{n} * n * n;
  // A 16-byte header, three 16-bit values per entry, then 28 bytes of parameters and an optional
  // 4-byte flags word. A 2-point 3D table has 8 entries, so tail is 64 and the size must be 92 or
  // 96.
  const std::size_t tail = 16 + 6 * v;
  if (b.size() != tail + 28 && b.size() != tail + 32) return bad("Invalid RGB table payload size");
  if (b.size() == tail + 32 && u32(b, tail + 28) >= 2)
    return unsupported("Unsupported RGB table flags");
  auto table = std::make_shared<model::RgbTable>();
  table->three_d = dims == 3;
  table->divisions = n;
  table->data.resize(v);
  // The identity value of grid point k on a 16-bit scale, rounded to nearest: for n = 3 the points
  // are 0, 32768 and 65535.
  const auto grid = [n](std::size_t k) -> std::uint32_t {
    return static_cast<std::uint32_t>((k * 65535 + (n - 1) / 2) / (n - 1));
  };
  for (std::size_t i = 0; i < v; ++i) {
    // In a 3D table the first channel varies slowest and the third fastest: with n = 4, entry 27
    // is point (1, 2, 3). A 1D table uses the same index for all three channels.
    const std::size_t index[3] = {dims == 1 ? i : i / (std::size_t{n} * n),
                                  dims == 1 ? i : (i / n) % n, dims == 1 ? i : i % n};
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint16_t delta = base::load_le<std::uint16_t>(b.data() + 16 + 6 * i + 2 * c);
      // Samples are stored as differences from the identity, modulo 65536, so a delta of 65535
      // means minus one: 32768 becomes 32767. All-zero deltas give the identity table.
      const std::uint32_t stored = (grid(index[c]) + delta) & 0xFFFFu;
      table->data[i][c] = static_cast<float>(stored) / 65535.0f;
    }
  }
  const std::uint32_t primaries = u32(b, tail), gamma = u32(b, tail + 4), gamut = u32(b, tail + 8);
  if (gamut > 1) return unsupported(fmt::format("Unsupported RGB table gamut {}", gamut));
  const double lo = f64(b, tail + 12), hi = f64(b, tail + 20);
  // The finite checks reject NaN and infinity. The two ranges meet at 1, so an amount of 1 lies
  // within the bounds of every accepted table.
  if (!(std::isfinite(lo) && lo >= 0.0 && lo <= 1.0 && std::isfinite(hi) && hi >= 1.0 && hi <= 4.0))
    return bad("Invalid RGB table amount bounds");
  // Must come before the matrix lookups below, whose arrays have five entries, 0 to 4.
  if (primaries > 4)
    return unsupported(fmt::format("Unsupported RGB table primaries {}", primaries));
  if (gamma > 4) return unsupported(fmt::format("Unsupported RGB table gamma {}", gamma));
  table->min_amount = static_cast<float>(lo);
  table->max_amount = static_cast<float>(hi);
  table->gamut_extend = gamut == 1;
  table->primaries = primaries;
  table->gamma = gamma;
  table->to_table = kToTable[primaries];
  table->from_table = kFromTable[primaries];
  table->table_text = std::string(text);
  return std::shared_ptr<const model::RgbTable>(std::move(table));
}

base::Result<std::shared_ptr<const model::RgbTable>> decode_rgb_table(std::string_view text) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                             interop::decode_table_text(text));
  if (bytes.size() > kMaxRgbTableBytes)
    return base::fail(base::ErrorKind::kTooLarge, "Expanded look table too large");
  return rgb_table_from_bytes(bytes, text);
}

void install_rgb_table_decoder() {
  // Repeated or concurrent calls register the decoder once.
  static std::once_flag once;
  std::call_once(once, [] { model::set_rgb_table_decoder(decode_rgb_table); });
}

}  // namespace trevanoke::decode
