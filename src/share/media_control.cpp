/*
 * Answers the SOAP control requests of a UPnP media server. handle_control_request parses the body
 * into a ControlCall, sends a Browse of the "cds" service to browse and other calls to
 * answer_fixed_action, then wraps the outputs or a fault code in an envelope. browse opens the
 * object an id names and describes it, or a page of its children, as DIDL-Lite. That document
 * travels as text inside the envelope, so names in it are escaped twice: once when an entry is
 * written and again when the document goes into Result.
 */
#include "share/media_control.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/cloud_placeholder.h"
#include "platform/expat_library.h"
#include "platform/lowercase_text.h"
#include "platform/secure_random.h"
#include "share/media_browse_folder.h"
#include "share/media_descriptions.h"
#include "share/share_context.h"
#include "share/share_response.h"

namespace tx::share {

namespace {

constexpr std::string_view kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
// Elements, text runs, comments and processing instructions count alike; the 2049th stops the
// parse.
constexpr std::size_t kMaxControlNodes = 2048;
// Between a namespace URI and a local name in the names expat reports; a
// line break cannot survive in a namespace URI after attribute normalisation.
constexpr char kNamespaceSeparator = '\n';
constexpr std::string_view kDlnaFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// One element of the tree. Children are indices into ControlXmlReader::elements and not pointers,
// because that vector moves its contents as it grows. first_text holds the first run of text
// directly inside the element, so a<x/>b keeps "a", and stays empty when there is none.
struct XmlElement {
  std::string uri;
  std::string local;
  std::optional<std::string> first_text;
  std::vector<std::size_t> children;
};

// A small tree of the body's elements, built from expat's callbacks with
// every node counted as it comes.
struct ControlXmlReader {
  const platform::ExpatLibrary* expat = nullptr;
  XML_Parser parser = nullptr;
  // In document order, so the root is the front element, which parse_control_call relies on.
  std::vector<XmlElement> elements;
  // Indices of the elements not closed yet, the innermost last.
  std::vector<std::size_t> open;
  std::size_t nodes = 0;
  bool refused = false;
  bool in_text = false;     // the last event was character data
  bool text_taken = false;  // the current text run feeds the open element's first text

  bool count_node() {
    if (++nodes > kMaxControlNodes) {
      refuse();
      return false;
    }
    return true;
  }
  // Stops the parse for good: XML_FALSE makes it not resumable, and the parse call then returns an
  // error. The flag is kept as well because expat may still deliver some events after the stop,
  // and it keeps the stop from being asked for twice.
  void refuse() {
    if (refused) return;
    refused = true;
    expat->stop_parser(parser, XML_FALSE);
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& self = *static_cast<ControlXmlReader*>(data);
    if (self.refused) return;
    self.in_text = false;
    if (!self.count_node()) return;
    const std::string_view full(name);
    XmlElement element;
    // A name in a namespace arrives as URI, line break, local name; one outside any namespace has
    // no separator and leaves uri empty.
    if (const auto sep = full.find(kNamespaceSeparator); sep != std::string_view::npos) {
      element.uri = full.substr(0, sep);
      element.local = full.substr(sep + 1);
    } else {
      element.local = full;
    }
    const std::size_t index = self.elements.size();
    // The parent is linked before the new element is appended, with the index that element is
    // about to get.
    if (!self.open.empty()) self.elements[self.open.back()].children.push_back(index);
    self.elements.push_back(std::move(element));
    self.open.push_back(index);
  }
  static void on_end(void* data, const XML_Char*) {
    auto& self = *static_cast<ControlXmlReader*>(data);
    self.in_text = false;
    // After a refusal an end may come for an element that was not pushed, hence the check for an
    // empty stack. read reports failure in that case, so the tree is not used.
    if (!self.open.empty()) self.open.pop_back();
  }
  static void on_text(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<ControlXmlReader*>(data);
    if (self.refused) return;
    // Expat may deliver one run of text in several pieces, for example a&amp;b as "a", "&" and
    // "b". Only the first piece counts as a node and decides whether the run is kept; the others
    // follow that decision, so the element gets "a&b".
    if (!self.in_text) {
      self.in_text = true;
      if (!self.count_node()) return;
      self.text_taken = false;
      if (!self.open.empty() && !self.elements[self.open.back()].first_text) {
        self.elements[self.open.back()].first_text.emplace();
        self.text_taken = true;
      }
    }
    // text_taken implies an open element: a start or an end clears in_text, so the next piece of
    // text decides afresh.
    if (self.text_taken) self.elements[self.open.back()].first_text->append(text, static_cast<std::size_t>(length));
  }
  static void on_comment(void* data, const XML_Char*) {
    auto& self = *static_cast<ControlXmlReader*>(data);
    if (self.refused) return;
    // A comment ends the run, so text after it is a second run and is not added to the first text.
    self.in_text = false;
    self.count_node();
  }
  static void on_processing_instruction(void* data, const XML_Char*, const XML_Char*) { on_comment(data, nullptr); }
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Refused when the declaration starts, before any entity it declares could be expanded in the
    // body.
    static_cast<ControlXmlReader*>(data)->refuse();
  }

