// The external-editor configuration file (loading that never fails, the normalised save, its
// exact text and a failed save that keeps the old file) and the detection of editors from the
// desktop entries of a temporary XDG tree, through the commands.
#include "app/export_jobs/external_editors.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "app/export_jobs/export_commands.h"
#include "app/tests/test_support.h"

namespace pelquora::app::export_jobs {
namespace {

namespace fs = std::filesystem;

// Reads the file byte for byte, so the comparisons below see line ends and invalid UTF-8 as they
// are stored. A file that cannot be opened reads as the empty string, the same as an empty one.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The members depend on their order: `state` takes its folder from `dir`, and `d` hands out
// `state`. They are built from top to bottom and destroyed in reverse, so the temporary folder
// outlives what uses it.
class ExternalEditorFiles : public ::testing::Test {
 protected:
  void SetUp() override { register_export_commands(d); }
  // Replaces the whole file, so a test can call it again and again. The stream is a temporary that
  // closes at the end of the statement, which puts the text on disk before the loader runs.
  void write_config(const std::string& text) {
    fs::create_directories(data());
    std::ofstream(data() / kExternalEditorsFile, std::ios::binary) << text;
  }
  fs::path data() const { return dir.path() / "data"; }
  testing::TempDir dir;
  // The state's data folder is the one `data()` names, so a command run through `d` and a direct
  // call with `data()` work on the same file.
  std::shared_ptr<AppState> state = [this] {
    auto s = std::make_shared<AppState>();
    s->data_dir = dir.path() / "data";
    return s;
  }();
  Dispatcher d{[this] { return state; }, std::make_shared<testing::RecordingSink>()};
};

TEST_F(ExternalEditorFiles, BadFilesLoadAsTheDefault) {
  // The texts are, in order: an empty file, a byte order mark before valid JSON, text after the
  // closing brace, an editor with no name, a repeated key, a colour space that is a number, and a
  // path with a byte that is not UTF-8.
  const char* bad[] = {
      "",
      "\xEF\xBB\xBF{\"editors\":[]}",
      R"({"editors":[]} x)",
      R"({"editors":[{"path":"/usr/bin/gimp"}]})",
      R"({"editors":[],"editors":[]})",
      R"({"editors":[],"colorSpace":3})",
      "{\"editors\":[{\"path\":\"/a\xFF\",\"name\":\"\"}]}",
  };
  for (const char* text : bad) {
    write_config(text);
    const ExternalEditorConfig c = load_external_editor_config(data());
    EXPECT_TRUE(c.editors.empty()) << text;
    EXPECT_EQ(c.color_space, "prophoto") << text;
    EXPECT_EQ(read(data() / kExternalEditorsFile), text);  // never touched
  }
  // Loading completes blank names and keeps everything else as stored; the array form works.
  write_config(R"([[{"path":" /opt/Photo 2/Photo.bin","name":"  "},["/",""]]] )");
  // In the array form the outer array holds the editor list, and an editor may itself be a [path,
  // name] pair; the colour space left out takes its default. The blank name becomes "Photo", the
  // last path component without ".bin", while the path keeps its leading blank. "/" has no last
  // component, so the whole path serves as the name.
  const ExternalEditorConfig c = load_external_editor_config(data());
  ASSERT_EQ(c.editors.size(), 2u);
  EXPECT_EQ(c.editors[0].path, " /opt/Photo 2/Photo.bin");
  EXPECT_EQ(c.editors[0].name, "Photo");
  EXPECT_EQ(c.editors[1].name, "/");
  EXPECT_EQ(c.color_space, "prophoto");
  // Loading does not normalise: "ADOBE_RGB" and the blanks around G come back as stored, where a
  // save would rewrite such a colour space. The unknown key "x" is ignored and the order of the
  // keys does not matter.
  write_config(R"({"colorSpace":"ADOBE_RGB","editors":[{"name":" G ","path":"/g","x":1}]})");
  EXPECT_EQ(load_external_editor_config(data()).color_space, "ADOBE_RGB");
  EXPECT_EQ(load_external_editor_config(data()).editors[0].name, " G ");
}

TEST_F(ExternalEditorFiles, SaveNormalisesAndGetReadsItBack) {
  // Without a file the get answers the default and makes no file.
  auto got = d.run("get_external_editor_config", "{}");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The 48 characters are the reply up to the end of the config object. Only this prefix is
  // compared because the reply goes on with further members.
  EXPECT_EQ((**got).substr(0, 48), R"({"config":{"editors":[],"colorSpace":"prophoto"})");
  EXPECT_FALSE(fs::exists(data() / kExternalEditorsFile));

  // Saved editors are executables that exist (the paths are made under a temporary folder).
  const std::string opt = (dir.path() / "opt").string();
  // Puts the temporary folder in place of each "/opt" in a text. The search resumes after the
  // inserted path, which itself ends in "/opt"; resuming at the match would find it again and
  // never end.
  const auto at = [&](std::string text) {
    for (std::size_t i = 0; (i = text.find("/opt", i)) != std::string::npos; i += opt.size())
      text.replace(i, 4, opt);
    return text;
  };
  // The files must exist with the execute bit before the save, which refuses other paths. tool.sh
  // and TOOL.SH differ in case alone and are meant to be two files, so the file system has to tell
  // case apart.
  for (const char* p : {"/opt/Tool/tool.sh", "/opt/krita/bin/krita", "/opt/Tool/TOOL.SH"}) {
    fs::create_directories(fs::path(at(p)).parent_path());
    std::ofstream(at(p)) << "#!/bin/sh\n";
    fs::permissions(at(p), fs::perms::owner_all);
  }
  // Five editors go in and three are kept. The second, once its blanks and final slash are gone,
  // equals the first and is dropped, so the name "A" wins over "B"; the third has a blank path and
  // is dropped; krita gets its blank name from its path. The colour space is trimmed and brought
  // to its stored spelling.
  auto saved =
      d.run("save_external_editor_config",
            at(R"({"config":{"editors":[{"path":"/opt/Tool/tool.sh","name":"A"},)"
               R"({"path":"  /opt/Tool/tool.sh/ ","name":"B"},{"path":"  ","name":"C"},)"
               R"({"path":"/opt/krita/bin/krita","name":" "},)"
               R"({"path":"/opt/Tool/TOOL.SH","name":"Ü \\ x"}],"colorSpace":" AdobeRGB "}})"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string expected_reply =
      at(R"({"editors":[{"path":"/opt/Tool/tool.sh","name":"A"},)"
         R"({"path":"/opt/krita/bin/krita","name":"krita"},)"
         R"({"path":"/opt/Tool/TOOL.SH","name":"Ü \\ x"}],"colorSpace":"adobeRgb"})");
  EXPECT_EQ(**saved, expected_reply);
  // The whole text is compared, so the two-space indent, path before name, the unescaped Ü and the
  // absence of a final line break are all part of the format.
  EXPECT_EQ(
      read(data() / kExternalEditorsFile),
      at("{\n  \"editors\": [\n    {\n      \"path\": \"/opt/Tool/tool.sh\",\n      \"name\": "
         "\"A\"\n    },\n    {\n      \"path\": \"/opt/krita/bin/krita\",\n      \"name\": "
         "\"krita\"\n    },\n    {\n      \"path\": \"/opt/Tool/TOOL.SH\",\n      \"name\": "
         "\"Ü \\\\ x\"\n    }\n  ],\n  \"colorSpace\": \"adobeRgb\"\n}"));
  got = d.run("get_external_editor_config", "{}");
  ASSERT_TRUE(got.has_value());
  // The 11 is the ten characters of {"config": and the comma after the object. The config read
  // back must equal the save's reply exactly.
  EXPECT_EQ((**got).substr(0, 11 + expected_reply.size()), R"({"config":)" + expected_reply + ",");

  // An unknown or empty colour space is no error: it is stored as "prophoto". Blanks inside a name
  // count, so "Adobe RGB" is unknown although "adobe_rgb" is accepted.
  const std::pair<const char*, const char*> spaces[] = {{"srgb", "srgb"},
                                                        {"adobe_rgb", "adobeRgb"},
                                                        {"Adobe RGB", "prophoto"},
                                                        {"Display P3", "prophoto"},
                                                        {"", "prophoto"}};
  for (const auto& [given, stored] : spaces) {
    // Each save has no editors and replaces the list saved before it. The last pair leaves an
    // empty list with "prophoto", which is the text the check after the loop expects.
    auto r = save_external_editor_config_file(data(), {{}, given});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->color_space, stored) << given;
  }
  EXPECT_EQ(read(data() / kExternalEditorsFile),
            "{\n  \"editors\": [],\n  \"colorSpace\": \"prophoto\"\n}");
  // A value that does not decode is the layer's argument error.
  EXPECT_EQ(d.run("save_external_editor_config", R"({"config":{"colorSpace":"srgb"}})")
                .error()
                .substr(0, 63),
            "invalid args `config` for command `save_external_editor_config`");
}

TEST_F(ExternalEditorFiles, AFailedSaveKeepsWhatWasThereAndLeavesNoTemporaryFile) {
  // The file's place is taken by a folder that the replacement cannot move over.
  fs::create_directories(data() / kExternalEditorsFile / "inside");
  auto r = save_external_editor_config_file(data(), {});
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(data() / kExternalEditorsFile / "inside"));
  // The one entry left is the folder that took the file's place; a temporary file left behind by
  // the failed save would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 1);
  // A data folder that cannot be made.
  std::ofstream(dir.path() / "file") << "x";
  // "file" is a regular file, so no folder can be made beneath it and the save fails before there
  // is anything to replace.
  r = save_external_editor_config_file(dir.path() / "file" / "data", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().substr(0, 13), "Could not cre");
}

TEST(EditorNames, FromPaths) {
  // The name is the last component without its last extension: "gimp-2.10" loses ".10" and
  // "archive.tar.gz" only ".gz". A trailing slash is ignored and a leading dot starts no
  // extension. Where no usable component exists, as in "/" or "/a/..", the path itself is the
  // name.
  const std::pair<const char*, const char*> names[] = {{"/usr/bin/gimp-2.10", "gimp-2"},
                                                       {"/opt/Tools/", "Tools"},
                                                       {"/a/archive.tar.gz", "archive.tar"},
                                                       {"/a/.hidden", ".hidden"},
                                                       {"/", "/"},
                                                       {"", ""},
                                                       {"/a/..", "/a/.."},
                                                       {"krita", "krita"}};
  for (const auto& [path, name] : names)
    EXPECT_EQ(editor_name_from_editor_path(path), name) << path;
}

// A desktop entry in `dir`.
void entry(const fs::path& dir, const std::string& file, const std::string& body) {
  // Written in binary, so the carriage returns and the invalid byte in some of the entries below
  // reach the parser unchanged.
  fs::create_directories(dir);
  std::ofstream(dir / file, std::ios::binary) << body;
}
fs::path program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(EditorDetection, FindsImageEditorsOfTheDesktopEntriesAndSkipsBrokenOnes) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home" / "applications";
  const fs::path system = dir.path() / "sys" / "applications";
  const fs::path gimp = program(dir.path() / "bin" / "gimp-2.10");
  const fs::path krita = program(dir.path() / "opt" / "Krita App" / "krita");
  const fs::path plain = dir.path() / "bin" / "not-executable";
  std::ofstream(plain) << "";
  program(dir.path() / "path" / "pinta");
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "home").string());
  // Of the three folders, the relative one is ignored and "sys/" is the same folder as "sys", so
  // the list checked below holds the system folder once, after the home folder.
  testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() / "sys").string() +
                                                    ":relative:" + (dir.path() / "sys/").string());
  testing::ScopedEnv path("PATH", (dir.path() / "path").string());

  entry(home, "gimp.desktop",
        "[Desktop Entry]\nType=Application\nName=GNU Image Manipulation Program\nName[de]=GIMP\n"
        "Exec=" +
            gimp.string() + " %U\nMimeType=image/bmp;image/tiff;\n");
  // The comment line, the CRLF line ends and the quoted path with a blank are all accepted. The
  // Name in the later action group must not replace the one of the main group.
  entry(system, "org.kde.krita.desktop",
        "# comment\n[Desktop Entry]\r\nName=krita\r\nExec=\"" + krita.string() +
            "\" %f\r\nMimeType=image/jpeg;\r\n[Desktop Action New]\nName=Other\n");
  // The bare program name is looked up on PATH, which holds the folder with pinta. Neither a Type
  // line nor a semicolon after the last MIME type is required.
  entry(system, "pinta.desktop", "[Desktop Entry]\nName=Pinta\nExec=pinta\nMimeType=image/jpeg\n");
  // The same executable again, and every kind of broken or unsuitable entry.
  entry(system, "gimp-copy.desktop",
        "[Desktop Entry]\nName=Another GIMP\nExec=" + gimp.string() + "\nMimeType=image/tiff;\n");
  entry(system, "viewer.desktop",
        "[Desktop Entry]\nName=Viewer\nExec=" + gimp.string() + "\nMimeType=image/png;\n");
  entry(system, "noexec.desktop", "[Desktop Entry]\nName=No Exec\nMimeType=image/tiff;\n");
  entry(system, "missing.desktop",
        "[Desktop Entry]\nName=Missing\nExec=/nowhere/editor %f\nMimeType=image/tiff;\n");
  entry(system, "plain.desktop",
        "[Desktop Entry]\nName=Plain\nExec=" + plain.string() + "\nMimeType=image/tiff;\n");
  entry(system, "hidden.desktop",
        "[Desktop Entry]\nName=Hidden\nHidden=true\nExec=" + krita.string() +
            "\nMimeType=image/tiff;\n");
  entry(system, "quote.desktop",
        "[Desktop Entry]\nName=Q\nExec=\"unclosed\nMimeType=image/tiff;\n");
  entry(system, "binary.desktop", std::string("[Desktop Entry]\nName=\xFF\nExec=pinta\n"));
  entry(system, "link.desktop",
        "[Desktop Entry]\nType=Link\nName=Link\nExec=pinta\nMimeType=image/tiff;\n");
  // A program with a slash in it is not searched for on PATH, so this entry is refused although
  // pinta can be found by its bare name.
  entry(system, "relative.desktop",
        "[Desktop Entry]\nName=Relative\nExec=path/pinta %f\nMimeType=image/tiff;\n");
  entry(system, "group.desktop", "[Other]\nName=G\nExec=pinta\nMimeType=image/tiff;\n");
  entry(system, "notes.txt", "[Desktop Entry]\nName=Txt\nExec=pinta\nMimeType=image/tiff;\n");

  EXPECT_EQ(xdg_application_dirs(), (std::vector<fs::path>{home, system}));
  const std::vector<ExternalEditorEntry> found = detect_external_editors();
  // Must stop the test on a mismatch, since the lines below index three elements. The path of a
  // found editor is its desktop entry, not the executable that entry starts.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "GNU Image Manipulation Program");
  EXPECT_EQ(found[0].path, (home / "gimp.desktop").string());
  EXPECT_EQ(found[1].name, "krita");
  EXPECT_EQ(found[1].path, (system / "org.kde.krita.desktop").string());
  EXPECT_EQ(found[2].name, "Pinta");
  EXPECT_EQ(found[2].path, (system / "pinta.desktop").string());

  // PATH still leads to pinta here, so the empty result comes from the missing application
  // folders, which are not an error.
  testing::ScopedEnv nothing("XDG_DATA_HOME", (dir.path() / "none").string());
  testing::ScopedEnv none("XDG_DATA_DIRS", (dir.path() / "none").string());
  EXPECT_TRUE(detect_external_editors().empty());
}

