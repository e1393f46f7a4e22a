// The twenty built-in film-style looks ("Fuji-ish" group): their XMP texts, made once from the
// engine's own designs, and the looks read from them with the XMP look reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/interop/enhanced_profile.h"

namespace trevanoke::interop {

inline constexpr std::string_view kBuiltinLookGroup = "Fuji-ish";
inline constexpr std::size_t kBuiltinLookCount = 20;
inline constexpr std::string_view kBuiltinLookCopyright =
    "Copyright Pelquora Editor authors; built-in look, free to use";
inline constexpr std::string_view kBuiltinLookAttribution =
    "A look of the engine's own design after the character of the film it is named for; not "
    "measured from any camera";

struct BuiltinLookRow {
  std::string name;
  std::string xmp;
};

// The twenty rows (name, XMP text) in table order, made on the first call.
const std::vector<BuiltinLookRow>& builtin_look_rows();

// The rows read with parse_enhanced_profile_xmp; a row that fails to read, or whose read name
// differs from the row's, is left out without a message. Read once per process.
const std::vector<std::shared_ptr<const ParsedLook>>& builtin_looks();

// The reading step itself, for any list of rows.
std::vector<std::shared_ptr<const ParsedLook>> read_builtin_look_rows(
    const std::vector<BuiltinLookRow>& rows);

}  // namespace trevanoke::interop
