// A temporary data folder with an opened library, an application state that holds it, shoot
// folders with small files (and real JPEGs made by cjpeg), direct SQL on the library file for
// arranging faults, and a variant with one collection over a shoot folder.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/library/collections.h"
#include "app/library/image_requests.h"
#include "app/library/library_database.h"
#include "app/library/library_services.h"
#include "app/tests/test_support.h"

extern "C" char** environ;

namespace pelquora::app::library::testing {

// Writes an 8 x 8 JPEG of one grey level at `out` (any name bytes) with cjpeg, libjpeg-turbo's
// own encoder. False when cjpeg cannot be run or fails.
inline bool write_jpeg_with_cjpeg(const std::filesystem::path& out, unsigned char shade) {
  const std::filesystem::path ppm = out.parent_path() / ".cjpeg-input.ppm";
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n8 8\n255\n" << std::string(8 * 8 * 3, static_cast<char>(shade));
  }
  std::string program = "cjpeg", flag = "-outfile", target = out.native(), input = ppm.native();
  char* argv[] = {program.data(), flag.data(), target.data(), input.data(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, "cjpeg", nullptr, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
  std::filesystem::remove(ppm);
  return status == 0 && std::filesystem::is_regular_file(out);
}

// The services a test replaces one function at a time; a function left empty answers as the
// photo library's default does.
struct ServiceScripts {
  std::function<PhotoFacts(AppState&, const std::filesystem::path&, bool)> read_photo_facts;
  std::function<XmpPhotoState(const std::filesystem::path&, bool, float, float)>
      read_xmp_photo_state;
  std::function<std::expected<JpegBytes, ImageError>(AppState&, const PhotoEntry&, uint32_t)>
      render_thumbnail_image;
  std::function<std::expected<JpegBytes, ImageError>(AppState&, uint64_t, const PhotoEntry&,
                                                     uint32_t, bool)>
      render_preview_image;
  // A preview render that also sees the request's cancel flag; wins over render_preview_image.
  std::function<std::expected<JpegBytes, ImageError>(const PhotoEntry&, uint32_t, bool,
                                                     const trevanoke::base::CancelFlag*)>
      render_preview_watching;
  std::function<std::optional<CullSummary>(const std::vector<PhotoEntry>&)> rebuild_cull_summary;
  std::function<void(AppState&, const std::string&)> activate_profile;
  std::function<std::expected<void, std::string>(const std::string&)> open_with_system;
};

class ScriptedEngine : public PlaceholderEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<ServiceScripts> s) : s_(std::move(s)) {}
  PhotoFacts read_photo_facts(AppState& st, const std::filesystem::path& p,
                              bool raw) const override {
    return s_->read_photo_facts ? s_->read_photo_facts(st, p, raw)
                                : PlaceholderEngine::read_photo_facts(st, p, raw);
  }
  XmpPhotoState read_xmp_photo_state(const std::filesystem::path& p, bool known, float t,
                                     float tint) const override {
    return s_->read_xmp_photo_state ? s_->read_xmp_photo_state(p, known, t, tint)
                                    : PlaceholderEngine::read_xmp_photo_state(p, known, t, tint);
  }
  std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState& st, const PhotoEntry& ph,
                                                              uint32_t edge) const override {
    return s_->render_thumbnail_image ? s_->render_thumbnail_image(st, ph, edge)
                                      : PlaceholderEngine::render_thumbnail_image(st, ph, edge);
  }
  std::expected<JpegBytes, ImageError> render_preview_image(
      AppState& st, uint64_t g, const PhotoEntry& ph, uint32_t edge, bool before,
      const trevanoke::base::CancelFlag* cancel) const override {
    if (s_->render_preview_watching) return s_->render_preview_watching(ph, edge, before, cancel);
    return s_->render_preview_image
               ? s_->render_preview_image(st, g, ph, edge, before)
               : PlaceholderEngine::render_preview_image(st, g, ph, edge, before, cancel);
  }

 private:
  std::shared_ptr<ServiceScripts> s_;
};

class ScriptedAi : public BuiltInAi {
 public:
  explicit ScriptedAi(std::shared_ptr<ServiceScripts> s) : s_(std::move(s)) {}
  std::optional<CullSummary> rebuild_cull_summary(
      const std::vector<PhotoEntry>& photos) const override {
    return s_->rebuild_cull_summary ? s_->rebuild_cull_summary(photos)
                                    : BuiltInAi::rebuild_cull_summary(photos);
  }
  void activate_profile(AppState& st, const std::string& id) const override {
    if (s_->activate_profile) s_->activate_profile(st, id);
  }

 private:
  std::shared_ptr<ServiceScripts> s_;
};

class ScriptedOpener : public DesktopOpener {
 public:
  explicit ScriptedOpener(std::shared_ptr<ServiceScripts> s) : s_(std::move(s)) {}
  std::expected<void, std::string> open_folder(const std::string& folder) const override {
    return s_->open_with_system ? s_->open_with_system(folder) : DesktopOpener::open_folder(folder);
  }

 private:
  std::shared_ptr<ServiceScripts> s_;
};

// The photo library's services over the scripts, with the library database.
inline Services scripted_services(const std::shared_ptr<ServiceScripts>& scripts,
                                  std::shared_ptr<Library> library) {
  Services s;
  s.engine = std::make_shared<ScriptedEngine>(scripts);
  s.ai = std::make_shared<ScriptedAi>(scripts);
  s.opener = std::make_shared<ScriptedOpener>(scripts);
  s.library = std::move(library);
  // The tests that want thumbnails made ahead ask for them.
  s.images = std::make_shared<LibraryImages>(false);
  return s;
}

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    state->data_dir = dir.path() / "data";
    auto opened = open_library_database(state->data_dir);
    ASSERT_TRUE(opened) << opened.error();
    lib = *opened;
    state->services = scripted_services(scripts, lib);
  }

  // A folder under the temporary folder, created with its parents.
  std::string make_folder(const std::string& name) {
    auto p = dir.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  static void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Runs SQL on the library file through a connection of its own (for arranging faults).
  void raw_sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((state->data_dir / "library.sqlite").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  pelquora::app::testing::TempDir dir;
  std::shared_ptr<ServiceScripts> scripts = std::make_shared<ServiceScripts>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<Library> lib;
};

// The library with one collection "S" over the empty shoot folder "shoot".
class CollectionFixture : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    folder = make_folder("shoot");
    auto e = create_collection_row(*lib, CreateCollectionInput{.name = "S", .folder_path = folder});
    ASSERT_TRUE(e);
    id = e->id;
  }
  std::string folder, id;
};

}  // namespace pelquora::app::library::testing
