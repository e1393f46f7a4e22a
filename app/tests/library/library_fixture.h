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
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/library/collections.h"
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

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    library_services() = default_library_services();
    state = std::make_shared<AppState>();
    state->data_dir = dir.path() / "data";
    auto opened = open_library_database(state->data_dir);
    ASSERT_TRUE(opened) << opened.error();
    lib = *opened;
    state->library = lib;
  }
  void TearDown() override { library_services() = default_library_services(); }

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
