/*
 * Turns the photos of a Lightroom catalog into training samples. read_lightroom_catalog_samples
 * scans the database row by row, resolves each row to a photo file, a Smart Preview or both, and
 * collects the usable ones as entries. The entries are then sorted, limited and handed to the
 * reading phase, which calls read_catalog_photo by index. That step settles the sliders, skips
 * samples already saved unchanged, renders a preview and finishes the sample. The ReadRun carries
 * what those calls share, such as the cancel flag, the saved samples and the counters.
 */
#include "app/ai_adjust/lightroom_catalog.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/ai_adjust/profile_commands.h"
#include "app/metadata/photo_metadata.h"
#include "app/raw_engine/raw_engine.h"
#include "extensions/ai_adjust/photo_identity.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/lightroom_text.h"

namespace pelquora::app::ai_adjust {

namespace fs = std::filesystem;
namespace sql = library::sql;

namespace {

std::string message(std::string_view text) {
  return std::string(text);
}

constexpr std::string_view kNoColourEdits =
    "No color-edited photos were found in that Lightroom catalog. Select your finished color "
    "edits in Lightroom before exporting the catalog.";
constexpr std::string_view kNoAccessiblePhotos =
    "No accessible RAW, DNG, or JPEG photos were found in that Lightroom catalog. Make sure the "
    "drive holding your photos is connected (or check \"Build / Include Smart Previews\" or "
    "\"Export negative files\" when exporting the catalog).";

// Each photo's develop-settings rows by photo, indexed, in the connection's own temporary
// schema (the catalog is not written). The catalog query finds a photo's first settings row (the
// lowest rowid) through it: the settings table need not have an index on `image` (one written
// by another tool may have none), and a look-up per photo without an index would scan the whole
// table for every photo.
constexpr char kSettingsIndex[] =
    "CREATE TEMP TABLE pelquora_settings_of (image INTEGER, settings INTEGER);\n"
    "INSERT INTO temp.pelquora_settings_of SELECT image, rowid FROM Adobe_imageDevelopSettings;\n"
    "CREATE INDEX temp.pelquora_settings_of_image ON pelquora_settings_of (image, settings);";

// The catalog query with its two slots filled: id_global, then the capture time.
#define PELQUORA_CATALOG_QUERY(ID_GLOBAL, CAPTURE_TIME)                                         \
  "SELECT r.absolutePath, COALESCE(r.relativePathFromCatalog, ''), d.pathFromRoot,\n"           \
  "                CASE WHEN f.idx_filename <> '' THEN f.idx_filename ELSE f.baseName || '.' "  \
  "|| f.extension END,\n"                                                                       \
  "                " ID_GLOBAL                                                                  \
  ",\n"                                                                                         \
  "                " CAPTURE_TIME                                                               \
  ",\n"                                                                                         \
  "                COALESCE((SELECT ds.text FROM Adobe_imageDevelopSettings ds WHERE ds.rowid " \
  "= (SELECT s.settings FROM temp.pelquora_settings_of s WHERE s.image = i.id_local ORDER BY "  \
  "s.settings LIMIT 1)), '')\n"                                                                 \
  "         FROM Adobe_images i\n"                                                              \
  "         JOIN AgLibraryFile f ON f.id_local = i.rootFile\n"                                  \
  "         JOIN AgLibraryFolder d ON d.id_local = f.folder\n"                                  \
  "         JOIN AgLibraryRootFolder r ON r.id_local = d.rootFolder\n"                          \
  "         WHERE i.masterImage IS NULL"

// A column the catalog lacks is replaced by an empty string literal, since naming it would make
// the prepare fail. The four variants therefore return the same seven columns in the same order,
// which the reader's cols[0] to cols[6] depend on.
sql::SqlResult<sql::Statement> prepare_catalog_query(sql::Connection& db, bool id_global,
                                                     bool capture_time) {
  if (id_global && capture_time) {
    return db.prepare(
        PELQUORA_CATALOG_QUERY("COALESCE(f.id_global, '')", "COALESCE(i.captureTime, '')"));
  }
  if (id_global) return db.prepare(PELQUORA_CATALOG_QUERY("COALESCE(f.id_global, '')", "''"));
  if (capture_time) return db.prepare(PELQUORA_CATALOG_QUERY("''", "COALESCE(i.captureTime, '')"));
  return db.prepare(PELQUORA_CATALOG_QUERY("''", "''"));
}
#undef PELQUORA_CATALOG_QUERY

// A path that exists and is a file, not a folder and not a link.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a file is refused. With the error_code
  // overload a missing path does not throw but gives another type, hence false.
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}
bool is_plain_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool has_xmp_sidecar(const fs::path& photo) {
  fs::path x = photo;
  x.replace_extension("xmp");
  return is_plain_file(x);
}

bool ends_with_dng(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // Exactly three characters must follow the dot, and the dot may not come first: "a.dng" has size
  // 5 and dot 1, so 5 - 1 = 4 passes, while ".dng" has dot 0 and fails.
  if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
  return trevanoke::base::ascii_lowercase(std::string_view(name).substr(dot + 1)) == "dng";
}

// Gives none for a photo that yields no new sample: its edits do not count, no preview renders, or
// it is saved unchanged. The cheaper checks come first, so that a preview is rendered only for
// photos that pass them.
std::optional<PhotoSlot> read_catalog_photo(ReadRun& run, const std::vector<CatalogEntry>& entries,
                                            std::size_t i) {
  const CatalogEntry& entry = entries[i];
  const AppState& state = *run.state;
  const auto& engine = metadata::metadata_engine_of(state);
  EditSliders edits;
  bool raw_wb_set = false;
  // Settings from the catalog win over the photo's XMP. Entries without them had empty or
  // unparsable settings text, or a sidecar that may hold edits where the catalog's did not count.
  if (entry.catalog_edits) {
    edits = *entry.catalog_edits;
    raw_wb_set = entry.raw_wb_set;
  } else {
    if (!entry.photo_file) return std::nullopt;
    XmpPhotoState x = metadata::read_xmp_photo_state(
        engine, *entry.photo_file, entry.is_raw, 5500.0f, 0.0f,
        metadata::reading_dng_mode(state.data_dir, *entry.photo_file, entry.is_raw));
    if (!edits_count(x.edits, entry.is_raw, x.custom_white_balance)) return std::nullopt;
    edits = x.edits;
    raw_wb_set = x.custom_white_balance;
  }
  std::optional<uint64_t> size;
  if (entry.photo_file) {
    std::error_code ec;
    const auto s = fs::file_size(*entry.photo_file, ec);
    if (!ec) size = s;
  }
  // Tries to recognise the photo before the costly render. For a dated entry the key has the same
  // form as the final identity below, for example IMG_1.CR2:25000000:1700000000 from name, size
  // and capture time; if the two forms drifted apart, saved samples would no longer be found. With
  // run.vision set the photo is always read anew.
  if (!run.vision && run.saved && !run.saved->empty()) {
    std::optional<std::string> identity;
    if (entry.capture_unix) {
      if (size) {
        identity = fmt::format("{}:{}:{}", entry.file_name, *size, *entry.capture_unix);
      } else if (!entry.id_global.empty()) {
        identity =
            fmt::format("{}:sp-{}:{}", entry.file_name, entry.id_global, *entry.capture_unix);
      }
    } else if (entry.photo_file) {
      identity = neutral_identity(*entry.photo_file);
    }
    if (identity && !identity->empty()) {
      const SampleTargets t = targets_from_edits(edits, entry.is_raw, raw_wb_set);
      if (is_unchanged_saved_sample(*run.saved, aa::sample_key(*identity), t)) {
        run.reused.fetch_add(1);
        return std::nullopt;
      }
    }
  }
  std::vector<std::pair<fs::path, bool>> sources;  // (path, is the Smart Preview)
  // The second source is used only if the first does not render. A DNG original is tried after its
  // Smart Preview, any other original before it.
  if (entry.photo_file && entry.smart_preview) {
    if (ends_with_dng(*entry.photo_file)) {
      sources = {{*entry.smart_preview, true}, {*entry.photo_file, false}};
    } else {
      sources = {{*entry.photo_file, false}, {*entry.smart_preview, true}};
    }
  } else if (entry.photo_file) {
    sources = {{*entry.photo_file, false}};
  } else if (entry.smart_preview) {
    sources = {{*entry.smart_preview, true}};
  }
  std::optional<AnalysisPreview> preview;
  bool is_raw = entry.is_raw;
  for (const auto& [path, smart] : sources) {
    auto p = render_neutral_preview(state, path, &run.cancel, false);
    if (!p) continue;
    if (smart) {
      run.smart_previews.fetch_add(1);
    } else {
      // Only the original can correct the raw flag. A Smart Preview is a .dng whatever the photo
      // was, so with it the entry's flag stands.
      is_raw = p->preview.is_raw;
    }
    preview = std::move(*p);
    break;
  }
  if (!preview) return std::nullopt;
  // The sliders were mapped under the other flag, which also sets the starting temperature: 5500
  // for raw, 0 otherwise. They are mapped again from the same source, catalog text or XMP.
  if (is_raw != entry.is_raw) {
    if (entry.catalog_edits) {
      auto again = catalog_edits_of(entry.develop_settings, is_raw);
      if (!again) return std::nullopt;
      edits = again->edits;
      raw_wb_set = again->raw_wb_set;
    } else {
      if (!entry.photo_file) return std::nullopt;
      XmpPhotoState x = metadata::read_xmp_photo_state(
          engine, *entry.photo_file, is_raw, 5500.0f, 0.0f,
          metadata::reading_dng_mode(state.data_dir, *entry.photo_file, is_raw));
      edits = x.edits;
      raw_wb_set = x.custom_white_balance;
    }
  }
  // Tested again because the flag and the sliders may have changed since the first test.
  if (!edits_count(edits, is_raw, raw_wb_set)) return std::nullopt;
  // The catalog's capture time comes first, then the preview's, then 0, so the last field of the
  // identity is a number in either case below.
  const int64_t capture = entry.capture_unix.value_or(preview->capture_unix.value_or(0));
  std::string identity;
  if (size) {
    identity = fmt::format("{}:{}:{}", entry.file_name, *size, capture);
  } else if (!entry.id_global.empty()) {
    identity = fmt::format("{}:sp-{}:{}", entry.file_name, entry.id_global, capture);
  } else {
    identity = preview->identity;
  }
  return finish_sample(run, *preview, edits, is_raw, raw_wb_set, identity);
}

}  // namespace

