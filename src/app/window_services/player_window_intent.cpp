/*
 * Decides which messages the detached player window may send on, and forwards those that pass.
 * Tables map each message type to the fields it needs, and each field to a check function; nested
 * commands are checked by the same mechanism with tables of their own. Sending goes through the
 * window name, the size of the serialised text and then the tables, and a refusal at any point
 * ends it with an error. One type is handled here by restoring the main window, while the others
 * are emitted to that window as text.
 */
#include "app/window_services/player_window_intent.h"

#include <algorithm>
#include <span>

#include "desktop/tray_state.h"

namespace tx::app::window_services {
using core::App;
using core::Call;

namespace {

using json::Value;

// One check per value form; null stands for a missing key.
using ValueCheck = bool (*)(const Value*);

struct FieldRule {
  std::string_view key;
  ValueCheck check;
};

// An empty field list means that the type alone decides.
struct IntentRule {
  std::string_view type;
  std::span<const FieldRule> fields;
};

// Text limits count bytes, not characters.
constexpr std::size_t kShortTextBytes = 128;
constexpr std::size_t kIdTextBytes = 160;
constexpr std::size_t kMaxVisibleEntries = 100;
constexpr std::size_t kEqualizerBands = 10;

// A value that is not an object gives null too, so the checks treat it like an object without the
// key. The pointer reaches into the object and is valid only as long as that is unchanged.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only the listed keys are looked at; other keys in the object do not affect the answer. With no
// rules the result is true.
bool passes(const Value& object, std::span<const FieldRule> rules) {
  return std::all_of(rules.begin(), rules.end(),
                     [&](const FieldRule& rule) { return rule.check(member(object, rule.key)); });
}

// Empty text fails. With a limit of 128, 64 two-byte UTF-8 characters pass and 65 fail, as they
// take 130 bytes.
bool text_of_at_most(const Value* value, std::size_t max_bytes) {
  if (value == nullptr || !value->is_string()) return false;
  const std::size_t size = value->get_ref<const std::string&>().size();
  return size >= 1 && size <= max_bytes;
}

// Both bounds are included, and integers are accepted as well as fractions: for the balance range,
// -1, 0.5 and 1 pass while 1.01 fails.
bool number_within(const Value* value, double low, double high) {
  if (value == nullptr || !value->is_number()) return false;
  const double number = value->get<double>();
  return number >= low && number <= high;
}

// The list is a template argument, not a parameter, so that each instance is a plain function that
// fits ValueCheck. The comparison is exact, including case.
template <const auto& Names>
bool one_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return std::find(std::begin(Names), std::end(Names), text) != std::end(Names);
}

bool short_text(const Value* value) { return text_of_at_most(value, kShortTextBytes); }
bool id_text(const Value* value) { return text_of_at_most(value, kIdTextBytes); }
// A number written with a fraction or an exponent reads as a float, so an
// integer kind that is not negative is exactly the allowed form.
bool revision(const Value* value) {
  // The unsigned form is tested first so that a large value is never read as int64_t:
  // 9223372036854775808 passes here but does not fit that type. 3 passes, while 3.0 and -1 fail.
  return value != nullptr && (value->is_number_unsigned() ||
                              (value->is_number_integer() && value->get<std::int64_t>() >= 0));
}
bool boolean(const Value* value) { return value != nullptr && value->is_boolean(); }
// The key itself is required: a JSON null passes, a missing key does not.
bool present_null_or_short_text(const Value* value) {
  return value != nullptr && (value->is_null() || short_text(value));
}
bool balance(const Value* value) { return number_within(value, -1.0, 1.0); }

// Needs exactly ten numbers, each from -12 to 12; nine valid bands fail as a whole.
bool equalizer_bands(const Value* value) {
  if (value == nullptr || !value->is_array() || value->size() != kEqualizerBands) return false;
  return std::all_of(value->begin(), value->end(),
                     [](const Value& band) { return number_within(&band, -12.0, 12.0); });
}

// An empty array passes, and so do repeated ids; 101 entries fail before any id is looked at.
bool entry_ids(const Value* value) {
  if (value == nullptr || !value->is_array() || value->size() > kMaxVisibleEntries) return false;
  return std::all_of(value->begin(), value->end(), [](const Value& id) { return id_text(&id); });
}

constexpr std::string_view kSkins[] = {"default", "legend-tx", "legend-amp"};
constexpr std::string_view kPlayerCommands[] = {
    "seek",        "advance",      "set-muted",    "set-volume",    "clear-queue",
    "go-previous", "set-shuffle",  "select-track", "set-transport", "set-repeat-mode"};
constexpr std::string_view kEntryCommands[] = {"browse",           "activate",      "play-next",
                                               "open-in-tx",       "add-to-queue",  "toggle-favorite",
                                               "remove-from-library"};
constexpr std::string_view kBrowserCommands[] = {"back", "close", "next-page", "previous-page"};
constexpr std::string_view kManagementCommands[] = {"save-queue-playlist", "add-existing-playlist"};

// Only the command's name is checked; values that go with it, such as a position for "seek", are
// not looked at here.
constexpr FieldRule kPlayerCommandFields[] = {{"type", one_of<kPlayerCommands>}};

// Serves twice: as the rule for "library-visible" and as the whole check of
// validate_player_intent_common.
constexpr FieldRule kLibraryVisibleFields[] = {
    {"entryIds", entry_ids},
    {"profileToken", short_text},
    {"repositoryRevision", revision},
    {"profileRevision", revision},
};

constexpr FieldRule kEntryCommandFields[] = {
    {"type", one_of<kEntryCommands>},  {"entryId", id_text},
    {"profileToken", short_text},      {"repositoryRevision", revision},
    {"profileRevision", revision},     {"entryRevision", revision},
};

constexpr FieldRule kBrowserCommandFields[] = {
    {"type", one_of<kBrowserCommands>}, {"sessionId", short_text},
    {"cursor", short_text},             {"profileToken", short_text},
    {"repositoryRevision", revision},   {"profileRevision", revision},
};

constexpr FieldRule kManagementCommandFields[] = {
    {"type", one_of<kManagementCommands>},
    {"profileToken", short_text},
    {"repositoryRevision", revision},
    {"profileRevision", revision},
    {"sessionEpoch", present_null_or_short_text},
    {"sessionRevision", revision},
};

// These four wrappers turn the validators, which take a reference, into the pointer form the
// tables need, and make a missing "command" fail. For
// {"type":"player-command","command":{"type":"seek"}} the outer rule finds "command",
// player_command hands it on, and the inner table accepts "seek".
bool player_command(const Value* value) { return value && is_known_player_intent(*value); }
bool entry_command(const Value* value) { return value && validate_player_entry_intent(*value); }
bool browser_command(const Value* value) {
  return value && validate_player_session_intent(*value);
}
bool management_command(const Value* value) {
  return value && validate_player_queue_intent(*value);
}

constexpr FieldRule kSetSkinFields[] = {{"skin", one_of<kSkins>}};
constexpr FieldRule kPlayerCommandIntentFields[] = {{"command", player_command}};
constexpr FieldRule kLibraryCommandFields[] = {{"command", entry_command}};
constexpr FieldRule kLibraryBrowserCommandFields[] = {{"command", browser_command}};
constexpr FieldRule kLibraryManagementCommandFields[] = {{"command", management_command}};
constexpr FieldRule kLayoutFields[] = {
    {"enabled", boolean}, {"panelOpen", boolean}, {"eqOpen", boolean}, {"artwork", boolean}};
constexpr FieldRule kEffectsFields[] = {
    {"balance", balance}, {"enabled", boolean}, {"bands", equalizer_bands}};

// Named because the table entry and the special case in send_player_window_intent must match.
constexpr std::string_view kShowMain = "show-main";

// The full list of accepted types; one that is absent here is refused. A new type that carries
// data needs its field table here, or its fields go unchecked.
constexpr IntentRule kIntents[] = {
    {"ready", {}},
    {"closing", {}},
    {"set-mode", {}},
    {"set-skin", kSetSkinFields},
    {kShowMain, {}},
    {"bounds-changed", {}},
    {"player-command", kPlayerCommandIntentFields},
    {"library-visible", kLibraryVisibleFields},
    {"library-command", kLibraryCommandFields},
    {"set-txamp-layout", kLayoutFields},
    {"set-always-on-top", {}},
    {"set-txamp-effects", kEffectsFields},
    {"set-normal-content", {}},
    {"set-compact-content", {}},
    {"library-browser-command", kLibraryBrowserCommandFields},
    {"library-management-command", kLibraryManagementCommandFields},
};

}  // namespace