  // The tree, or nothing for a body that is not well-formed, declares a
  // document type or has too many nodes.
  bool read(std::string_view body) {
    auto library = platform::expat_library();
    // Without expat the body counts as unreadable, which parse_control_call answers with Invalid
    // Args.
    if (!library) return false;
    expat = *library;
    // The encoding is fixed: the body was checked as UTF-8, whatever its
    // declaration says.
    platform::ExpatParser owned(*expat, expat->parser_create_ns("UTF-8", kNamespaceSeparator));
    if (!owned) return false;
    parser = owned.get();
    // A fresh random salt for expat's hash tables, so that a body cannot be written to make its
    // names collide and the parse slow. It has to be set before parsing starts.
    std::uint64_t salt = platform::secure_random_u64();
    expat->set_hash_salt(parser, static_cast<unsigned long>(salt));
    expat->set_user_data(parser, this);
    expat->set_element_handler(parser, &on_start, &on_end);
    expat->set_character_data_handler(parser, &on_text);
    expat->set_comment_handler(parser, &on_comment);
    expat->set_processing_instruction_handler(parser, &on_processing_instruction);
    expat->set_start_doctype_decl_handler(parser, &on_doctype);
    expat->set_param_entity_parsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The body goes in as one final piece, so a document cut short fails here. The length is
    // passed as an int, so a body must not be longer than INT_MAX bytes.
    const auto status = expat->parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
    return status == XML_STATUS_OK && !refused && !elements.empty();
  }
};

// Reads a decimal number with at most one leading plus: "+7" gives 7, while an empty text, "+",
// "-1", " 7" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_u32_argument(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value is at most 4294967295 before it is multiplied again
    // and cannot overflow its 64 bits.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A code without a text of its own still makes a complete fault, described as "Action Failed".
std::string_view fault_description(int code) {
  switch (code) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    case 701: return "No Such Object";
    case 706: return "No Such Connection";
    case 709: return "Unsupported Sort Criteria";
    default: return "Action Failed";
  }
}

// The top level has no parent, which UPnP writes as -1. One segment gives the top level "0", and
// {"0", "films"} gives "r:0".
std::string container_parent_id(std::span<const std::string> segments) {
  if (segments.empty()) return "-1";
  return object_id_for_segments(segments.first(segments.size() - 1));
}

}  // namespace

// Accepts a call only when the envelope, the service of the action element and the SOAPAction
// header agree. A body that cannot be read or is not an envelope is Invalid Args; a missing
// action, one of another service or one the header does not name is Invalid Action.
std::variant<ControlCall, ControlFault> parse_control_call(std::string_view body, std::string_view service_key,
                                                           std::string_view soap_action) {
  ControlXmlReader reader;
  if (!reader.read(body)) return ControlFault::InvalidArgs;
  const std::string_view service_type = media_service_type(service_key);
  const XmlElement& root = reader.elements.front();
  if (root.local != "Envelope" || root.uri != kSoapEnvelopeNamespace) return ControlFault::InvalidArgs;
  // Searched for by name, so that a SOAP Header standing before the Body is passed over.
  const auto body_index = std::find_if(root.children.begin(), root.children.end(), [&](std::size_t index) {
    return reader.elements[index].local == "Body" && reader.elements[index].uri == kSoapEnvelopeNamespace;
  });
  if (body_index == root.children.end()) return ControlFault::InvalidArgs;
  const XmlElement& soap_body = reader.elements[*body_index];
  if (soap_body.children.empty()) return ControlFault::InvalidAction;
  // The first element in the Body is the action; any after it are ignored.
  const XmlElement& action = reader.elements[soap_body.children.front()];
  if (action.uri != service_type) return ControlFault::InvalidAction;
  // White space outside the quotes goes first, then the quotes; what is left must equal the
  // service type, "#" and the action exactly, letter case included. White space inside the quotes
  // is kept and makes the comparison fail.
  std::string_view header = soap_action;
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  while (!header.empty() && header.front() == '"') header.remove_prefix(1);
  while (!header.empty() && header.back() == '"') header.remove_suffix(1);
  if (header != fmt::format("{}#{}", service_type, action.local)) return ControlFault::InvalidAction;
  ControlCall call{action.local, {}};
  for (const std::size_t index : action.children) {
    const XmlElement& argument = reader.elements[index];
    // emplace refuses a name already present, so an argument given twice fails the call instead of
    // one value winning. An argument without text is kept as an empty string, which
    // read_browse_arguments tells apart from a missing one.
    if (!call.arguments.emplace(argument.local, argument.first_text.value_or("")).second) return ControlFault::InvalidArgs;
  }
  return call;
}

