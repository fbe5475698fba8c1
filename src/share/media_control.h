// The actions players call on a media share: the SOAP envelope checks, the
// seven actions of the two services, the object ids of the content
// directory, Browse with its sorting and paging, and the DIDL-Lite entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http_server.h"
#include "share/share_target.h"

namespace tx::share {

struct ShareContext;

// UPnP error codes the actions answer.
enum class ControlFault : int {
  InvalidAction = 401,
  InvalidArgs = 402,
  ActionFailed = 501,
  NoSuchObject = 701,
  NoSuchConnection = 706,
  UnsupportedSortCriteria = 709,
};

struct ControlCall {
  std::string action;
  std::map<std::string, std::string> arguments;  // local name to text
};

// Reads a control body for the service of `service_key`, checking the
// envelope, the action's namespace and the SOAPACTION text. Namespaces are
// matched by URI; a document type declaration or a 2,049th node refuses the
// body (402).
std::variant<ControlCall, ControlFault> parse_control_call(std::string_view body, std::string_view service_key,
                                                           std::string_view soap_action);

// The XML texts of a successful action and of a fault.
std::string control_response_text(std::string_view service_type, std::string_view action,
                                   std::string_view output_arguments);
std::string control_fault_text(int code);

// The outputs of every action but Browse, or the fault it answers; Browse
// itself needs the share and is answered by `browse`.
std::variant<std::string, ControlFault> answer_fixed_action(std::string_view service_key, const ControlCall& call);

// "0" for no segments, else "r:" and the segments share-encoded, joined by "/".
std::string object_id_for_segments(std::span<const std::string> segments);

enum class BrowseSort { Listing, TitleAscending, TitleDescending };

// The checked Browse arguments, before the object is resolved.
struct BrowseArguments {
  std::string object_id;
  std::vector<std::string> segments;
  std::string flag;
  std::uint32_t starting_index = 0;
  std::uint32_t requested_count = 0;
  BrowseSort sort = BrowseSort::Listing;
};
std::variant<BrowseArguments, ControlFault> read_browse_arguments(const std::map<std::string, std::string>& arguments);

std::string render_didl_entry(const ListingEntry& entry, std::string_view stream_base, std::string_view share_id,
                              std::string_view parent_id);
std::string browse_result(std::string_view didl_entries, std::size_t number_returned, std::size_t total_matches);

// A Browse page's Result text stops growing past this many bytes (one entry
// always goes in): an answer is held whole until its peer has read it, and a
// peer that asks for 10,000 entries and never reads would hold some 9.5 MB
// of the host per connection. Fewer entries than asked is an ordinary page:
// renderers go on from StartingIndex plus NumberReturned.
inline constexpr std::size_t kBrowsePageBytes = 2 * 1024 * 1024;

// BrowseDirectChildren of a listing: media files and folders, sorted and
// paged, the page's Result text within `page_bytes`.
std::string browse_children(std::span<const ListingEntry> entries, const BrowseArguments& arguments,
                            std::string_view stream_base, std::string_view share_id,
                            std::size_t page_bytes = kBrowsePageBytes);
// The same for a folder's names: each entry of the page inspected as it is
// reached, the total being the names still kept after it.
struct BrowseFolder;
std::string browse_folder_children(const BrowseFolder& names, const FolderToList& folder,
                                   const BrowseArguments& arguments, std::string_view stream_base,
                                   std::string_view share_id, std::size_t page_bytes = kBrowsePageBytes);
// BrowseMetadata of a listing: the one container with its child count.
std::string browse_container(std::span<const ListingEntry> entries, std::string_view title,
                             const BrowseArguments& arguments);

// One control request as the router hands it over; `body` is UTF-8.
struct ControlRequest {
  std::shared_ptr<const ShareContext> share;
  std::string origin;  // "http://{address}:{port}"
  std::string service_key;
  std::string soap_action;
  std::string body;
};

// Blocking (it resolves the share and reads folders): the answer of one
// control request, a fault included.
http::Response handle_control_request(const ControlRequest& request);

// Browse on the share: its output arguments, or the fault it answers.
std::variant<std::string, ControlFault> browse(const ShareContext& share, std::string_view origin,
                                               const std::map<std::string, std::string>& arguments);

http::Response control_response(std::string_view service_type, std::string_view action,
                                std::string_view output_arguments);
http::Response control_fault(int code);

}  // namespace tx::share