// Matches the column name without regard to ASCII case. Only the two tables spelled out here are
// looked up, which keeps the SQL literal; another table name gives false, as do a failed prepare
// and a failed step.
bool catalog_has_column(sql::Connection& db, std::string_view table, std::string_view column) {
  sql::SqlResult<sql::Statement> stmt = std::unexpected(sql::SqlError{});
  if (table == "AgLibraryFile") {
    stmt = db.prepare("PRAGMA table_info(AgLibraryFile)");
  } else if (table == "Adobe_images") {
    stmt = db.prepare("PRAGMA table_info(Adobe_images)");
  } else {
    return false;
  }
  if (!stmt) return false;
  const std::string wanted = trevanoke::base::ascii_lowercase(column);
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return false;
    auto name = stmt->text(1);
    if (name && trevanoke::base::ascii_lowercase(*name) == wanted) return true;
  }
}

std::optional<fs::path> resolve_catalog_photo_path(const fs::path& catalog_folder,
                                                   std::string_view root,
                                                   std::string_view relative_root,
                                                   std::string_view path_from_root,
                                                   std::string_view file_name) {
  // A leading separator would make this part absolute, and joining an absolute path discards the
  // root before it: /photos joined with /2024 gives /2024.
  while (!path_from_root.empty() &&
         (path_from_root.front() == '/' || path_from_root.front() == '\\')) {
    path_from_root.remove_prefix(1);
  }
  const fs::path first =
      fs::path(std::string(root)) / std::string(path_from_root) / std::string(file_name);
  if (is_plain_file(first)) return first;
  const std::string_view rel = trevanoke::base::trim(relative_root);
  // The stored root may not exist on this machine, so the path relative to the catalog's folder is
  // tried next, if the row has one.
  if (!rel.empty()) {
    const fs::path second =
        catalog_folder / std::string(rel) / std::string(path_from_root) / std::string(file_name);
    if (is_plain_file(second)) return second;
  }
  return std::nullopt;
}