// What loading stops at: a link to a device, a FIFO (which would block the reader for good) and
// a file past 1 MiB all load as the default, at once.
TEST_F(ExternalEditorFiles, OnlyASmallRegularFileIsRead) {
  const std::string good = R"({"editors":[{"path":"/g","name":"G"}],"colorSpace":"srgb"})";
  write_config(good);
  // Shows first that this text loads with its editor, so the empty results below come from the
  // kind or the size of the file and not from its content.
  ASSERT_EQ(load_external_editor_config(data()).editors.size(), 1u);
  fs::remove(data() / kExternalEditorsFile);
  fs::create_symlink("/dev/zero", data() / kExternalEditorsFile);
  EXPECT_TRUE(load_external_editor_config(data()).editors.empty());
  fs::remove(data() / kExternalEditorsFile);
  ASSERT_EQ(::mkfifo((data() / kExternalEditorsFile).c_str(), 0600), 0);
  EXPECT_TRUE(load_external_editor_config(data()).editors.empty());
  // The FIFO has to go before the next write: opening it for writing would wait for a reader.
  fs::remove(data() / kExternalEditorsFile);
  // Blanks after the object are valid JSON, so size alone decides: 1,048,576 blanks and the 58
  // bytes of the text are just over 1 MiB.
  write_config(good + std::string(std::size_t{1} << 20, ' '));
  EXPECT_TRUE(load_external_editor_config(data()).editors.empty());
}

