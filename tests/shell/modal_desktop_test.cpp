// The desktop's modal pieces on a real X server (a private Xvfb): the
// pop-up menu dismissed and chosen from the keyboard, files dragged to a
// drop target, and the modifier keys as the keyboard holds them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/gtk/modal_desktop.h"

// GTK, once initialised on a display, keeps its fonts, its accessibility
// bus and its own tables for the life of the process; the leak checker
// would report them at exit. They belong to the libraries, not to us.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\n";
}

namespace tx::shell::gtk {
namespace {

using namespace std::chrono_literals;

// An X server of the test's own; DISPLAY points at it while it lives.
class PrivateXServer {
 public:
  PrivateXServer() {
    // One server at a time: servers started together may race for one
    // display number, and xdotool's input must reach the right one.
    const std::string lock = (std::filesystem::temp_directory_path() / "tx-modal-desktop-test.lock").string();
    lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char buffer[32] = {};
    ssize_t got = -1;
    do {
      got = ::read(ready[0], buffer, sizeof buffer - 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    if (got > 0) display_ = ":" + std::string(buffer, std::strlen(buffer) - (buffer[got - 1] == '\n'));
    if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  bool running() const { return !display_.empty(); }

 private:
  int lock_ = -1;
  pid_t pid_ = -1;
  std::string display_;
};

void xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
}

// Runs `input` again and again from a thread until `done`: the first tries
// may come before the menu or the drag holds the keyboard and pointer.
class RepeatedInput {
 public:
  explicit RepeatedInput(std::string input)
      : thread_([this, input = std::move(input)] {
          while (!done_) {
            std::this_thread::sleep_for(400ms);
            if (!done_) xdotool(input);
          }
        }) {}
  ~RepeatedInput() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

GtkWidget* shown_window(int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();
  return window;
}

// GTK stays connected to the first display it opened for the life of the
// process, and ends the process when that server goes away; so every test
// of one process shares one server, stopped when the process ends.
PrivateXServer& process_x_server() {
  static PrivateXServer server;
  return server;
}

class ModalDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process_x_server().running()) GTEST_SKIP() << "Xvfb did not start";
    // A busy machine may answer the first connection late.
    bool opened = false;
    for (int attempt = 0; attempt < 30 && !opened; ++attempt) {
      opened = gtk_init_check(nullptr, nullptr);
      if (!opened) std::this_thread::sleep_for(100ms);
    }
    // An X server that died at its start ("Cannot write display number")
    // says nothing about menus or drags.
    if (!opened) GTEST_SKIP() << "the private X server did not answer";
  }
};

TEST_F(ModalDesktop, APopupMenuIsDismissedWithEscapeOrAnswersTheChosenEntry) {
  GtkWidget* window = shown_window(0, 0);
  const std::vector<PopupMenuEntry> entries{{"open", "Open"}, {"copy", "Copy"}};
  {
    RepeatedInput escape("key Escape");
    EXPECT_EQ(run_popup_menu(window, 50, 50, entries), std::nullopt);
  }
  {
    RepeatedInput choose("key Down Down Return");
    EXPECT_EQ(run_popup_menu(window, 50, 50, entries), std::optional<std::string>("copy"));
  }
  gtk_widget_destroy(window);
}

struct DropTarget {
  std::vector<std::string> uris;
  GdkDragAction action{};
};

TEST_F(ModalDesktop, FilesDraggedOutReachTheDropTargetWithTheOfferedEffect) {
  GtkWidget* source = shown_window(0, 0);
  GtkWidget* target = shown_window(600, 0);
  DropTarget dropped;
  const GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, &uri_list, 1,
                    static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(target, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint,
                                  GtkSelectionData* data, guint, guint, gpointer self) {
                     auto& drop = *static_cast<DropTarget*>(self);
                     gchar** uris = gtk_selection_data_get_uris(data);
                     for (gchar** uri = uris; uri && *uri; ++uri) drop.uris.emplace_back(*uri);
                     g_strfreev(uris);
                     drop.action = gdk_drag_context_get_selected_action(context);
                   }),
                   &dropped);
  xdotool("mousemove 100 100");
  {
    RepeatedInput drop("mousemove 700 100 sleep 0.2 mousemove 750 150 sleep 0.2 click 1");
    EXPECT_EQ(run_file_drag(source, {"/tmp/a b.txt", "/tmp/c"}, 1), 1u);
  }
  EXPECT_EQ(dropped.uris, (std::vector<std::string>{"file:///tmp/a%20b.txt", "file:///tmp/c"}));
  {
    xdotool("mousemove 100 100");
    RepeatedInput drop("mousemove 700 100 sleep 0.2 mousemove 760 160 sleep 0.2 click 1");
    EXPECT_EQ(run_file_drag(source, {"/tmp/c"}, 2), 2u);
  }
  {
    xdotool("mousemove 100 100");
    RepeatedInput cancel("key Escape");
    EXPECT_EQ(run_file_drag(source, {"/tmp/c"}, 1), 0u);
  }
  gtk_widget_destroy(source);
  gtk_widget_destroy(target);
}

TEST_F(ModalDesktop, ModifierKeysAreReadFromTheKeyboard) {
  GtkWidget* window = shown_window(0, 0);
  auto keys = [] {
    // The keymap follows the server's key events through the main loop.
    for (int i = 0; i < 20; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      std::this_thread::sleep_for(10ms);
    }
    return *read_modifier_keys();
  };
  xdotool("keydown shift");
  EXPECT_TRUE(keys().shift);
  EXPECT_FALSE(keys().control);
  xdotool("keydown ctrl");
  EXPECT_TRUE(keys().control);
  xdotool("keyup shift keyup ctrl");
  const auto none = keys();
  EXPECT_FALSE(none.shift || none.control || none.alt);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tx::shell::gtk