// For Trip.lrcat the folder "Trip Smart Previews.lrdata" beside the catalog is preferred. Failing
// that, the first folder met whose name ends in "Smart Previews.lrdata" is taken, in whatever
// order the directory lists them.
std::optional<fs::path> find_smart_previews_folder(const fs::path& catalog) {
  const fs::path parent = catalog.parent_path();
  if (parent.empty() && !catalog.has_filename()) return std::nullopt;
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  const std::string name = catalog.filename().string();
  std::string stem = name;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0)
    stem = name.substr(0, dot);
  if (trevanoke::base::is_valid_utf8(stem)) {
    const fs::path candidate = folder / (stem + " Smart Previews.lrdata");
    if (is_plain_folder(candidate)) return candidate;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_entry& e : it) {
    const std::string n = e.path().filename().string();
    if (is_plain_folder(e.path()) && trevanoke::base::is_valid_utf8(n) && n.size() >= 21 &&
        n.ends_with("Smart Previews.lrdata")) {
      return e.path();
    }
  }
  return std::nullopt;
}

// The id ABCD1234 leads to A/ABCD/ABCD1234.dng. Ids of three characters or fewer are refused
// because the second folder takes four, and non-ASCII ids because the pieces are cut by bytes. The
// upper-case spelling is tried first, then the id as stored, which matters on file systems that
// tell case apart.
std::optional<fs::path> smart_preview_path(const fs::path& folder, std::string_view id_global) {
  const std::string x(trevanoke::base::trim(id_global));
  if (x.size() <= 3) return std::nullopt;
  for (char c : x) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::string u = x;
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto candidate = [&folder](const std::string& id) {
    return folder / id.substr(0, 1) / id.substr(0, 4) / (id + ".dng");
  };
  if (is_plain_file(candidate(u))) return candidate(u);
  if (u != x && is_plain_file(candidate(x))) return candidate(x);
  return std::nullopt;
}

