// Dragging files out: the effect names, the operations, every check before
// a drag starts, and the modifier keys' operation.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/external_drag.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

TEST(ExternalDrag, NamesEffectsAndOffersOneEffectPerOperation) {
  // The values are bit sets. 3 is 2 + 1 and reads as move, 5 is 4 + 1 and reads as shortcut, so
  // the copy bit gives the name only when it stands alone. A value with none of the known bits
  // keeps its number, as in effect(8).
  const std::pair<std::uint32_t, std::string> names[] = {
      {2, "move"}, {3, "move"}, {4, "shortcut"}, {5, "shortcut"}, {1, "copy"}, {0, "none"},
      {8, "effect(8)"}};
  for (const auto& [effect, name] : names) EXPECT_EQ(drop_effect_name(effect), name) << effect;

  // An empty operation is valid and means copy. Names are matched with their case, so "Move" is
  // refused and quoted back unchanged.
  const std::pair<std::string, std::string> operations[] = {
      {"", "ok"}, {"copy", "ok"}, {"move", "ok"}, {"link", "ok"}, {"shortcut", "ok"},
      {"Move", "Unsupported external drag operation: Move"}};
  for (const auto& [operation, result] : operations)
    EXPECT_EQ(test::result_text(drag_effect_for_operation(operation)), result) << operation;
  EXPECT_EQ(*drag_effect_for_operation("link"), *drag_effect_for_operation("shortcut"));
  EXPECT_EQ(*drag_effect_for_operation(""), kDropEffectCopy);
}

TEST(ExternalDrag, ChecksEveryPathBeforeTheDragStarts) {
  test::TempDir dir;
  const std::string file = (dir.path() / "x.txt").string();
  test::write_file(file, "x");
  test::AppFixture fixture;
  // Goes through the command by its name, so reading the arguments is tested along with the
  // checks.
  auto run = [&](json::Value args) {
    return fixture.run("start_external_drag", std::move(args));
  };
  // The headless shell has no drag loop: reaching it means every check passed.
  const std::string no_display = "err SHDoDragDrop failed: 0x80004005";
  // The path that reaches the drag starts with two spaces and ends with a no-break space, the
  // bytes C2 A0 in UTF-8. Untrimmed it would not be absolute, so reaching the drag shows that
  // Unicode blanks are trimmed at both ends. A path of blanks alone counts as empty, not as
  // relative.
  const struct {
    json::Value args;
    std::string reply;
  } cases[] = {
      {{{"paths", json::Value::array()}}, "err No paths were provided for external drag."},
      {{{"paths", {file}}, {"operation", "Move"}}, "err Unsupported external drag operation: Move"},
      {{{"paths", {"  \t"}}}, "err Cannot drag an empty path."},
      {{{"paths", {"x.txt"}}}, "err External drag path is not absolute: x.txt"},
      {{{"paths", {file + "-gone"}}}, "err External drag path does not exist: " + file + "-gone"},
      {{{"paths", {"  " + file + "\xC2\xA0"}}}, no_display},
      {{{"paths", {file}}, {"operation", ""}}, no_display},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.reply) << c.args.dump();
}

TEST(ExternalDrag, ModifierKeysChooseTheOperation) {
  // All eight combinations are listed. Alt gives a shortcut whatever else is held, and so do
  // Control and Shift together; Control alone copies, Shift alone moves, and no key means copy.
  const struct {
    bool control, shift, alt;
    std::string_view operation;
  } cases[] = {
      {true, true, false, "shortcut"}, {true, true, true, "shortcut"}, {true, false, true, "shortcut"},
      {true, false, false, "copy"},    {false, false, true, "shortcut"}, {false, true, true, "shortcut"},
      {false, true, false, "move"},    {false, false, false, "copy"},
  };
  for (const auto& c : cases) {
    // The three flags are passed by position, so their order must match the key struct. A failure
    // prints them as digits, such as 110 for Control and Shift.
    EXPECT_EQ(drag_operation_for_keys({c.control, c.shift, c.alt}), c.operation)
        << c.control << c.shift << c.alt;
  }
  // Without a display no key is held.
  test::AppFixture fixture;
  // The quotes belong to the reply, which is the operation as JSON text.
  EXPECT_EQ(fixture.run("get_external_drag_operation"), "ok \"copy\"");
}

}  // namespace
}  // namespace tx::desktop
