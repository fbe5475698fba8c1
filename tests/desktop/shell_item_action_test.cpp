// Desktop actions on selected items: every refusal before anything happens,
// and what reaches the clipboard, the chooser and the file manager.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <mutex>

#include "desktop/shell_item_action.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/private_bus.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

namespace stdfs = std::filesystem;

// Gives each test a folder with two files in "one" and a single file in "two", enough for
// selections from the same folder and from different ones. Actions go through a command entry, so
// the tests compare the complete reply text.
class ShellItemActions : public ::testing::Test {
 protected:
  ShellItemActions() {
    stdfs::create_directories(dir_.path() / "one");
    stdfs::create_directories(dir_.path() / "two");
    test::write_file(dir_.path() / "one" / "a.txt", "a");
    test::write_file(dir_.path() / "one" / "b.txt", "b");
    test::write_file(dir_.path() / "two" / "c.txt", "c");
  }
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  // Yields "ok " and the JSON result, or "err " and the error text, which is why a successful
  // action without a result reads "ok null".
  std::string run(const std::string& action, const std::vector<std::string>& paths) {
    return fixture_.run_entry(entry_, {{"paths", paths}, {"action", action}});
  }

  // Declared before the fixture and so destroyed after it: the files outlast the application that
  // works on them.
  test::TempDir dir_;
  test::AppFixture fixture_;
  // An async command fills the last handler slot and leaves the sync one null.
  const core::CommandEntry entry_{"invoke_shell_item_action", core::CommandKind::Async, nullptr,
                                  &handle_invoke_shell_item_action};
};

// The headless shell has no clipboard and no chooser: reaching it shows the
// selection passed every check.
constexpr std::string_view kReachedClipboard = "err OpenClipboard failed: no display";
// Its prefix differs from the clipboard's, so a reply also shows which of the two an action went
// to.
constexpr std::string_view kReachedChooser = "err Shell action failed: no display";

// Most cases break a single rule, and the cases that could break two pin the order of the checks:
// "paste" with no paths is refused for its action, not for the empty selection. The last three
// break none and end at the missing display.
TEST_F(ShellItemActions, RefusalsComeInOrderBeforeAnythingHappens) {
  using namespace std::string_literals;
  const std::string a = at("one/a.txt"), b = at("one/b.txt"), c = at("two/c.txt");
  // The slash and the x's add up to exactly the limit, so this path gets as far as the existence
  // check; one more x is refused for its length.
  const std::string longest = "/" + std::string(kMaxShellActionPathUnits - 1, 'x');
  // The limit counts UTF-16 units, not bytes. Each emoji is four bytes in UTF-8 but two units, so
  // this path has nearly twice the limit in bytes and is still admitted.
  const std::string smileys = "/" + [] {
    std::string text;
    // Half as many emoji as there are units left after the slash. The refusal of one further x
    // relies on an odd limit: for a limit of 7, three emoji and the slash make exactly 7 units.
    for (std::size_t i = 0; i < (kMaxShellActionPathUnits - 1) / 2; ++i) text += "\xF0\x9F\x98\x80";
    return text;
  }();
  const struct {
    std::string action;
    std::vector<std::string> paths;
    std::string reply;
  } cases[] = {
      {"paste", {}, "err Unsupported shell item action: paste"},
      {"Copy", {a}, "err Unsupported shell item action: Copy"},
      {"Cut", {a}, "err Unsupported shell item action: Cut"},
      {"copy", {}, "err No path was provided for the shell action"},
      {"copy", {a, ""}, "err Shell action paths must not be empty or contain NUL characters"},
      {"copy", {a + "\0x"s}, "err Shell action paths must not be empty or contain NUL characters"},
      {"copy", {longest}, "err Shell action path does not exist: " + longest},
      {"copy", {longest + "x"}, "err A selected path exceeds the Windows path limit"},
      {"copy", {smileys}, "err Shell action path does not exist: " + smileys},
      {"copy", {smileys + "x"}, "err A selected path exceeds the Windows path limit"},
      {"copy", {"one/a.txt"}, "err Shell action path is not absolute: one/a.txt"},
      {"copy", {at("one/gone")}, "err Shell action path does not exist: " + at("one/gone")},
      {"open_with", {a, b}, "err Open with requires exactly one selected file"},
      {"open_with", {at("one")}, "err Open with requires a file"},
      {"cut", {a, c}, "err This shell action requires selected items from the same folder"},
      {"properties", {a, c}, "err This shell action requires selected items from the same folder"},
      {"cut", {"/", a}, "err This shell action requires selected items from the same folder"},
      {"cut", {a, at("One/b.txt")}, "err Shell action path does not exist: " + at("One/b.txt")},
      {"copy", {a, c}, std::string(kReachedClipboard)},
      {"cut", {a, b}, std::string(kReachedClipboard)},
      {"open_with", {a}, std::string(kReachedChooser)},
  };
  for (const auto& c : cases) {
    // The trace gives only the action and the number of paths, since a path here can be as long as
    // the limit.
    SCOPED_TRACE(c.action + " " + std::to_string(c.paths.size()));
    EXPECT_EQ(run(c.action, c.paths), c.reply);
  }
}

