// The context menu's checks and entries, and what its entries do: the
// programs come from a fake application in a private XDG_DATA_DIRS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/context_menu.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

namespace stdfs = std::filesystem;

// A Sync entry fills the first handler slot and leaves the second, for asynchronous handlers,
// null.
const core::CommandEntry kShowMenu{"show_context_menu", core::CommandKind::Sync,
                                   &handle_show_context_menu, nullptr};

// Gives each test two folders whose names differ only in case, which needs a case-sensitive file
// system. `dir_` is declared before `fixture_`, so the folder is there first and goes last.
class ContextMenu : public ::testing::Test {
 protected:
  ContextMenu() {
    stdfs::create_directories(dir_.path() / "Data");
    stdfs::create_directories(dir_.path() / "data");
    test::write_file(dir_.path() / "Data" / "a.txt", "a");
    test::write_file(dir_.path() / "Data" / "b.txt", "b");
    test::write_file(dir_.path() / "data" / "c.txt", "c");
  }
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string run(json::Value args) { return fixture_.run_entry(kShowMenu, std::move(args)); }

  test::TempDir dir_;
  test::AppFixture fixture_;
};

// Each refusal is compared as a whole reply, so the cases also fix which check answers first when
// several could.
TEST_F(ContextMenu, RefusesBeforeAnyMenuShowsAndReachesTheMenuOtherwise) {
  const std::string a = at("Data/a.txt"), b = at("Data/b.txt"), c = at("data/c.txt");
  // The headless shell has no menu to show: reaching it means every check passed.
  const std::string reached = "err CreatePopupMenu failed: no display (0x80004005)";
  // The first path sets the folder that later ones must share. "/" passes alone, but as the first
  // of two it has no parent to compare with, and as the second it simply differs from the parent
  // of `a`. An empty `paths` array falls back to `path` and is refused only when that is absent
  // too. The -5 shows that negative coordinates are accepted, while 1.5 is refused when the
  // arguments are read.
  const struct {
    std::string name;
    json::Value args;
    std::string reply;
  } cases[] = {
      {"nothing", {{"x", 1}, {"y", 2}}, "err No path was provided for the context menu"},
      {"empty paths, no path", {{"paths", json::Value::array()}, {"x", 1}, {"y", 2}},
       "err No path was provided for the context menu"},
      {"empty paths with a path", {{"paths", json::Value::array()}, {"path", a}, {"x", 1}, {"y", 2}}, reached},
      {"the root alone", {{"path", "/"}, {"x", 1}, {"y", 2}}, reached},
      {"one folder", {{"paths", {a, b}}, {"x", -5}, {"y", 2}}, reached},
      {"parents differing in case", {{"paths", {a, c}}, {"x", 1}, {"y", 2}},
       "err Explorer context menus require selected items from the same folder"},
      {"the root first", {{"paths", {"/", a}}, {"x", 1}, {"y", 2}},
       "err The selected path has no parent folder"},
      {"the root later", {{"paths", {a, "/"}}, {"x", 1}, {"y", 2}},
       "err Explorer context menus require selected items from the same folder"},
      {"missing", {{"path", at("Data/gone.txt")}, {"x", 1}, {"y", 2}},
       "err SHParseDisplayName failed for '" + at("Data/gone.txt") +
           "': Error when getting information for file “" + at("Data/gone.txt") +
           "”: No such file or directory (0x80070002)"},
      {"fractional x", {{"path", a}, {"x", 1.5}, {"y", 2}},
       "err invalid args `x` for command `show_context_menu`: invalid type: floating point `1.5`, "
       "expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args), c.reply);
  }
}

// A program registered for plain text that writes the files it gets.
class FakeApplication {
 public:
  // XDG_DATA_HOME names a folder that is never created, so the user's own applications stay out of
  // the results. The private folder comes first in XDG_DATA_DIRS, and the system folders follow so
  // that GIO still finds the shared MIME database that makes a .txt file text/plain.
  FakeApplication() : data_home_("XDG_DATA_HOME", (dir_.path() / "data-home").string()),
                      data_dirs_("XDG_DATA_DIRS", (dir_.path() / "data").string() +
                                                       ":/usr/local/share:/usr/share") {
    stdfs::create_directories(dir_.path() / "data" / "applications");
    const auto script = dir_.path() / "fake-editor";
    // The script writes one argument per line to a .tmp file and then renames it. The rename
    // within one folder is atomic, so a reader that waits for opened.txt to exist never sees half
    // of it.
    test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + output().string() + ".tmp\"\n"
                             "mv \"" + output().string() + ".tmp\" \"" + output().string() + "\"\n");
    ::chmod(script.c_str(), 0755);
    // %F passes all the files to a single run of the program. With %f each file would get a run of
    // its own, and the runs would overwrite each other's output.
    test::write_file(dir_.path() / "data" / "applications" / "tx-fake-editor.desktop",
                     "[Desktop Entry]\nType=Application\nName=Fake Editor\nExec=" +
                         script.string() + " %F\nMimeType=text/plain;\n");
    // GIO takes a folder's types from its cache, as update-desktop-database writes it.
    test::write_file(dir_.path() / "data" / "applications" / "mimeinfo.cache",
                     "[MIME Cache]\ntext/plain=tx-fake-editor.desktop;\n");
  }
  stdfs::path output() const { return dir_.path() / "opened.txt"; }
  // Polls for at most 200 x 25 ms = 5 seconds, then reads whether or not the file has appeared.
  std::string wait_for_output() const {
    for (int i = 0; i < 200 && !stdfs::exists(output()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return test::read_file(output());
  }

 private:
  // The order matters: both overrides are built from dir_.path(), so `dir_` has to be constructed
  // before them.
  test::TempDir dir_;
  test::EnvironmentOverride data_home_;
  test::EnvironmentOverride data_dirs_;
};

TEST_F(ContextMenu, OffersTheProgramsOfEveryItemsTypeAndStartsTheChosenOneWithTheFiles) {
  // Has to exist before the entries are asked for, since its constructor sets the environment that
  // GIO's lookup reads.
  FakeApplication editor;
  const std::string a = at("Data/a.txt"), b = at("Data/b.txt");
  const auto entries = context_menu_entries({a, b});
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.id + " " + entry.label);
  // The machine's own programs for plain text may stand beside the fake one.
  const std::string fake = "open-with:tx-fake-editor.desktop Open With Fake Editor";
  // Four is the least possible: open, the fake program, copy and cut.
  ASSERT_GE(labels.size(), 4u);
  EXPECT_EQ(labels.front(), "open Open");
  EXPECT_NE(std::find(labels.begin(), labels.end(), fake), labels.end());
  // Only the ends of the list are fixed; whatever programs the machine has lie between them.
  EXPECT_EQ(std::vector<std::string>(labels.end() - 2, labels.end()),
            (std::vector<std::string>{"copy Copy", "cut Cut"}));
  // One file may also go to the chooser; a folder takes no plain-text program.
  EXPECT_EQ(context_menu_entries({a}).size(), labels.size() + 1);
  EXPECT_EQ(context_menu_entries({a}).back().id, "cut");
  // A program is offered only if it takes the type of each selected item, so adding a folder
  // removes the plain-text editor.
  for (const auto& entry : context_menu_entries({a, at("Data")}))
    EXPECT_FALSE(entry.id.starts_with("open-with:tx-fake-editor")) << entry.id;

  const auto launched = invoke_context_menu_entry(fixture_.shell(), "main",
                                                  "open-with:tx-fake-editor.desktop", {a, b});
  ASSERT_TRUE(launched) << launched.error().text();
  // Both paths in one output, in the order given, show that a single launch received the whole
  // selection.
  EXPECT_EQ(editor.wait_for_output(), a + "\n" + b + "\n");
  // Copy needs a clipboard, which the headless shell lacks; the error shows that the id was
  // recognised and carried as far as the display.
  EXPECT_EQ(invoke_context_menu_entry(fixture_.shell(), "main", "copy", {a}).error().text(),
            "InvokeCommand failed: no display (0x80004005)");
}

}  // namespace
}  // namespace tx::desktop
