// The failures a shell reports: the text the interface shows, and the kind a
// caller chooses by.
#include <glib.h>
#include <gtest/gtest.h>

#include "shell/headless_shell.h"

namespace tx::shell {
namespace {

TEST(ShellFailures, CarryTheShellsTextAndAKindToChooseBy) {
  HeadlessShell shell;
  shell.open_window("main");
  ASSERT_TRUE(shell.present_window("main"));

  struct Case {
    const char* name;
    Result<void> result;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"missing window", shell.present_window("viewer-9"), ErrorKind::NotFound,
       "window not found: viewer-9"},
      {"label taken", shell.create_window(WindowSpec{.label = "main"}), ErrorKind::Exists,
       "a window labelled main already exists"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }

  shell.terminate(0);
  for (const Result<void>& late : {shell.run_on_main_thread([] {}), shell.exit(0)}) {
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ErrorKind::Io);
    EXPECT_EQ(late.error().text(), "the main event loop has ended");
  }
  // The quit source of the loop that never ran must not outlive it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace tx::shell
