// Training from a Lightroom Classic catalog: the catalog (an SQLite file) opened read-only, its
// master photos listed with their develop settings, each photo found on disk or as its Smart
// Preview, the colour-edited ones kept and read by the training run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai_adjust/catalog_edits.h"
#include "app/ai_adjust/training.h"
#include "app/library/sqlite.h"

namespace pelquora::app::ai_adjust {

struct CatalogEntry {
  std::optional<int64_t> capture_unix;
  std::string file_name;
  std::string path_from_root;
  std::string id_global;
  std::string develop_settings;
  std::optional<std::filesystem::path> photo_file;
  std::optional<std::filesystem::path> smart_preview;
  std::optional<EditSliders> catalog_edits;
  bool raw_wb_set = false;
  bool is_raw = false;
};

// Whether the table has the column (names compared without regard to ASCII case); the table is
// one of the two the catalog query looks at.
bool catalog_has_column(library::sql::Connection& db, std::string_view table,
                        std::string_view column);
std::optional<std::filesystem::path> resolve_catalog_photo_path(
    const std::filesystem::path& catalog_folder, std::string_view root,
    std::string_view relative_root, std::string_view path_from_root, std::string_view file_name);
std::optional<std::filesystem::path> find_smart_previews_folder(
    const std::filesystem::path& catalog);
std::optional<std::filesystem::path> smart_preview_path(const std::filesystem::path& folder,
                                                        std::string_view id_global);

std::expected<TrainingResult, std::string> read_lightroom_catalog_samples(
    const TrainingInput& in, std::string_view catalog_path);

}  // namespace pelquora::app::ai_adjust
