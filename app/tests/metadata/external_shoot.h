// What the tests of another program's changes share: exiftool as the other program, the photos
// of a reply, and a shoot folder opened in the application as start-up composes it (the sample
// files are in test_files.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "app/dispatcher.h"
#include "app/photo_id.h"
#include "app/tests/composed_app.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata::test_files {

inline void exiftool_sets(const std::filesystem::path& file, const std::string& assignments) {
  run("exiftool -q -q -m -overwrite_original " + assignments + " " + quoted(file));
}

// The photo of a reply (a photo, a list of them, or a record with `photos`) with the id.
inline const trevanoke::base::json::Value* photo_with(const trevanoke::base::json::Value& reply,
                                                      const std::string& id) {
  if (reply.is_object()) {
    if (const auto* photos = reply.find("photos")) return photo_with(*photos, id);
    const auto* own = reply.find("id");
    return own && own->as_string() == id ? &reply : nullptr;
  }
  if (!reply.is_array()) return nullptr;
  for (const auto& p : reply.as_array())
    if (p.find("id")->as_string() == id) return &p;
  return nullptr;
}

// The session's edits of a photo with one slider set, as the page sends them.
inline std::string edits_with(Dispatcher& d, const std::string& id, const std::string& key,
                              double value) {
  const auto session = ok(d, "get_session", "{}");
  const auto* photo = photo_with(*session.find("photos"), id);
  if (!photo) return "{}";
  return edits_json_with(trevanoke::base::json::write(*photo->find("edits")), key, value);
}

// A Sync Batch of the photo's edits with one slider set, over that photo alone, as the page
// sends it: the reply.
inline trevanoke::base::json::Value sync_one(Dispatcher& d, const std::string& id,
                                             const std::string& key, double value) {
  return ok(d, "apply_edits_batch",
            R"({"ids":[")" + id + R"("],"edits":)" + edits_with(d, id, key, value) +
                R"(,"includeWb":false})");
}

inline bool have_files(std::initializer_list<std::filesystem::path> files) {
  for (const auto& f : files)
    if (!std::filesystem::exists(f)) return false;
  return have("exiftool");
}

// A "shoot" folder in a scratch folder, made of copies of sample files under their names, and
// the application as start-up composes it beside the folder, once `open()` has opened it: its
// dispatcher, its state, the events it sent the page and the open's reply.
struct Shoot {
  testing::TempDir dir;
  std::filesystem::path folder = dir.path() / "shoot";
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> app;
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  trevanoke::base::json::Value opened;

  explicit Shoot(std::initializer_list<std::pair<std::filesystem::path, const char*>> copies) {
    std::filesystem::create_directories(folder);
    for (const auto& [source, name] : copies) testing::copy_writable(source, folder / name);
  }
  std::filesystem::path operator/(const char* name) const { return folder / name; }
  std::string id(const char* name) const { return photo_id_for_path(folder / name); }

  void open() {
    auto composed = testing::composed_app(dir.path() / "app", &state, events);
    ASSERT_TRUE(composed) << composed.error();
    app = std::move(*composed);
    opened = reopen();
  }
  trevanoke::base::json::Value reopen() {
    return ok(*app, "open_folder", R"({"path":")" + folder.string() + R"("})");
  }
};

}  // namespace pelquora::app::metadata::test_files
