/*
 * Checks which JSON intents the detached player window may send and what the command does with
 * them. The builders return valid command bodies, and with() and without() spoil one key at a
 * time, so a refusal points to that key. The vocabulary tests call the validators directly, while
 * the command tests go through run_command with a window label. There a message must pass the
 * window, size and vocabulary checks in that order before it is sent on to the main window;
 * show-main is carried out on the spot and not forwarded.
 */
#include "app/window_services/player_window_intent.h"

#include <gtest/gtest.h>

#include "app/window_services/window_test_support.h"
#include "desktop/tray_state.h"

namespace tx::app::window_services {
using core::CommandEntry;
using core::CommandKind;

namespace {

using json::Value;
using test::AppFixture;

// A Sync entry fills the third field with its handler and leaves the last one null.
constexpr CommandEntry kIntent{"player_send_window_intent", CommandKind::Sync,
                               &handle_player_send_window_intent, nullptr};

Value parse(std::string_view text) { return Value::parse(text); }

// This is the inner object; wrap() puts it under "command" for the tests that need the whole
// intent.
Value entry_command() {
  return parse(R"({"type":"play-next","entryId":"e1","profileToken":"p","repositoryRevision":1,
                   "profileRevision":2,"entryRevision":3})");
}
Value browser_command() {
  return parse(R"({"type":"next-page","sessionId":"s","cursor":"c","profileToken":"p",
                   "repositoryRevision":0,"profileRevision":0})");
}
// sessionEpoch is null on purpose: null or text is accepted, but a number or a missing key is
// refused, as the cases below show.
Value management_command() {
  return parse(R"({"type":"save-queue-playlist","profileToken":"p","repositoryRevision":0,
                   "profileRevision":0,"sessionEpoch":null,"sessionRevision":7})");
}
// The repository revision is 2^64 - 1, the largest unsigned 64-bit value, so each accepted case
// built from this also shows that the upper end of the range passes.
Value library_visible(Value ids) {
  return {{"type", "library-visible"}, {"entryIds", std::move(ids)}, {"profileToken", "p"},
          {"repositoryRevision", 18446744073709551615ULL}, {"profileRevision", 0}};
}
// Both parameters are JSON values and not numbers, so that a case can pass the wrong type.
Value effects(Value balance, Value bands) {
  return {{"type", "set-txamp-effects"}, {"balance", std::move(balance)}, {"enabled", true},
          {"bands", std::move(bands)}};
}
// Takes the object by value and returns the changed copy. It replaces a key that exists and adds
// one that does not.
Value with(Value object, std::string_view key, Value value) {
  object[std::string(key)] = std::move(value);
  return object;
}
Value without(Value object, std::string_view key) {
  object.erase(std::string(key));
  return object;
}
Value wrap(std::string_view type, Value command) {
  return {{"type", type}, {"command", std::move(command)}};
}
// Makes count equal strings, so the accepted list of 100 also shows that repeated ids are not
// refused.
Value ids(std::size_t count, std::size_t bytes = 8) {
  return Value(std::vector<std::string>(count, std::string(bytes, 'i')));
}
Value bands(std::size_t count, double value = 0) { return Value(std::vector<double>(count, value)); }

