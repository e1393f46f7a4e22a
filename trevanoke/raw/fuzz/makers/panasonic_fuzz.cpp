// Fuzz target: the Panasonic decoders without a container. The first four bytes choose the
// decoder (packed, delta, seeded blocks or strips), the image size, bits and rotation; strips
// take their code table from the test code and split the image into two strips. A decode that
// succeeds must have written every sample.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "trevanoke/raw/decompressors/panasonic.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

namespace {

// A complete prefix code over the 17 difference sizes.
std::vector<std::array<uint32_t, 2>> codes() {
  const uint32_t lengths[17] = {2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 10};
  std::vector<std::array<uint32_t, 2>> out(17);
  uint32_t code = 0, len = lengths[0];
  for (int s = 0; s < 17; ++s) {
    code <<= (lengths[s] - len);
    len = lengths[s];
    out[s] = {len, code++};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 4) return 0;
  const uint32_t width = 2 + data[0] % 200, height = 1 + data[1] % 64;
  const uint32_t kind = data[2] % 4;
  static constexpr uint32_t kBits[4] = {12, 14, 16, 10};
  const uint32_t bits = kBits[data[3] & 3];
  const bool rotated = (data[3] & 4) != 0;
  const trevanoke::base::ByteView rest(data + 4, size - 4);
  if (kind < 3) {
    const PanasonicBlockParams params{static_cast<PanasonicBlockKind>(kind), bits, rotated};
    if (rest.size() < panasonic_stream_bytes(params, uint64_t{width} * height)) return 0;
    fuzz::expect_every_sample_written(
        width, height, "Panasonic block decoding", [&](trevanoke::base::PlaneView<uint16_t> out) {
          return panasonic_decode_blocks(rest, params, out, nullptr).has_value();
        });
    return 0;
  }
  static const auto table = build_panasonic_code_table(codes());
  if (!table) __builtin_trap();
  const uint32_t left = width / 2;
  const std::size_t half = rest.size() / 2;
  const std::vector<PanasonicStrip> strips{
      {trevanoke::base::ByteView(rest.data(), half), 0, left},
      {trevanoke::base::ByteView(rest.data() + half, rest.size() - half), left, width - left}};
  if (!check_panasonic_strips(strips, width, height)) return 0;
  fuzz::expect_every_sample_written(
      width, height, "Panasonic strip decoding", [&](trevanoke::base::PlaneView<uint16_t> out) {
        return panasonic_decode_strips(strips, *table, out, nullptr).has_value();
      });
  return 0;
}
