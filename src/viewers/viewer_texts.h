// The viewers' fixed answers. They are phrases without a cause: a viewer
// page learns that a read was refused, never what the file system said.
#pragma once

#include <string_view>

namespace tx::viewers {

// Serves twice: as the caller that registration requires, and as the target window of the events
// sent on behalf of viewers.
inline constexpr std::string_view kMainWindowLabel = "main";

// Registrations.
inline constexpr std::string_view kOnlyMainOwnsGrants = "Only the main window owns viewer grants";
// Covers a label shorter than 7 or longer than 128 bytes or without "viewer-", and a path over
// 8192 bytes or holding a NUL.
inline constexpr std::string_view kInvalidRegistration = "Invalid viewer registration";
// The text itself is refused, for a NUL byte or a ".." component, before the disk is asked.
inline constexpr std::string_view kInvalidResourcePath = "Invalid viewer resource path";
inline constexpr std::string_view kResourceUnavailable = "Viewer resource unavailable";
// The directory flag sent at registration disagrees with what the path names on disk.
inline constexpr std::string_view kResourceTypeMismatch = "Viewer resource type mismatch";
// One answer for two cases, so the caller cannot tell a taken label from a table that already
// holds 32 entries.
inline constexpr std::string_view kRegistrationExists =
    "Viewer registration already exists or limit reached";
inline constexpr std::string_view kNotRegistered = "Viewer is not registered";

// The broker.
inline constexpr std::string_view kInvalidArguments = "Invalid viewer arguments";
inline constexpr std::string_view kArgumentsTooLarge = "Viewer arguments too large";
inline constexpr std::string_view kCommandDenied = "Viewer command denied";
inline constexpr std::string_view kResourceDenied = "Viewer resource denied";
inline constexpr std::string_view kInvalidPaths = "Invalid viewer paths";
inline constexpr std::string_view kNoApprovedResource = "Viewer request has no approved resource";
inline constexpr std::string_view kChunkLimit = "Viewer chunk limit exceeded";
inline constexpr std::string_view kInvalidProviderMethod = "Invalid provider method";
inline constexpr std::string_view kInvalidProviderPath = "Invalid provider path";
inline constexpr std::string_view kProviderDenied = "Viewer provider request denied";
inline constexpr std::string_view kInvalidSqlitePath = "Invalid SQLite path";
inline constexpr std::string_view kSqliteDenied = "Viewer SQLite resource denied";
inline constexpr std::string_view kInvalidExternalLink = "Invalid external link";
inline constexpr std::string_view kExternalLinkDenied = "Viewer external link denied";
inline constexpr std::string_view kRequestLimit = "Viewer request limit reached";
inline constexpr std::string_view kHostUnavailable = "Viewer host unavailable";
inline constexpr std::string_view kTimedOut = "Viewer request timed out";
// Ends the requests still waiting when their window is forgotten.
inline constexpr std::string_view kViewerClosed = "Viewer closed";
inline constexpr std::string_view kRequestExpired = "Viewer request expired";
inline constexpr std::string_view kAlreadyClaimed = "Viewer request already claimed";

// Window actions and player messages.
inline constexpr std::string_view kActionDenied = "Viewer window action denied";
// The title is not a string or is longer than 1024 bytes; exactly 1024 still pass.
inline constexpr std::string_view kInvalidTitle = "Invalid viewer title";
inline constexpr std::string_view kInvalidFullscreen = "Invalid fullscreen state";
// Given when set_always_on_top gets something other than a boolean; set_fullscreen has its own
// text.
inline constexpr std::string_view kInvalidWindowState = "Invalid window state";
inline constexpr std::string_view kInvalidSize = "Invalid viewer size";
inline constexpr std::string_view kInvalidPosition = "Invalid viewer position";
inline constexpr std::string_view kInvalidResizeDirection = "Invalid resize direction";
inline constexpr std::string_view kInvalidDirtyState = "Invalid viewer dirty state";
// The cycle checks run in the order direction, modifier, timestamp, so the first bad member
// decides the answer.
inline constexpr std::string_view kInvalidCycleDirection = "Invalid viewer cycle direction";
inline constexpr std::string_view kInvalidCycleModifier = "Invalid viewer cycle modifier";
inline constexpr std::string_view kInvalidCycleTimestamp = "Invalid viewer cycle timestamp";
// The message cannot be written as JSON, for example because a string is not UTF-8; an unknown
// message type is answered by kPlayerMessageDenied.
inline constexpr std::string_view kInvalidPlayerMessage = "Invalid player message";
inline constexpr std::string_view kPlayerMessageTooLarge = "Viewer player message too large";
inline constexpr std::string_view kPlayerMessageDenied = "Viewer player message denied";
inline constexpr std::string_view kInvalidPlayerCommand = "Invalid player command";
inline constexpr std::string_view kInvalidPlayerController = "Invalid player controller";
// The id is over 256 bytes or does not begin with the sender's own label and a colon.
inline constexpr std::string_view kPlayerControllerMismatch = "Viewer player controller mismatch";
inline constexpr std::string_view kInvalidPlayerPayload = "Invalid player payload";
inline constexpr std::string_view kPlayerOperationDenied = "Viewer player operation denied";
inline constexpr std::string_view kInvalidPlayerTracks = "Invalid player tracks";
// Covers a track whose source is refused and also a list of more than 1000 tracks.
inline constexpr std::string_view kPlayerResourceDenied = "Viewer player resource denied";

// Image copies.
inline constexpr std::string_view kImageSourceDenied = "Viewer image source denied";
inline constexpr std::string_view kImageCopyDenied = "Viewer image copy denied";
inline constexpr std::string_view kModernCopyNeedsPng =
    "Transformed JPEG XL/AVIF copies must contain PNG data";

// Events to the main window.
inline constexpr std::string_view kReadRequestEvent = "tx:viewer-read-request";
inline constexpr std::string_view kDirtyEvent = "tx:viewer-dirty";
inline constexpr std::string_view kCycleEvent = "tx:viewer-cycle";
// Carries the viewer's message with all its members, once the checks have passed.
inline constexpr std::string_view kPlayerControllerEvent = "tx-player-controller-message";

}  // namespace tx::viewers
