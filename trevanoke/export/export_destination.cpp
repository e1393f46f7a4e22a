#include <fmt/format.h>

#include <system_error>

#include "trevanoke/export/export_settings.h"
#include "trevanoke/raw/raw_extensions.h"

namespace trevanoke::exports {

namespace fs = std::filesystem;

base::Status check_export_destination(const fs::path& destination, const fs::path& source,
                                      bool refuse_existing) {
  if (raw::is_raw_file_extension(destination)) {
    return base::fail(base::ErrorKind::kInvalid, "An export cannot overwrite a RAW file");
  }
  std::error_code ec;
  const fs::file_status status = fs::status(destination, ec);
  // Attributes that cannot be read count as an absent destination.
  if (ec || !fs::exists(status)) return {};
  auto resolve = [](const fs::path& p) -> base::Result<fs::path> {
    std::error_code e;
    fs::path canonical = fs::canonical(p, e);
    if (e) {
      return base::fail(base::ErrorKind::kIo,
                        fmt::format("Could not resolve {}: {}", p.string(), e.message()));
    }
    return canonical;
  };
  TREVANOKE_ASSIGN_OR_RETURN(const fs::path dest, resolve(destination));
  TREVANOKE_ASSIGN_OR_RETURN(const fs::path src, resolve(source));
  // The same file under another name (a hard link) is the source too.
  std::error_code same_error;
  const bool same = dest == src || fs::equivalent(dest, src, same_error);
  if (same) return base::fail(base::ErrorKind::kInvalid, "Cannot overwrite source");
  if (refuse_existing) return base::fail(base::ErrorKind::kExists, "Destination already exists");
  return {};
}

}  // namespace trevanoke::exports
