// Fuzz target: the maker lens-data readers. The first byte chooses the reader (or the whole
// dispatch), the next four the photo's size and crop; the rest is the reader's input. Every
// table a reader returns must pass the table checks: a reader may refuse, never make a table
// of NaNs or out-of-range values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "trevanoke/decode/lens/canon_lens.h"
#include "trevanoke/decode/lens/fujifilm_lens.h"
#include "trevanoke/decode/lens/lens_dispatch.h"
#include "trevanoke/decode/lens/nikon_lens.h"
#include "trevanoke/decode/lens/olympus_lens.h"
#include "trevanoke/decode/lens/panasonic_lens.h"
#include "trevanoke/decode/lens/samsung_lens.h"
#include "trevanoke/decode/lens/sony_lens.h"

namespace {

using namespace trevanoke::decode::lens;

// Aborts on a broken table so that the fuzzer records the input; an empty result is a valid
// refusal. Red and blue must be present together or absent together.
void check(const std::optional<LensCorrection>& c) {
  if (!c) return;
  for (const auto* t : {&c->vignetting, &c->distortion, &c->ca_red, &c->ca_blue}) {
    if (*t && !trevanoke::model::radial_table_is_valid(**t)) std::abort();
  }
  if (c->ca_red.has_value() != c->ca_blue.has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // Values 0 to 7 have a case of their own, and 8 falls to the default.
  const uint8_t which = data[0] % 9;
  LensPhoto photo;
  // The width runs from 1 to 10201 and is never zero, while the height can be 0, so readers also
  // meet a photo without area.
  photo.width = uint32_t(data[1]) * 40 + 1;
  photo.height = uint32_t(data[2]) * 40;
  // Avoids unsigned wrap-around: a photo no wider than the cut gets a crop width of 0.
  photo.crop_width = photo.width > data[3] ? photo.width - data[3] : 0;
  photo.crop_height = photo.height;
  // An odd byte puts the crop's left edge at 65535, beyond the widest photo possible here; an even
  // one centres the crop.
  photo.crop_left = data[4] & 1 ? 0xFFFF : data[3] / 2;
  photo.crop_top = 0;
  const trevanoke::base::ByteView input(data + 5, size - 5);
  // Each call makes a new source over the same bytes, because the readers take ownership of
  // theirs. It also serves as the opener for readers that need a second source.
  const auto source = [&]() -> std::unique_ptr<trevanoke::tiff::ByteSource> {
    return std::make_unique<trevanoke::tiff::BufferSource>(input);
  };
  LensNotes notes;
  const auto tiff = [&]() { return trevanoke::tiff::open_tiff_header(source(), 0); };
  switch (which) {
    case 0: {
      auto got = read_maker_lens_corrections(source(), input.size(), source, photo);
      check(got.correction);
      check(got.profile);
      // The dispatch promises that a correction it returns has passed this check.
      if (got.correction && !trevanoke::model::validate_file_optics(*got.correction)) std::abort();
      break;
    }
    case 1:
      check(read_fujifilm_lens_data(source(), 0, notes));
      break;
    case 2: {
      auto src = source();
      check(read_canon_lens_data(*src, input.size(), photo, notes));
      // Feeds the record parser directly, since random bytes seldom form the boxes needed to reach
      // it through the file reader. 8192 is one of the widths canon_sensor_width gives.
      check(read_canon_lens_sample(input, 8192, photo, notes));
      break;
    }
    case 3:
      if (auto r = tiff()) {
        auto got = read_sony_lens_data(*r, notes);
        check(got.correction);
        check(got.profile);
      }
      break;
    case 4:
      check(read_nikon_lens_block(input, photo, notes));
      if (auto r = tiff()) check(read_nikon_lens_data(*r, photo, notes));
      break;
    case 5:
      if (auto r = tiff()) check(read_olympus_lens_data(*r, source, photo, notes));
      break;
    case 6:
      if (auto r = tiff()) check(read_samsung_lens_data(*r, source, photo, notes));
      break;
    case 7:
      if (auto r = tiff()) check(read_panasonic_lens_data(*r, photo, notes));
      break;
    default: {
      // The same bytes serve as both blocks, read once as little-endian and once as big-endian.
      std::optional<std::vector<uint8_t>> a(
          std::vector<uint8_t>(input.data(), input.data() + input.size()));
      check(read_panasonic_records(a, a, trevanoke::base::ByteOrder::kLittle, false, photo, notes));
      check(read_nikon_legacy_lens_data(a, a, trevanoke::base::ByteOrder::kBig, photo, notes));
      break;
    }
  }
  return 0;
}
