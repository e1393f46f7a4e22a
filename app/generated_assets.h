// The embedded front-end asset table as the build generates it: compressed file bytes and the
// SHA-256 script hashes.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelquora::app::generated {

struct EmbeddedAsset {
  std::string_view key;         // "/index.html", "/assets/index-AbCd1234.js"
  std::string_view compressed;  // zlib stream
  std::size_t raw_size;
};

struct PageHashes {
  std::string_view key;
  const std::string_view* hashes;
  std::size_t count;
};

extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kGlobalScriptHashes[];
extern const std::size_t kGlobalScriptHashCount;
extern const PageHashes kPageHashes[];
extern const std::size_t kPageHashCount;

}  // namespace pelquora::app::generated