TEST_F(ExternalEditorFiles, ASavedEditorIsAnAbsoluteExecutableOrADesktopEntry) {
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "";
  // A bare name is refused too, with no search on PATH. The folder at the end has execute bits but
  // is not a regular file, so the bits alone are not enough.
  const std::pair<std::string, std::string> refused[] = {
      {"relbin/editor", "An external editor must be an absolute path: relbin/editor"},
      {"editor", "An external editor must be an absolute path: editor"},
      {plain.string(), plain.string() + " is not an executable file"},
      {(dir.path() / "gone").string(),
       (dir.path() / "gone").string() + " is not an executable file"},
      {dir.path().string(), dir.path().string() + " is not an executable file"},
  };
  for (const auto& [path, error] : refused) {
    auto r = save_external_editor_config_file(data(), {{{path, "E"}}, "srgb"});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), error);
    // The refusal comes before anything is written; the fixture starts without a file, so none may
    // appear.
    EXPECT_FALSE(fs::exists(data() / kExternalEditorsFile));
  }
  // A relative editor already in an older file is not started either.
  auto command = external_editor_command("relbin/editor", "/p/a.jpg");
  // The path is checked again when the command is built, because loading returns stored paths
  // unchecked.
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), "An external editor must be an absolute path: relbin/editor");
}

