// The Lensfun XML reader: one document of the Lensfun lens database (format versions 0 to 2)
// appended to a LensfunDatabase, strictly (the first malformed element refuses the document).
#pragma once

#include <string_view>

#include "trevanoke/base/error.h"
#include "trevanoke/model/lensfun_database.h"

namespace trevanoke::lens {

// The reader's bounds, each with its reason.
struct LensfunXmlLimits {
  // The largest file of the real database is about 400 KiB; 8 MiB leaves room for growth.
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;
  // A bound on the tree (about 100 bytes a node), far above the real files' few thousand.
  static constexpr std::size_t kMaxNodes = std::size_t{1} << 20;
  // The real lenses carry at most a few hundred rows; this bounds one lens's tables.
  static constexpr std::size_t kMaxRowsPerLens = 4096;
};

// Appends the document's mounts, cameras and lenses to `database`. On failure the database may
// already hold some of this document's entries: the caller drops it.
base::Status parse_lensfun_xml(std::string_view text, model::LensfunDatabase& database);

}  // namespace trevanoke::lens
