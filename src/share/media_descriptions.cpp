/*
 * Turns constant action tables into the XML that describes a media server and its two services.
 * Each table row ties an argument to a state variable, and the service description walks those
 * rows once to write the actions and collect the variables, then writes the variables with a type,
 * an event flag and allowed values worked out from their names. The device description instead
 * walks a short list of services and derives their URLs from one base address. Nothing here
 * changes after start-up, so calls share only constants.
 */
#include "share/media_descriptions.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "share/share_response.h"

namespace tx::share {

namespace {

// Row order is the order in the published argument list. UPnP wants inputs ahead of outputs, so a
// new input belongs above Result.
constexpr std::array kContentDirectoryBrowse{
    MediaArgument{"ObjectID", true, "A_ARG_TYPE_ObjectID"},
    MediaArgument{"BrowseFlag", true, "A_ARG_TYPE_BrowseFlag"},
    MediaArgument{"Filter", true, "A_ARG_TYPE_Filter"},
    MediaArgument{"StartingIndex", true, "A_ARG_TYPE_Index"},
    MediaArgument{"RequestedCount", true, "A_ARG_TYPE_Count"},
    MediaArgument{"SortCriteria", true, "A_ARG_TYPE_SortCriteria"},
    MediaArgument{"Result", false, "A_ARG_TYPE_Result"},
    MediaArgument{"NumberReturned", false, "A_ARG_TYPE_Count"},
    MediaArgument{"TotalMatches", false, "A_ARG_TYPE_Count"},
    MediaArgument{"UpdateID", false, "SystemUpdateID"},
};
constexpr std::array kSearchCaps{MediaArgument{"SearchCaps", false, "SearchCapabilities"}};
constexpr std::array kSortCaps{MediaArgument{"SortCaps", false, "SortCapabilities"}};
constexpr std::array kSystemUpdateId{MediaArgument{"Id", false, "SystemUpdateID"}};
// Each action holds a span over its argument array, not a copy, so those arrays must stay at
// namespace scope and be declared above this table.
constexpr std::array kContentDirectoryActions{
    MediaAction{"GetSearchCapabilities", kSearchCaps},
    MediaAction{"GetSortCapabilities", kSortCaps},
    MediaAction{"GetSystemUpdateID", kSystemUpdateId},
    MediaAction{"Browse", kContentDirectoryBrowse},
};

constexpr std::array kProtocolInfo{
    MediaArgument{"Source", false, "SourceProtocolInfo"},
    MediaArgument{"Sink", false, "SinkProtocolInfo"},
};
constexpr std::array kConnectionIds{MediaArgument{"ConnectionIDs", false, "CurrentConnectionIDs"}};
constexpr std::array kConnectionInfo{
    MediaArgument{"ConnectionID", true, "A_ARG_TYPE_ConnectionID"},
    MediaArgument{"RcsID", false, "A_ARG_TYPE_RcsID"},
    MediaArgument{"AVTransportID", false, "A_ARG_TYPE_AVTransportID"},
    MediaArgument{"ProtocolInfo", false, "A_ARG_TYPE_ProtocolInfo"},
    MediaArgument{"PeerConnectionManager", false, "A_ARG_TYPE_ConnectionManager"},
    MediaArgument{"PeerConnectionID", false, "A_ARG_TYPE_ConnectionID"},
    MediaArgument{"Direction", false, "A_ARG_TYPE_Direction"},
    MediaArgument{"Status", false, "A_ARG_TYPE_ConnectionStatus"},
};
constexpr std::array kConnectionManagerActions{
    MediaAction{"GetProtocolInfo", kProtocolInfo},
    MediaAction{"GetCurrentConnectionIDs", kConnectionIds},
    MediaAction{"GetCurrentConnectionInfo", kConnectionInfo},
};

// The key picks the service type and forms the URLs, while id_name appears only in the serviceId.
struct MediaService {
  std::string_view id_name;
  std::string_view key;
};
constexpr std::array kMediaServices{MediaService{"ContentDirectory", "cds"}, MediaService{"ConnectionManager", "cms"}};

// Works from the name alone, so a variable added to the tables gets its type here without being
// listed.
std::string_view state_variable_type(std::string_view name) {
  // Must run before the suffix test, which would otherwise make SystemUpdateID an i4.
  if (name == "SystemUpdateID" || name == "A_ARG_TYPE_Index" || name == "A_ARG_TYPE_Count") return "ui4";
  if (name.size() < 2) return "string";
  // A_ARG_TYPE_RcsID becomes i4. Object ids are text such as "0", hence the exception, and
  // CurrentConnectionIDs ends in "IDs", so it stays a string.
  if (name.ends_with("ID") && name != "A_ARG_TYPE_ObjectID") return "i4";
  return "string";
}

// The A_ARG_TYPE_ variables only give arguments a type and hold no state to report, so they answer
// false.
bool is_evented_variable(std::string_view name) {
  return name == "SystemUpdateID" || name == "SinkProtocolInfo" || name == "SourceProtocolInfo" ||
         name == "CurrentConnectionIDs";
}

// Returns finished markup, to be inserted without escaping.
std::string_view allowed_values(std::string_view name) {
  if (name == "A_ARG_TYPE_BrowseFlag")
    return "<allowedValueList><allowedValue>BrowseMetadata</allowedValue><allowedValue>BrowseDirectChildren"
           "</allowedValue></allowedValueList>";
  if (name == "A_ARG_TYPE_Direction")
    return "<allowedValueList><allowedValue>Input</allowedValue><allowedValue>Output</allowedValue>"
           "</allowedValueList>";
  if (name == "A_ARG_TYPE_ConnectionStatus")
    return "<allowedValueList><allowedValue>OK</allowedValue><allowedValue>ContentFormatMismatch</allowedValue>"
           "<allowedValue>InsufficientBandwidth</allowedValue><allowedValue>UnreliableChannel</allowedValue>"
           "<allowedValue>Unknown</allowedValue></allowedValueList>";
  // An empty view formats to nothing, so other variables carry no allowedValueList.
  return {};
}

}  // namespace

// The span points at static tables and stays valid for the whole run.
std::span<const MediaAction> media_actions(std::string_view service_key) {
  if (service_key == "cds") return kContentDirectoryActions;
  return kConnectionManagerActions;
}

std::string_view media_service_type(std::string_view service_key) {
  return service_key == "cds" ? kContentDirectoryType : kConnectionManagerType;
}

std::string render_device_description(const MediaState& state) {
  std::string services;
  for (const MediaService& service : kMediaServices) {
    // The base address must bring its own trailing slash: "/m/" with key "cds" gives "/m/cds.xml",
    // "/m/control/cds" and "/m/event/cds".
    services += fmt::format(
        "<service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:{}</serviceId>"
        "<SCPDURL>{}{}.xml</SCPDURL><controlURL>{}control/{}</controlURL><eventSubURL>{}event/{}</eventSubURL>"
        "</service>",
        media_service_type(service.key), service.id_name, state.base_address, service.key, state.base_address,
        service.key, state.base_address, service.key);
  }
  // The friendly name is escaped because an "&" or "<" in it would break the document; the
  // services text is already markup and goes in unchanged.
  return fmt::format(
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion><device><deviceType>{}</deviceType><friendlyName>{}</friendlyName>"
      "<manufacturer>Ornwell</manufacturer><modelName>Tarvex</modelName><UDN>{}</UDN><serviceList>{}"
      "</serviceList></device></root>",
      "urn:schemas-upnp-org:device:MediaServer:1", escape_html(state.friendly_name), state.udn, services);
}

http::Response xml_response(std::string text, int status) {
  // Taken before the text is moved away on the next line. It counts bytes, as content-length
  // requires, not characters.
  const std::size_t length = text.size();
  http::Response response = hardened_text_response(status, std::move(text));
  set_header(response, "content-type", "text/xml; charset=\"utf-8\"");
  set_header(response, "content-length", std::to_string(length));
  return response;
}

std::string render_service_description(std::string_view service_key) {
  std::string actions;
  // Keyed by name so that a variable is declared once however many arguments use it. The views
  // refer to string literals, so they outlive the map.
  std::map<std::string_view, std::string_view> variables;
  for (const MediaAction& action : media_actions(service_key)) {
    std::string arguments;
    for (const MediaArgument& argument : action.arguments) {
      arguments += fmt::format(
          "<argument><name>{}</name><direction>{}</direction><relatedStateVariable>{}</relatedStateVariable>"
          "</argument>",
          argument.name, argument.in ? "in" : "out", argument.state_variable);
      // A repeated name leaves the first entry in place: RequestedCount, NumberReturned and
      // TotalMatches all yield a single A_ARG_TYPE_Count of type ui4.
      variables.emplace(argument.state_variable, state_variable_type(argument.state_variable));
    }
    actions += fmt::format("<action><name>{}</name><argumentList>{}</argumentList></action>", action.name, arguments);
  }
  std::string table;
  // The map iterates in name order, so the state table comes out sorted and identical on every
  // call, whatever the order of the actions.
  for (const auto& [name, type] : variables) {
    table += fmt::format("<stateVariable sendEvents=\"{}\"><name>{}</name><dataType>{}</dataType>{}</stateVariable>",
                         is_evented_variable(name) ? "yes" : "no", name, type, allowed_values(name));
  }
  return fmt::format(
      "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion><actionList>{}</actionList><serviceStateTable>{}</serviceStateTable></scpd>",
      actions, table);
}

}  // namespace tx::share