std::string control_response_text(std::string_view service_type, std::string_view action,
                                   std::string_view output_arguments) {
  // Appended into one reserved text: a Browse page's outputs run to
  // megabytes and are copied once.
  std::string text;
  // The action is written twice, in the opening and the closing tag; 256 covers the fixed markup
  // with both namespaces, a little over 210 bytes.
  text.reserve(output_arguments.size() + 256 + 2 * action.size() + service_type.size());
  fmt::format_to(std::back_inserter(text),
                 "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\"><s:Body><u:{}Response "
                 "xmlns:u=\"{}\">",
                 kSoapEnvelopeNamespace, kSoapEncodingNamespace, action, service_type);
  // Goes in as it is, so the outputs must already be XML with their values escaped.
  text.append(output_arguments);
  fmt::format_to(std::back_inserter(text), "</u:{}Response></s:Body></s:Envelope>", action);
  return text;
}

// The SOAP part is the same for all codes; a client tells failures apart by errorCode, such as 701
// with "No Such Object".
std::string control_fault_text(int code) {
  return fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"{}\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
      "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
      "<errorCode>{}</errorCode><errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body>"
      "</s:Envelope>",
      kSoapEnvelopeNamespace, code, fault_description(code));
}

// Answers that do not depend on the share. Any service key but "cds" is answered as the connection
// manager, and an unknown action is Invalid Action.
std::variant<std::string, ControlFault> answer_fixed_action(std::string_view service_key, const ControlCall& call) {
  const std::string_view action = call.action;
  if (service_key == "cds") {
    if (action == "GetSearchCapabilities") return std::string("<SearchCaps></SearchCaps>");
    // Must match the sort criteria read_browse_arguments accepts.
    if (action == "GetSortCapabilities") return std::string("<SortCaps>dc:title</SortCaps>");
    // The same 0 that Browse results carry as UpdateID, so the two agree.
    if (action == "GetSystemUpdateID") return std::string("<Id>0</Id>");
    return ControlFault::InvalidAction;
  }
  if (action == "GetProtocolInfo") return std::string("<Source>http-get:*:*:*</Source><Sink></Sink>");
  if (action == "GetCurrentConnectionIDs") return std::string("<ConnectionIDs>0</ConnectionIDs>");
  if (action == "GetCurrentConnectionInfo") {
    const auto id = call.arguments.find("ConnectionID");
    // Compared as text with the one id GetCurrentConnectionIDs lists, so "00" is refused too.
    if (id == call.arguments.end() || id->second != "0") return ControlFault::NoSuchConnection;
    return std::string(
        "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo>http-get:*:*:*</ProtocolInfo>"
        "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
        "<Direction>Output</Direction><Status>OK</Status>");
  }
  return ControlFault::InvalidAction;
}

// Makes the id that read_browse_arguments takes apart again: no segments give "0", and {"0",
// "films"} gives "r:0/films". Segments are encoded one by one and then joined by slashes.
std::string object_id_for_segments(std::span<const std::string> segments) {
  if (segments.empty()) return "0";
  std::string id = "r:";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) id += '/';
    id += share_percent_encode(segments[i]);
  }
  return id;
}

