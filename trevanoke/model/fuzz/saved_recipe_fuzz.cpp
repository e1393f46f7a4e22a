// Fuzz target of the saved recipe: reading any text gives a recipe or an error; a recipe that
// was read writes (or is refused with a message), and what it writes reads back equal and
// writes again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trevanoke/model/saved_recipe.h"

namespace model = trevanoke::model;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "saved_recipe_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto recipe = model::read_saved_recipe(text);
  if (!recipe) {
    check(!recipe.error().message.empty(), "read error without a message");
    return 0;
  }
  auto written = model::write_saved_recipe(*recipe);
  if (!written) {
    // Only values the reader gave beyond the float range are refused.
    check(!written.error().message.empty(), "write error without a message");
    return 0;
  }
  auto back = model::read_saved_recipe(*written);
  check(back.has_value(), "a written recipe does not read back");
  check(*back == *recipe, "a recipe changed on a round trip");
  auto again = model::write_saved_recipe(*back);
  check(again.has_value() && *again == *written, "writing a read-back recipe changed its text");
  return 0;
}