bool validate_player_intent_common(const Value& intent) {
  return passes(intent, kLibraryVisibleFields);
}
bool validate_player_entry_intent(const Value& command) {
  return passes(command, kEntryCommandFields);
}
bool validate_player_session_intent(const Value& command) {
  return passes(command, kBrowserCommandFields);
}
bool validate_player_queue_intent(const Value& command) {
  return passes(command, kManagementCommandFields);
}
bool is_known_player_intent(const Value& command) { return passes(command, kPlayerCommandFields); }

// Gives the matched type, or nothing when the type is missing, is not text, is unknown or has a
// field that fails.
std::optional<std::string_view> allowed_player_intent_type(const Value& intent) {
  const Value* type = member(intent, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  const auto rule = std::find_if(std::begin(kIntents), std::end(kIntents),
                                 [&](const IntentRule& candidate) { return candidate.type == name; });
  // The end test comes first, so the fields of a rule that was not found are never read.
  if (rule == std::end(kIntents) || !passes(intent, rule->fields)) return std::nullopt;
  // Returns the table's own text rather than the one in the intent, so the view stays valid after
  // the intent is gone.
  return rule->type;
}

bool is_allowed_player_intent(const Value& intent) {
  return allowed_player_intent_type(intent).has_value();
}

Result<void> send_player_window_intent(App& app, std::string_view calling_window,
                                       const Value& intent) {
  // Checked first, so a call from another window is refused before its intent is serialised or
  // inspected.
  if (calling_window != "player")
    return fail_text(ErrorKind::Denied,
                     "Player intents are accepted only from the detached player window.");
  // Measured as it is forwarded: the codec's text of the value.
  std::string text = json::to_text(intent);
  // A text of exactly the limit passes. The size is tested before the tables, so an oversized
  // intent is refused without its fields being walked.
  if (text.size() > kMaxPlayerIntentBytes)
    return fail_text(ErrorKind::TooLarge, "Player intent exceeds the bounded IPC payload size.");
  const auto type = allowed_player_intent_type(intent);
  if (!type) return fail_text(ErrorKind::Invalid, "Detached player intent is not allowed.");
  // Handled on this side and not forwarded; the caller gets the result of the restore.
  if (*type == kShowMain) return desktop::restore_main_window(app);
  // The text that was measured is the one that is sent, so the size limit holds for what the main
  // window receives.
  app.shell().emit_json("tx-player-window-intent", std::move(text), "main");
  return {};
}

void handle_player_send_window_intent(Call& call) {
  const auto intent = call.arg<json::Value>("intent");
  const Result<void> sent = send_player_window_intent(call.app(), call.window(), intent);
  // A refusal becomes an exception carrying the error's text, so the null reply below is sent only
  // after success.
  if (!sent) throw CommandError(sent.error().text());
  call.reply_null();
}

}  // namespace tx::app::window_services