// Checks the arguments in a fixed order, and the first one that fails decides the fault. The flag
// is only copied here; browse checks its value.
std::variant<BrowseArguments, ControlFault> read_browse_arguments(const std::map<std::string, std::string>& arguments) {
  const auto find = [&](std::string_view name) -> const std::string* {
    const auto found = arguments.find(std::string(name));
    return found == arguments.end() ? nullptr : &found->second;
  };
  BrowseArguments out;
  const std::string* object_id = find("ObjectID");
  if (object_id == nullptr) return ControlFault::InvalidArgs;
  out.object_id = *object_id;
  // "0" leaves the segments empty, which stands for the top level. Other ids need "r:" and at
  // least one name after it, so "r:" alone is No Such Object.
  if (*object_id != "0") {
    if (!object_id->starts_with("r:")) return ControlFault::NoSuchObject;
    auto segments = split_share_path(std::string_view(*object_id).substr(2));
    auto* names = std::get_if<std::vector<std::string>>(&segments);
    if (names == nullptr || names->empty()) return ControlFault::NoSuchObject;
    out.segments = std::move(*names);
  }
  const std::string* flag = find("BrowseFlag");
  if (flag == nullptr) return ControlFault::InvalidArgs;
  out.flag = *flag;
  const std::string* start = find("StartingIndex");
  const std::string* count = find("RequestedCount");
  if (start == nullptr || count == nullptr) return ControlFault::InvalidArgs;
  const auto start_value = parse_u32_argument(*start);
  const auto count_value = parse_u32_argument(*count);
  if (!start_value || !count_value) return ControlFault::InvalidArgs;
  out.starting_index = *start_value;
  out.requested_count = *count_value;
  // The filter must be present, but its value is not used: entries carry the same properties
  // whatever it asks for.
  if (find("Filter") == nullptr) return ControlFault::InvalidArgs;
  const std::string* sort = find("SortCriteria");
  if (sort == nullptr) return ControlFault::InvalidArgs;
  // Empty keeps the listing's order. The sign is required, so a bare "dc:title" is an unsupported
  // criterion, as is a list of several.
  if (sort->empty()) {
    out.sort = BrowseSort::Listing;
  } else if (*sort == "+dc:title") {
    out.sort = BrowseSort::TitleAscending;
  } else if (*sort == "-dc:title") {
    out.sort = BrowseSort::TitleDescending;
  } else {
    return ControlFault::UnsupportedSortCriteria;
  }
  return out;
}

void append_didl_entry(std::string& out, const ListingEntry& entry, std::string_view stream_base,
                       std::string_view share_id, std::string_view parent_id) {
  // The entry's path within the share: with share id "abc", "/abc/0/films/" becomes "0/films". The
  // size check comes first so that the character after the share id can be read. An href outside
  // the share gives an empty path.
  std::string_view relative = entry.href;
  if (relative.size() > share_id.size() + 1 && relative.front() == '/' && relative.substr(1).starts_with(share_id) &&
      relative[share_id.size() + 1] == '/') {
    relative.remove_prefix(share_id.size() + 2);
  } else {
    relative = {};
  }
  while (relative.ends_with('/')) relative.remove_suffix(1);
  // Shared by containers and items; it continues an open tag, hence the leading space.
  const auto id_and_title = [&] {
    out.append(" id=\"r:");
    append_escaped_html(out, relative);
    out.append("\" parentID=\"");
    append_escaped_html(out, parent_id);
    out.append("\" restricted=\"1\"><dc:title>");
    append_escaped_html(out, entry.name);
    out.append("</dc:title>");
  };
  if (entry.is_dir) {
    out.append("<container");
    id_and_title();
    out.append("<upnp:class>object.container.storageFolder</upnp:class></container>");
    return;
  }
  const std::string_view type = content_type_for_path(entry.name);
  // The media type without its parameters: "text/plain; charset=utf-8" gives "text/plain", whose
  // top part "text" falls through to the plain object.item. Without a semicolon find returns npos
  // and the whole type is taken.
  const std::string_view essence = type.substr(0, type.find(';'));
  const std::string_view top = essence.substr(0, essence.find('/'));
  const std::string_view item_class = top == "video"   ? "object.item.videoItem"
                                      : top == "audio" ? "object.item.audioItem.musicTrack"
                                      : top == "image" ? "object.item.imageItem.photo"
                                                       : "object.item";
  out.append("<item");
  id_and_title();
  out.append("<upnp:class>").append(item_class).append("</upnp:class><res protocolInfo=\"http-get:*:");
  append_escaped_html(out, essence);
  out.append(":").append(kDlnaFeatures);
  fmt::format_to(std::back_inserter(out), "\" size=\"{}\">", entry.size);
  // The stream address ends in the same relative path as the id, so "r:0/a.mp3" is fetched from
  // the stream base followed by "0/a.mp3". The path comes from an href and is not percent-encoded
  // again here.
  append_escaped_html(out, stream_base);
  append_escaped_html(out, relative);
  out.append("</res></item>");
}

