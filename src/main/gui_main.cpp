// tarvex: the file manager in its desktop windows.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "main/gui_app.h"
#include "http/descriptor_limit.h"
#include "platform/allocator_tuning.h"

namespace {

void print_usage() {
  std::fputs(
      "usage: tarvex [--config-dir DIR]\n"
      "  --config-dir DIR   keep the configuration in DIR instead of the user's folder\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  tx::platform::tune_memory_allocator();
  tx::http::raise_descriptor_limit();
  tx::host::GuiOptions options;
  tx::host::strip_toolkit_options(argc, argv);
  int code = -1;
  auto parse = [&](int count, char** args) {
    for (int i = 1; i < count; ++i) {
      const std::string_view arg = args[i];
      if (arg == "--config-dir" && i + 1 < count) {
        options.app.config_dir.override_dir = std::filesystem::absolute(args[++i]);
      } else if (arg == "--automation") {
        // Deliberately undocumented in the usage text: it opens the window
        // to a WebDriver client and is meant for the end-to-end tests only.
        options.automation = true;
      } else if (arg == "--help" || arg == "-h") {
        print_usage();
        code = 0;
        return;
      } else {
        std::fprintf(stderr, "[TX] unknown argument: %s\n", args[i]);
        print_usage();
        code = 2;
        return;
      }
    }
  };
  parse(argc, argv);
  if (code >= 0) return code;
  return tx::host::run_gui_app(options, argc, argv);
}