TEST(DesktopExec, CommandsFollowTheDesktopEntryRules) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"env", "editor", "my editor"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  testing::ScopedEnv path("PATH", "relative:" + bin.string());
  const std::string env = (bin / "env").string();
  const std::string editor = (bin / "editor").string();
  using Argv = std::vector<std::string>;
  // An empty expected list means the command is refused. The program becomes its full path while
  // later words stay as written, so "editor" after env is bare. The photo replaces a file code, or
  // goes last when there is none, and stays one argument despite its blank. %c leaves nothing
  // after "--title=", %i leaves no word at all, and %%u is a literal "%u", not a file code.
  const std::pair<std::string, Argv> cases[] = {
      // The whole command is kept: launchers such as env and flatpak take the editor after them.
      {"env VAR=1 editor %U", {env, "VAR=1", "editor", "/p/a b.jpg"}},
      {"editor --new %f --title=%c %i", {editor, "--new", "/p/a b.jpg", "--title="}},
      {"\"" + (bin / "my editor").string() + "\" %F", {(bin / "my editor").string(), "/p/a b.jpg"}},
      {"editor \"a \\\"q\\\" \\$x\" %%u 100%%", {editor, "a \"q\" $x", "%u", "100%", "/p/a b.jpg"}},
      {"editor \"\" --file=%u", {editor, "", "--file=/p/a b.jpg"}},
      {"editor", {editor, "/p/a b.jpg"}},
      // Refused: a relative program with a slash, a program not on PATH, an open quote, a field
      // code as the program, nothing at all.
      {"relbin/editor %f", {}},
      {"./editor %f", {}},
      {"missing-editor %f", {}},
      {"editor \"open %f", {}},
      {"%f", {}},
      {"   ", {}},
  };
  for (const auto& [exec, argv] : cases)
    EXPECT_EQ(desktop_exec_command(exec, "/p/a b.jpg"), argv) << exec;
  // The string escapes of the file come first: \s is a blank inside the word.
  const auto entry = parse_desktop_entry("[Desktop Entry]\nName=N\\sM\nExec=\"" + bin.string() +
                                         "/my\\seditor\" %f\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "N M");
  // Two steps meet here: reading the entry turns \s into a blank, and the quotes then keep that
  // blank inside the program's path.
  EXPECT_EQ(desktop_exec_program(entry->exec), bin / "my editor");
}

}  // namespace
}  // namespace pelquora::app::export_jobs