std::string render_didl_entry(const ListingEntry& entry, std::string_view stream_base, std::string_view share_id,
                              std::string_view parent_id) {
  std::string out;
  append_didl_entry(out, entry, stream_base, share_id, parent_id);
  return out;
}

namespace {

constexpr std::string_view kDidlOpen =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
constexpr std::string_view kDidlClose = "</DIDL-Lite>";

// Takes the document already escaped. page_of_children writes the same elements itself, so a
// change to this layout has to be made there too.
std::string browse_outputs(std::string_view escaped_didl, std::size_t number_returned, std::size_t total_matches) {
  return fmt::format(
      "<Result>{}</Result><NumberReturned>{}</NumberReturned><TotalMatches>{}</TotalMatches><UpdateID>0</UpdateID>",
      escaped_didl, number_returned, total_matches);
}

}  // namespace

// Escapes the finished document as a whole, on top of the escaping its entries already have.
std::string browse_result(std::string_view didl_entries, std::size_t number_returned, std::size_t total_matches) {
  return browse_outputs(escape_html(fmt::format("{}{}{}", kDidlOpen, didl_entries, kDidlClose)), number_returned,
                        total_matches);
}

namespace {

// Sorted by title when asked: lower-case names byte by byte, ties in the
// listing's order, the descending order the ascending one reversed whole.
template <typename Entry, typename KeyOf>
void sort_by_title(std::vector<Entry>& kept, BrowseSort sort, KeyOf key_of) {
  // Returns before any key is read; browse_children leaves the keys empty in this case.
  if (sort == BrowseSort::Listing) return;
  std::stable_sort(kept.begin(), kept.end(), [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
  if (sort == BrowseSort::TitleDescending) std::reverse(kept.begin(), kept.end());
}

// The page of the kept entries the arguments ask for, each entry read by
// `entry_of` as the page reaches it; one that is gone by then leaves the
// kept entries (and the total) as if it had not been listed.
template <typename Entry, typename EntryOf>
std::string page_of_children(std::vector<Entry>& kept, const BrowseArguments& arguments, std::string_view stream_base,
                             std::string_view share_id, std::size_t page_bytes, EntryOf entry_of) {
  // A count of 0 asks for everything and is served like one above 9999, with at most 10000
  // entries; 25 gives 25.
  const std::size_t page_size =
      arguments.requested_count >= 1 && arguments.requested_count <= 9'999 ? arguments.requested_count : 10'000;
  // A start past the end gives an empty page that still reports the full total.
  const std::size_t first = std::min<std::size_t>(arguments.starting_index, kept.size());
  // Escaped entry by entry (escaping is per character, so the pieces join
  // into the escaped document): the page is measured as it grows and
  // built once, not as entries, document and escaped copy side by side.
  // The outputs are written around the escaped document in place.
  std::string escaped = "<Result>";
  // The page is measured from here, so the Result tag is not part of the bound.
  const std::size_t document_start = escaped.size();
  append_escaped_html(escaped, kDidlOpen);
  const std::string escaped_close = escape_html(kDidlClose);
  std::string item;  // one entry's text, its memory reused entry after entry
  std::size_t returned = 0;
  std::size_t index = first;
  while (index < kept.size() && returned < page_size) {
    const std::optional<ListingEntry> entry = entry_of(kept[index]);
    if (!entry) {
      // The next entry moves into this index, so the index stays. Entries before the page are not
      // read, so one that is gone there still counts in the total.
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(index));
      continue;
    }
    item.clear();
    append_didl_entry(item, *entry, stream_base, share_id, arguments.object_id);
    const std::size_t mark = escaped.size();
    append_escaped_html(escaped, item);
    // The closing tag is counted before it is written. With a bound of 1000, 900 bytes so far and
    // an entry of 150, the entry is taken back and the page ends. The first entry goes out
    // whatever its size; otherwise a client could never page past one larger than the bound.
    if (returned > 0 && escaped.size() - document_start + escaped_close.size() > page_bytes) {
      escaped.resize(mark);
      break;
    }
    // Counts only what stays in the page; a client adds it to its starting index to ask for the
    // next one.
    ++returned;
    ++index;
  }
  escaped += escaped_close;
  // The total is read after the loop, so the entries dropped on the way are already missing from
  // it.
  fmt::format_to(std::back_inserter(escaped),
                 "</Result><NumberReturned>{}</NumberReturned><TotalMatches>{}</TotalMatches><UpdateID>0</UpdateID>",
                 returned, kept.size());
  return escaped;
}

}  // namespace

std::string browse_children(std::span<const ListingEntry> entries, const BrowseArguments& arguments,
                            std::string_view stream_base, std::string_view share_id, std::size_t page_bytes) {
  // Points into the caller's entries, which stay in place while the page is made. The key is
  // filled only when a sort needs it.
  struct Kept {
    const ListingEntry* entry;
    std::string key;
  };
  std::vector<Kept> kept;
  for (const ListingEntry& entry : entries)
    if (entry.is_dir || is_media_file(entry.name))
      kept.push_back({&entry, arguments.sort == BrowseSort::Listing ? std::string() : platform::lowercase_text(entry.name)});
  sort_by_title(kept, arguments.sort, [](const Kept& k) -> const std::string& { return k.key; });
  // These entries were read with the listing, so none is dropped while paging.
  return page_of_children(kept, arguments, stream_base, share_id, page_bytes,
                          [](const Kept& k) { return std::optional<ListingEntry>(*k.entry); });
}

// Orders pointers to the names instead of copies, so `names` must outlive the call and is not
// changed when an entry that has gone is dropped. inspect_folder_name is reached for the entries
// the page comes to and not for the whole folder.
std::string browse_folder_children(const BrowseFolder& names, const FolderToList& folder,
                                   const BrowseArguments& arguments, std::string_view stream_base,
                                   std::string_view share_id, std::size_t page_bytes) {
  std::vector<const FolderName*> kept;
  kept.reserve(names.entries.size());
  for (const FolderName& name : names.entries) kept.push_back(&name);
  sort_by_title(kept, arguments.sort, [](const FolderName* name) -> const std::string& { return name->sort_key; });
  return page_of_children(kept, arguments, stream_base, share_id, page_bytes,
                          [&](const FolderName* name) { return inspect_folder_name(folder, *name); });
}

std::string browse_container(std::span<const ListingEntry> entries, std::string_view title,
                             const BrowseArguments& arguments) {
  // Counts with the same filter browse_children applies, so childCount equals the total a Browse
  // of these entries reports.
  const auto children = std::count_if(entries.begin(), entries.end(),
                                      [](const ListingEntry& entry) { return entry.is_dir || is_media_file(entry.name); });
  const std::string didl = fmt::format(
      "<container id=\"{}\" parentID=\"{}\" restricted=\"1\" childCount=\"{}\"><dc:title>{}</dc:title>"
      "<upnp:class>object.container.storageFolder</upnp:class></container>",
      escape_html(arguments.object_id), escape_html(container_parent_id(arguments.segments)), children,
      escape_html(title));
  // Metadata describes the one object asked for, hence one returned of one.
  return browse_result(didl, 1, 1);
}


namespace {

// The parent of a file reached by BrowseMetadata: the top level for a root
// that is a single file, else the folder above.
std::string file_parent_id(const ShareContext& share, std::span<const std::string> segments) {
  // Needs at least one segment. A lone segment gives "0" either way; the check matters when a
  // single-file resource is addressed with more, as {"2", "clip.mp4"}, which gives "0" here and
  // would give "r:2" below. With folder_contents set the first segment is not read as an index.
  if (!share.folder_contents) {
    if (const auto index = parse_share_index(segments.front());
        index && *index < share.resources.size() && share.resources[*index].kind == ResourceKind::File)
      return "0";
  }
  return object_id_for_segments(segments.first(segments.size() - 1));
}

// The object id's path without its "r:", encoded in the same way.
std::string joined_share_path(std::span<const std::string> segments) {
  std::string path;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path += '/';
    path += share_percent_encode(segments[i]);
  }
  return path;
}

}  // namespace

