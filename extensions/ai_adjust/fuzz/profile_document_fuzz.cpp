// Fuzz target of imported profile documents: any text gives a profile or an error with a
// message; a profile that reads formats to a text that reads back to the same profile and
// formats to the same bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "extensions/ai_adjust/profile_document.h"
#include "trevanoke/base/fuzz/fuzz_check.h"

namespace aa = pelquora::ai_adjust;

namespace {

void check(bool ok, const char* what) {
  trevanoke::base::fuzz::fuzz_check(ok, "profile_document_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = aa::parse_profile_text(text, "fuzz.pqprofile");
  if (!profile) {
    check(!profile.error().empty(), "read error without a message");
    return 0;
  }
  const std::string formatted = aa::format_profile_json(*profile);
  auto back = aa::parse_profile_text(formatted, "formatted");
  check(back.has_value(), "a formatted profile does not read back");
  check(aa::format_profile_json(*back) == formatted, "formatting a read-back profile changed it");
  return 0;
}
