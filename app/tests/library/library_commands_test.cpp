#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/library/collections.h"
#include "app/library/folder_scan.h"
#include "app/library/library_commands.h"
#include "app/library/photo_cache.h"
#include "app/tests/library/library_fixture.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::library {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;

class LibraryCommandsTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    register_library_commands(d);
    library_services().read_photo_facts = [](AppState&, const fs::path&, bool) {
      return PhotoFacts{.width = 30, .height = 20};
    };
  }
  static std::string quoted(const std::string& s) {
    std::string out;
    bjson::append_quoted(out, s);
    return out;
  }
  bjson::Value run_ok(const std::string& name, const std::string& args) {
    auto r = d.run(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    auto v = bjson::parse(r ? *r : "null");
    return v ? *v : bjson::Value();
  }
  std::string run_err(const std::string& name, const std::string& args) {
    auto r = d.run(name, args);
    EXPECT_FALSE(r) << name;
    return r ? "" : r.error();
  }
  std::string new_collection(const std::string& name, const std::string& folder) {
    auto e = create_collection_row(*lib, CreateCollectionInput{.name = name, .folder_path = folder});
    EXPECT_TRUE(e);
    return e ? e->id : "";
  }
  std::shared_ptr<pelquora::app::testing::RecordingSink> events =
      std::make_shared<pelquora::app::testing::RecordingSink>();
  Dispatcher d{[this] { return state; }, events};
};

TEST_F(LibraryCommandsTest, RegisteredInTheApplicationTable) {
  Dispatcher all([this] { return state; }, events);
  register_all_commands(all);
  for (const char* name : {"open_folder", "open_collection", "create_collection", "get_session",
                           "remove_recent_folder", "list_collections", "find_collection_by_folder",
                           "update_collection", "relocate_collection", "delete_collection",
                           "set_collection_last_tab", "save_current_folder_as_collection",
                           "reveal_folder"}) {
    EXPECT_TRUE(all.has(name)) << name;
  }
}

TEST_F(LibraryCommandsTest, ListFindAndUpdate) {
  EXPECT_TRUE(run_ok("list_collections", "{}").as_array().empty());
  const std::string folder = make_folder("a");
  EXPECT_TRUE(run_ok("find_collection_by_folder", "{\"path\":" + quoted(folder) + "}").is_null());
  const std::string id = new_collection("A", folder);
  auto found = run_ok("find_collection_by_folder", "{\"path\":" + quoted(folder + "/") + "}");
  EXPECT_EQ(found.find("id")->as_string(), id);
  auto list = run_ok("list_collections", "{}");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].as_object().size(), 21u);

  auto same = run_ok("update_collection", "{\"input\":{\"id\":\"" + id + "\"}}");
  EXPECT_EQ(same.find("name")->as_string(), "A");
  auto updated = run_ok("update_collection",
                        "{\"input\":{\"id\":\"" + id + "\",\"name\":\"  \",\"notes\":\"  \","
                        "\"tags\":[\"x, y\"],\"archived\":null,\"profileId\":null}}");
  EXPECT_EQ(updated.find("name")->as_string(), "A");
  EXPECT_EQ(updated.find("notes")->as_string(), "");
  EXPECT_EQ(updated.find("tags")->as_array().size(), 2u);
  EXPECT_FALSE(updated.find("archived")->as_bool());
  EXPECT_EQ(run_err("update_collection", "{\"input\":{\"id\":\"nope\"}}"), "Collection not found.");
  EXPECT_TRUE(run_err("update_collection", "{\"input\":{\"name\":\"x\"}}").starts_with("invalid args `input` for command `update_collection`"));
  EXPECT_TRUE(run_err("update_collection", "{\"input\":{\"id\":null}}").starts_with("invalid args `input`"));
}

TEST_F(LibraryCommandsTest, ProfileSwitchOnlyForTheLinkedCollection) {
  std::vector<std::string> activated;
  library_services().activate_profile = [&](AppState&, const std::string& p) { activated.push_back(p); };
  const std::string linked = new_collection("L", make_folder("l"));
  const std::string other = new_collection("O", make_folder("o"));
  {
    std::lock_guard lock(state->session_mutex);
    state->session.collection_id = linked;
  }
  run_ok("update_collection", "{\"input\":{\"id\":\"" + other + "\",\"profileId\":\"p1\"}}");
  run_ok("update_collection", "{\"input\":{\"id\":\"" + linked + "\",\"profileId\":null}}");
  run_ok("update_collection", "{\"input\":{\"id\":\"" + linked + "\",\"name\":\"n\"}}");
  EXPECT_TRUE(activated.empty());
  run_ok("update_collection", "{\"input\":{\"id\":\"" + linked + "\",\"profileId\":\" p2 \"}}");
  EXPECT_EQ(activated, std::vector<std::string>{"p2"});
}