// Resolves the object before it looks at the flag, so an unknown object is No Such Object even
// when the flag is wrong too. Failures to open or list are all reported as that fault.
std::variant<std::string, ControlFault> browse(const ShareContext& share, std::string_view origin,
                                               const std::map<std::string, std::string>& arguments) {
  auto read = read_browse_arguments(arguments);
  if (const auto* fault = std::get_if<ControlFault>(&read)) return *fault;
  const BrowseArguments& browse_arguments = std::get<BrowseArguments>(read);
  OpenedTarget opened = open_share_target(share, browse_arguments.segments);
  if (std::holds_alternative<ShareStatus>(opened)) return ControlFault::NoSuchObject;
  const std::string stream_base = fmt::format("{}/_tx/{}/stream/", origin, share.id);
  const bool metadata = browse_arguments.flag == "BrowseMetadata";
  if (!metadata && browse_arguments.flag != "BrowseDirectChildren") return ControlFault::InvalidArgs;
  // Children of a folder: its names and types counted and ordered, only
  // the page's entries inspected. Placeholder marks need every entry read.
  if (auto* folder = std::get_if<FolderToList>(&opened);
      folder != nullptr && !metadata && platform::active_placeholder_source() == nullptr) {
    auto names = browse_folder_entries(share, *folder);
    if (std::holds_alternative<ShareStatus>(names)) return ControlFault::NoSuchObject;
    // `names` holds the shared pointer until the page is built, which the pointers taken into its
    // entries depend on.
    return browse_folder_children(*std::get<std::shared_ptr<const BrowseFolder>>(names), *folder, browse_arguments,
                                  stream_base, share.id);
  }
  // Brings what was opened to one type, listing a folder in full when its metadata is asked for or
  // a placeholder source is active. The parts are moved out, so `opened` must not be used
  // afterwards.
  ShareTarget target = [&]() -> ShareTarget {
    if (auto* folder = std::get_if<FolderToList>(&opened)) return list_share_folder(std::move(*folder));
    if (auto* file = std::get_if<ShareFile>(&opened)) return std::move(*file);
    if (auto* listing = std::get_if<ShareListing>(&opened)) return std::move(*listing);
    return std::get<ShareStatus>(opened);
  }();
  if (std::holds_alternative<ShareStatus>(target)) return ControlFault::NoSuchObject;
  if (auto* file = std::get_if<ShareFile>(&target)) {
    // A file has no children to list.
    if (!metadata) return ControlFault::NoSuchObject;
    if (!is_media_file(file->name)) return ControlFault::InvalidArgs;
    struct stat status {};
    // Asked of the open handle and not of the path, so the size belongs to the file that was
    // opened even if the path has been replaced since.
    if (::fstat(file->handle.get(), &status) != 0) return ControlFault::NoSuchObject;
    // The href has the form append_didl_entry strips again: share "abc" with {"0", "a.mp3"} gives
    // "/abc/0/a.mp3" and from it the id "r:0/a.mp3".
    const ListingEntry entry{file->name,
                             fmt::format("/{}/{}", share.id, joined_share_path(browse_arguments.segments)),
                             static_cast<std::uint64_t>(status.st_size), false};
    return browse_result(render_didl_entry(entry, stream_base, share.id, file_parent_id(share, browse_arguments.segments)),
                         1, 1);
  }
  const auto& listing = std::get<ShareListing>(target);
  if (metadata) return browse_container(listing.entries, listing.title, browse_arguments);
  return browse_children(listing.entries, browse_arguments, stream_base, share.id);
}

http::Response control_response(std::string_view service_type, std::string_view action,
                                std::string_view output_arguments) {
  return xml_response(control_response_text(service_type, action, output_arguments), 200);
}

// SOAP over HTTP sends a fault with status 500, whatever the UPnP code inside says.
http::Response control_fault(int code) { return xml_response(control_fault_text(code), 500); }

// The numeric values of ControlFault are the UPnP codes sent to the client. A Browse dereferences
// request.share, so it must be set for the "cds" service.
http::Response handle_control_request(const ControlRequest& request) {
  auto parsed = parse_control_call(request.body, request.service_key, request.soap_action);
  if (const auto* fault = std::get_if<ControlFault>(&parsed)) return control_fault(static_cast<int>(*fault));
  const ControlCall& call = std::get<ControlCall>(parsed);
  auto outputs = request.service_key == "cds" && call.action == "Browse"
                     ? browse(*request.share, request.origin, call.arguments)
                     : answer_fixed_action(request.service_key, call);
  if (const auto* fault = std::get_if<ControlFault>(&outputs)) return control_fault(static_cast<int>(*fault));
  return control_response(media_service_type(request.service_key), call.action, std::get<std::string>(outputs));
}

}  // namespace tx::share