TEST(PlayerIntentVocabulary, AcceptsBoundedIntentsAndRefusesTheRest) {
  // One band at -12 and nine at 12 put both ends of the allowed range into a single accepted case.
  auto edge_bands = bands(10, 12);
  edge_bands[0] = -12;
  // Just the fourth band is text, so a validator that looked at the first element alone would let
  // this through.
  auto text_band = bands(10);
  text_band[3] = "1";
  // Limits are tested in pairs, the last accepted value beside the first refused one: 100 and 101
  // entry ids, 160 and 161 bytes for an id, 128 and 129 bytes for a profile token. Bands must
  // number exactly 10, so 9 and 11 both fail. Revisions must be written as unsigned integers: 3.0
  // and 1e2 are refused although their values are whole, and 18446744073709551616 is one past the
  // 64-bit range. Type names are case-sensitive, so "Ready" is unknown.
  const struct {
    std::string name;
    Value intent;
    bool allowed;
  } cases[] = {
      {"ready with extra keys", parse(R"({"type":"ready","extra":{"a":[1,2]}})"), true},
      {"no type", parse(R"({"skin":"default"})"), false},
      {"type not a string", parse(R"({"type":5})"), false},
      {"not an object", parse(R"(["ready"])"), false},
      {"unknown type", parse(R"({"type":"Ready"})"), false},
      {"skin", parse(R"({"type":"set-skin","skin":"legend-amp"})"), true},
      {"unknown skin", parse(R"({"type":"set-skin","skin":"classic"})"), false},
      {"player command", parse(R"({"type":"player-command","command":{"type":"seek","x":1}})"),
       true},
      {"player command unknown", parse(R"({"type":"player-command","command":{"type":"eject"}})"),
       false},
      {"player command not object", parse(R"({"type":"player-command","command":"seek"})"), false},
      {"100 entry ids", library_visible(ids(100)), true},
      {"101 entry ids", library_visible(ids(101)), false},
      {"empty entry ids", library_visible(Value::array()), true},
      {"entry id of 160 bytes", library_visible(ids(1, 160)), true},
      {"entry id of 161 bytes", library_visible(ids(1, 161)), false},
      {"empty entry id", library_visible(ids(1, 0)), false},
      {"profile token 128 bytes",
       with(library_visible(ids(1)), "profileToken", std::string(128, 'p')), true},
      {"profile token 129 bytes",
       with(library_visible(ids(1)), "profileToken", std::string(129, 'p')), false},
      {"profile token empty", with(library_visible(ids(1)), "profileToken", ""), false},
      {"revision 3.0", with(library_visible(ids(1)), "profileRevision", parse("3.0")), false},
      {"revision 1e2", with(library_visible(ids(1)), "profileRevision", parse("1e2")), false},
      {"revision -1", with(library_visible(ids(1)), "profileRevision", -1), false},
      {"revision beyond u64",
       with(library_visible(ids(1)), "profileRevision", parse("18446744073709551616")), false},
      {"revision as text", with(library_visible(ids(1)), "profileRevision", "1"), false},
      {"entry command", wrap("library-command", entry_command()), true},
      {"entry command unknown type",
       wrap("library-command", with(entry_command(), "type", "seek")), false},
      {"entry command without entryRevision",
       wrap("library-command", without(entry_command(), "entryRevision")), false},
      {"browser command", wrap("library-browser-command", browser_command()), true},
      {"browser command empty cursor",
       wrap("library-browser-command", with(browser_command(), "cursor", "")), false},
      {"management command", wrap("library-management-command", management_command()), true},
      {"management epoch text",
       wrap("library-management-command", with(management_command(), "sessionEpoch", "e")),
       true},
      {"management epoch number",
       wrap("library-management-command", with(management_command(), "sessionEpoch", 1)), false},
      {"management without epoch",
       wrap("library-management-command", without(management_command(), "sessionEpoch")),
       false},
      {"layout", parse(R"({"type":"set-txamp-layout","enabled":true,"panelOpen":false,
                          "eqOpen":false,"artwork":true})"),
       true},
      {"layout with a number", parse(R"({"type":"set-txamp-layout","enabled":1,"panelOpen":false,
                                       "eqOpen":false,"artwork":true})"),
       false},
      {"effects at the edges", effects(-1, edge_bands), true},
      {"effects balance 1", effects(1, bands(10)), true},
      {"effects balance -1.01", effects(-1.01, bands(10)), false},
      {"effects 9 bands", effects(0, bands(9)), false},
      {"effects 11 bands", effects(0, bands(11)), false},
      {"effects band 12.5", effects(0, bands(10, 12.5)), false},
      {"effects band as text", effects(0, text_band), false},
  };
  // EXPECT lets the loop go on after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(is_allowed_player_intent(c.intent), c.allowed) << c.name;
}

TEST(PlayerIntentVocabulary, NamedValidatorsCheckTheirOwnObjects) {
  // These three validators take the inner command object, without the type and command wrapper
  // around it.
  EXPECT_TRUE(validate_player_entry_intent(entry_command()));
  // The browser command is well formed, but its type belongs to another family and it has no
  // entryId.
  EXPECT_FALSE(validate_player_entry_intent(browser_command()));
  EXPECT_TRUE(validate_player_session_intent(browser_command()));
  EXPECT_TRUE(validate_player_queue_intent(management_command()));
  // A bare string is refused even when its text is a valid type name, because the validator needs
  // an object.
  EXPECT_FALSE(validate_player_queue_intent(Value("save-queue-playlist")));
  EXPECT_TRUE(validate_player_intent_common(library_visible(Value::array())));
  // This check looks at the type alone: no other field is present and the intent still counts as
  // known.
  EXPECT_TRUE(is_known_player_intent(parse(R"({"type":"set-repeat-mode"})")));
  EXPECT_FALSE(is_known_player_intent(parse(R"({"kind":"seek"})")));
}