TEST_F(LibraryCommandsTest, RelocateDeleteAndLastTab) {
  const std::string folder = make_folder("r");
  const std::string moved = make_folder("r2");
  const std::string id = new_collection("R", folder);
  {
    std::lock_guard lock(state->session_mutex);
    state->session.collection_id = id;
    state->session.folder = folder;
  }
  auto r = run_ok("relocate_collection", "{\"id\":\"" + id + "\",\"newFolderPath\":" + quoted(moved) + "}");
  EXPECT_EQ(r.find("folderPath")->as_string(), moved);
  EXPECT_NE(run_err("relocate_collection", "{\"id\":\"" + id + "\"}").find("missing required key newFolderPath"),
            std::string::npos);
  EXPECT_TRUE(run_ok("set_collection_last_tab", "{\"id\":\"" + id + "\",\"tab\":\"Cull\"}").is_null());
  EXPECT_TRUE(run_ok("set_collection_last_tab", "{\"id\":\"" + id + "\",\"tab\":\"edit\"}").is_null());
  EXPECT_EQ((*read_collection_row(*lib, id))->last_tab, "edit");
  EXPECT_TRUE(run_ok("delete_collection", "{\"id\":\"" + id + "\"}").is_null());
  EXPECT_TRUE(run_ok("delete_collection", "{\"id\":\"unknown\"}").is_null());
  std::lock_guard lock(state->session_mutex);
  EXPECT_FALSE(state->session.collection_id);
  EXPECT_EQ(state->session.folder, std::optional<std::string>(folder));
}

TEST_F(LibraryCommandsTest, SaveCurrentFolderAsCollection) {
  const std::string input = "{\"input\":{\"name\":\"Saved\",\"folderPath\":\"ignored\"}}";
  EXPECT_EQ(run_err("save_current_folder_as_collection", input), "No shoot folder is currently open.");
  EXPECT_TRUE(run_err("save_current_folder_as_collection", "{\"input\":{\"name\":\"x\"}}").starts_with("invalid args `input`"));

  const std::string folder = make_folder("open");
  write_file(fs::path(folder) / "a.jpg", "aaaa");
  write_file(fs::path(folder) / "b.jpg", "bbbbbb");
  auto opened = open_shoot_folder(events, folder, std::nullopt, state);
  ASSERT_TRUE(opened);
  {
    std::lock_guard lock(state->session_mutex);
    state->session.photos[0].cull = CullResult{.status = CullStatus::kKeep};
    state->session.photos[1].flag = 1;
  }
  auto saved = run_ok("save_current_folder_as_collection", input);
  EXPECT_EQ(saved.find("name")->as_string(), "Saved");
  EXPECT_EQ(saved.find("folderPath")->as_string(), folder);
  EXPECT_EQ(saved.find("photoCount")->as_unsigned(), 2u);
  EXPECT_EQ(saved.find("pickedCount")->as_unsigned(), 1u);
  EXPECT_EQ(saved.find("status")->as_string(), "culled");
  EXPECT_TRUE(saved.find("hasCover")->as_bool());
  const std::string id = saved.find("id")->as_string();
  auto summary = read_last_cull_summary(*lib, id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->engine_used, "Fast Built-in Engine");
  EXPECT_EQ(read_cached_photos(*lib, id).size(), 2u);
  {
    std::lock_guard lock(state->session_mutex);
    EXPECT_EQ(state->session.collection_id, std::optional<std::string>(id));
  }
}

TEST_F(LibraryCommandsTest, RevealFolderRefusesMissingFolders) {
  write_file(dir.path() / "file.txt", "x");
  EXPECT_EQ(run_err("reveal_folder", "{\"path\":" + quoted(" " + (dir.path() / "file.txt").string() + " ") + "}"),
            "Folder does not exist on this computer: " + (dir.path() / "file.txt").string());
  std::string opened;
  library_services().open_with_system = [&](const std::string& f) -> std::expected<void, std::string> {
    opened = f;
    return {};
  };
  const std::string folder = make_folder("show me");
  EXPECT_TRUE(run_ok("reveal_folder", "{\"path\":" + quoted("\t" + folder + " ") + "}").is_null());
  EXPECT_EQ(opened, folder);
}

}  // namespace
}  // namespace pelquora::app::library