TEST_F(ShellItemActions, FourThousandNinetySixItemsAtMost) {
  // The same file repeated: duplicates are neither refused nor merged, so the count alone decides.
  std::vector<std::string> paths(kMaxShellActionPaths, at("one/a.txt"));
  EXPECT_EQ(run("copy", paths), kReachedClipboard);
  paths.push_back(at("one/b.txt"));
  EXPECT_EQ(run("copy", paths), "err Shell actions support at most 4096 selected items");
}

// Only the text before the last separator matters, so none of these paths has to exist. Folders
// that differ in case are different folders, and a nested folder does not count as its ancestor.
TEST(ShellItemParents, AreComparedByteForByte) {
  const struct {
    std::string_view first, second;
    bool shared;
  } cases[] = {{"/a/x", "/a/y", true},
               {"/x", "/y", true},
               {"/A/x", "/a/y", false},
               {"/", "/", false},  // the root has no parent folder
               {"/a/x", "/a/b/y", false}};
  for (const auto& c : cases)
    EXPECT_EQ(paths_share_parent_folder(c.first, c.second), c.shared) << c.first << " " << c.second;
}

// A private session bus with a stand-in file manager that writes down what
// it was asked to show.
class StandInFileManager {
 public:
  explicit StandInFileManager(const stdfs::path& folder)
      : bus_(folder),
        service_(bus_.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                 "<node><interface name='org.freedesktop.FileManager1'>"
                 "<method name='ShowItemProperties'><arg type='as' direction='in'/>"
                 "<arg type='s' direction='in'/></method></interface></node>",
                 [this](const char* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation) {
                   // Recorded before the reply goes out, so a caller that has its answer can count
                   // on finding the line in shown().
                   record(method, parameters);
                   g_dbus_method_invocation_return_value(invocation, nullptr);
                 }) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  bool ready() const { return service_.owns_name(); }
  std::vector<std::string> shown() {
    // Returns a copy taken under the lock, so the test never reads the list while a call is being
    // added.
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void record(const char* method, GVariant* parameters) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The "as" part allocates an iterator that must be freed below; "&s" only borrows the string
    // from parameters.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string line = method;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) line += std::string(" ") + uri;
    g_variant_iter_free(uris);
    std::lock_guard lock(mutex_);
    shown_.push_back(line);
  }

  // The lock and the list come before the service, so they exist before its first call can arrive
  // and are still there while it is torn down.
  std::mutex mutex_;
  std::vector<std::string> shown_;
  test::PrivateBus bus_;
  test::BusStandIn service_;
};

TEST_F(ShellItemActions, PropertiesAskTheFileManagerOnTheSessionBus) {
  // Declared before the manager, so the bus keeps its folder until it has stopped.
  test::TempDir bus_folder;
  StandInFileManager manager(bus_folder.path());
  ASSERT_TRUE(manager.ready());
  const std::string a = at("one/a.txt"), b = at("one/b.txt");
  EXPECT_EQ(run("properties", {at("one")}), "ok null");
  EXPECT_EQ(run("properties", {a, b}), "ok null");
  // One line per call: two selected files arrive as two URIs in a single request, not as two
  // requests. A folder is accepted as well as files.
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{
                                 "ShowItemProperties file://" + at("one"),
                                 "ShowItemProperties file://" + a + " file://" + b}));
}

TEST_F(ShellItemActions, PropertiesWithoutAFileManagerSayWhatTheBusSaid) {
  const std::string a = at("one/a.txt"), b = at("one/b.txt");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + at("no-bus")).c_str(), 1);
  // Nothing listens at the address set above, so both calls fail to connect; one item and several
  // items have different error prefixes.
  const std::string one = run("properties", {a});
  const std::string two = run("properties", {a, b});
  EXPECT_TRUE(one.starts_with("err Windows properties failed: ")) << one;
  EXPECT_TRUE(two.starts_with("err Windows combined properties failed: ")) << two;
  // Longer than the bare prefix, so the bus error's own text must follow it.
  EXPECT_GT(two.size(), std::string("err Windows combined properties failed: ").size());
}

}  // namespace
}  // namespace tx::desktop