TEST(PlayerSendWindowIntent, ForwardsAllowedIntentsToTheMainWindowOnly) {
  AppFixture fixture;
  // The extra key must survive, since the intent is forwarded whole and not rebuilt from known
  // fields.
  const Value ready = parse(R"({"type":"ready","extra":[1,"two"]})");
  EXPECT_EQ(test::run_command(fixture, kIntent, {{"intent", ready}}, "player"), "ok null");
  const auto events = fixture.shell().recorded_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tx-player-window-intent");
  EXPECT_EQ(events[0].target, "main");
  // Compares parsed values, so spacing and key order in the payload do not matter.
  EXPECT_EQ(Value::parse(events[0].payload_json), ready);
}

TEST(PlayerSendWindowIntent, RefusesInTheOrderWindowSizeVocabulary) {
  AppFixture fixture;
  // Breaks the size rule and the vocabulary rule at once, so the error that comes back shows which
  // check runs first. Sent from viewer-1 it breaks the window rule as well, and that one wins.
  const Value oversized_unknown = {{"type", "nope"}, {"pad", std::string(32768, 'x')}};
  // The type is allowed here, so size is the sole reason for refusal. The padding fills the
  // 32768-byte limit by itself and the JSON around it goes over.
  const Value oversized_ready = {{"type", "ready"}, {"pad", std::string(32768, 'x')}};
  const struct {
    std::string window;
    Value intent;
    std::string reply;
  } cases[] = {
      {"main", parse(R"({"type":"ready"})"),
       "err Player intents are accepted only from the detached player window."},
      {"viewer-1", oversized_unknown,
       "err Player intents are accepted only from the detached player window."},
      {"player", oversized_unknown, "err Player intent exceeds the bounded IPC payload size."},
      {"player", oversized_ready, "err Player intent exceeds the bounded IPC payload size."},
      {"player", parse(R"({"type":"set-skin"})"), "err Detached player intent is not allowed."},
      {"player", Value(nullptr), "err Detached player intent is not allowed."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::run_command(fixture, kIntent, {{"intent", c.intent}}, c.window), c.reply);
  // One fixture serves all the rows, so this shows that none of the refusals sent an event.
  EXPECT_TRUE(fixture.shell().recorded_events().empty());
}

TEST(PlayerSendWindowIntent, TheSizeBoundIsOnTheCompactText) {
  AppFixture fixture;
  // {"pad":"…","type":"ready"} is 25 bytes around the padding.
  const auto intent_of = [](std::size_t total) {
    // total must be at least 25, or the unsigned subtraction wraps round. The letter x needs no
    // escaping in JSON, so each one adds exactly one byte.
    return Value{{"type", "ready"}, {"pad", std::string(total - 25, 'x')}};
  };
  // Proves the 25-byte sum on a small case, 75 bytes of padding for 100 in all, before the limit
  // cases rely on it.
  ASSERT_EQ(intent_of(100).dump().size(), 100u);
  // 32768 bytes is the largest text accepted; the next call adds one byte and is refused.
  EXPECT_EQ(test::run_command(fixture, kIntent, {{"intent", intent_of(32768)}}, "player"),
            "ok null");
  EXPECT_EQ(test::run_command(fixture, kIntent, {{"intent", intent_of(32769)}}, "player"),
            "err Player intent exceeds the bounded IPC payload size.");
}

TEST(PlayerSendWindowIntent, ShowMainRestoresTheMainWindowInsteadOfForwarding) {
  AppFixture fixture;
  auto& tray = fixture.app().states().manage<desktop::TrayState>();
  // The icon starts as shown, so that its removal can be seen at the end.
  tray.set_icon_shown(true);
  fixture.shell().simulate_state("main", {.visible = false, .minimized = true});
  EXPECT_EQ(test::run_command(fixture, kIntent, {{"intent", {{"type", "show-main"}}}}, "player"),
            "ok null");
  EXPECT_TRUE(fixture.shell().recorded_events().empty());
  // The order counts: the main window is presented first and the tray icon goes afterwards, so the
  // user is not left without both.
  EXPECT_EQ(fixture.shell().recorded_actions(), (std::vector<std::string>{"present main", "tray off"}));
  const auto state = fixture.shell().window_state("main");
  EXPECT_TRUE(state->visible && !state->minimized && state->focused);
  EXPECT_FALSE(tray.icon_shown());

  // With the main window closed there is nothing to present, and the command must answer with an
  // error instead of ok.
  fixture.shell().close_window("main");
  EXPECT_EQ(test::run_command(fixture, kIntent, {{"intent", {{"type", "show-main"}}}}, "player"),
            "err Main window unavailable");
}

}  // namespace
}  // namespace tx::app::window_services