std::expected<TrainingResult, std::string> read_lightroom_catalog_samples(
    const TrainingInput& in, std::string_view catalog_text) {
  auto start = start_training(in, true);
  if (!start) return std::unexpected(start.error());
  const fs::path catalog{std::string(catalog_text)};
  if (!is_plain_file(catalog)) {
    return std::unexpected(message("Selected Lightroom catalog file was not found."));
  }
  if (in.events)
    emit_training_progress(*in.events, 0, 1, "Reading Lightroom catalog (read-only)\u2026");

  std::vector<CatalogEntry> entries;
  uint64_t rows = 0, unreachable = 0, not_colour_edited = 0;
  {
    // The connection and the statement live only in this block, so they are gone before the photos
    // are read.
    auto db = sql::Connection::open_read_only(catalog);
    if (!db) {
      return std::unexpected(fmt::format(
          "Could not open Lightroom catalog read-only ({}). If it is open in Lightroom, export "
          "your selected photos via File \u2192 Export as Catalog\u2026 first.",
          db.error().message));
    }
    const bool id_global = catalog_has_column(*db, "AgLibraryFile", "id_global");
    const bool capture_time = catalog_has_column(*db, "Adobe_images", "captureTime");
    // The temporary table has to exist before the query is prepared, because the query names it.
    // If either step fails, the message below carries that step's own error.
    auto indexed = db->execute_batch(kSettingsIndex);
    auto stmt = indexed ? prepare_catalog_query(*db, id_global, capture_time)
                        : sql::SqlResult<sql::Statement>(std::unexpected(indexed.error()));
    if (!stmt) {
      return std::unexpected(
          fmt::format("That file does not look like a Lightroom Classic .lrcat catalog ({}).",
                      stmt.error().message));
    }
    const fs::path catalog_folder =
        catalog.parent_path().empty() ? fs::path(".") : catalog.parent_path();
    const auto previews = find_smart_previews_folder(catalog);
    bool first = true;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        // An error on the first step fails the run. After that, an error ends the scan and the
        // entries gathered so far are kept.
        if (first)
          return std::unexpected("Could not query Lightroom catalog: " + row.error().message);
        break;
      }
      first = false;
      if (!*row) break;
      std::string cols[7];
      bool readable = true;
      for (int c = 0; c < 7 && readable; ++c) {
        auto t = stmt->text(c);
        if (!t) {
          readable = false;
        } else {
          cols[c] = std::move(*t);
        }
      }
      if (!readable) continue;
      ++rows;
      if (rows % 128 == 0 && in.cancel.is_cancelled()) {
        return std::unexpected(message("Lightroom catalog training canceled."));
      }
      if (rows % 250 == 0 && in.events) {
        emit_training_progress(
            *in.events, 0, 1,
            fmt::format("Reading Lightroom catalog ({} photos scanned)\u2026", rows));
      }
      CatalogEntry e;
      e.file_name = cols[3];
      e.path_from_root = cols[2];
      e.id_global = cols[4];
      e.develop_settings = cols[6];
      e.photo_file = resolve_catalog_photo_path(catalog_folder, cols[0], cols[1], cols[2], cols[3]);
      if (previews) e.smart_preview = smart_preview_path(*previews, cols[4]);
      if (!e.photo_file && !e.smart_preview) {
        ++unreachable;
        continue;
      }
      // Without a reachable original the catalog's file name decides the type. The Smart Preview's
      // own name would not do, as its .dng ending would make a JPEG look raw.
      const fs::path type_path = e.photo_file ? *e.photo_file : fs::path(cols[3]);
      if (!raw_engine::is_supported_photo_path(type_path)) {
        ++unreachable;
        continue;
      }
      e.is_raw = raw_engine::is_raw_photo_path(type_path);
      const std::string_view settings = trevanoke::base::trim(cols[6]);
      if (!settings.empty()) {
        auto fields = trevanoke::interop::parse_lightroom_develop_settings(settings);
        // Text that is empty or does not parse leaves catalog_edits unset, and the entry stays in
        // so that read_catalog_photo can look for edits in the XMP.
        if (fields) {
          if (trevanoke::interop::lightroom_edit_is_grayscale(*fields)) {
            ++not_colour_edited;
            continue;
          }
          auto edits = catalog_edits_of(settings, e.is_raw);
          if (edits && edits_count(edits->edits, e.is_raw, edits->raw_wb_set)) {
            e.catalog_edits = edits->edits;
            e.raw_wb_set = edits->raw_wb_set;
          } else if (!(e.photo_file && has_xmp_sidecar(*e.photo_file))) {
            // No sidecar can supply edits either, so the photo is dropped here. With a sidecar it
            // stays, and its XMP is read later.
            ++not_colour_edited;
            continue;
          }
        }
      }
      if (auto t = aa::parse_capture_time(cols[5])) e.capture_unix = t->unix_seconds;
      entries.push_back(std::move(e));
    }
  }
  if (entries.empty()) {
    // One reachable photo turned away for its edits is enough to choose the colour message, even
    // if others were unreachable.
    return std::unexpected(message(not_colour_edited > 0 ? kNoColourEdits : kNoAccessiblePhotos));
  }
  // Undated photos come first, then dated ones by capture time, with folder and file name breaking
  // ties. Sorting comes before the limit, so the limit works on a repeatable order and not on the
  // query's, which sets no order for its rows.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) {
                     if (a.capture_unix.has_value() != b.capture_unix.has_value())
                       return !a.capture_unix.has_value();
                     if (a.capture_unix && *a.capture_unix != *b.capture_unix)
                       return *a.capture_unix < *b.capture_unix;
                     if (a.path_from_root != b.path_from_root)
                       return a.path_from_root < b.path_from_root;
                     return a.file_name < b.file_name;
                   });
  entries = limit_to_max_samples(std::move(entries), in.max_samples);

  ReadRun run;
  prepare_read_run(run, in, *start, entries.size(), "Reading Lightroom edits", true);
  // The lambda holds entries by reference and indexes into it, so the list must keep its size and
  // order while the phase runs.
  GatheredSamples g = run_reading_phase(
      run, [&entries](ReadRun& r, std::size_t i) { return read_catalog_photo(r, entries, i); });
  // Rows turned away during the scan never reached the reading phase, so they are added to its
  // skipped count here.
  g.skipped += unreachable + not_colour_edited;
  return finish_training_run(std::move(*start), std::move(g), in, kNoColourEdits);
}

}  // namespace pelquora::app::ai_adjust
