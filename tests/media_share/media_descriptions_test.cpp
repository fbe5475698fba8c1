/*
 * Pins the XML a media share publishes by comparing whole documents, so a changed tag, space or
 * element order fails a test. Four small builders assemble the expected service descriptions from
 * the inside out: arguments go into an action, then actions and state variables go into the
 * service document. The device description is spelled out literally instead, around one base URL.
 * The builders insert text as given and escape nothing, so callers must pass XML-ready strings.
 */
#include "share/media_descriptions.h"

#include <gtest/gtest.h>

namespace tx::share {
namespace media_descriptions_test {

// The views become std::string first because operator+ takes no string_view before C++26. The last
// parameter must name a state variable of the same service, which is how a UPnP argument gets its
// type.
std::string arg(std::string_view name, std::string_view direction, std::string_view variable) {
  return "<argument><name>" + std::string(name) + "</name><direction>" + std::string(direction) +
         "</direction><relatedStateVariable>" + std::string(variable) + "</relatedStateVariable></argument>";
}
// Takes its arguments already rendered, so a caller joins several arg() results in the order the
// document must list them.
std::string action(std::string_view name, const std::string& arguments) {
  return "<action><name>" + std::string(name) + "</name><argumentList>" + arguments + "</argumentList></action>";
}
// The extra markup lands after dataType and is usually omitted; the default empty view then adds
// nothing. The parentheses around the conditional are needed because + binds tighter than ?:.
std::string variable(bool events, std::string_view name, std::string_view type, std::string_view allowed = {}) {
  return std::string("<stateVariable sendEvents=\"") + (events ? "yes" : "no") + "\"><name>" + std::string(name) +
         "</name><dataType>" + std::string(type) + "</dataType>" + std::string(allowed) + "</stateVariable>";
}
// Actions come before the state table, and no whitespace separates elements, since the comparison
// is exact.
std::string scpd(const std::string& actions, const std::string& variables) {
  return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><actionList>" + actions + "</actionList><serviceStateTable>" + variables +
         "</serviceStateTable></scpd>";
}

TEST(MediaDescriptions, DeviceDescriptionByteForByte) {
  // The id has 48 hex digits. The expected UDN uses only the first 32, grouped 8-4-4-4-12 as a
  // UUID, while the URLs carry all 48.
  auto state = create_media_state("http://192.168.1.10:40001", "0123456789abcdef0123456789abcdef0123456789abcdef");
  // The ampersand must come out as &amp;amp; in friendlyName, while the non-ASCII dot passes
  // through unchanged.
  state->friendly_name = "Tarvex · Films & Music";
  const std::string base = "http://192.168.1.10:40001/_tx/0123456789abcdef0123456789abcdef0123456789abcdef/";
  // Every SCPD, control and event URL is absolute and begins with the same base, so a client needs
  // no separate URLBase element.
  EXPECT_EQ(render_device_description(*state),
            "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
            "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<friendlyName>Tarvex · Films &amp; Music</friendlyName><manufacturer>Ornwell</manufacturer>"
            "<modelName>Tarvex</modelName><UDN>uuid:01234567-89ab-cdef-0123-456789abcdef</UDN><serviceList>"
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>" + base + "cds.xml</SCPDURL>"
            "<controlURL>" + base + "control/cds</controlURL><eventSubURL>" + base + "event/cds</eventSubURL></service>"
            "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><SCPDURL>" + base + "cms.xml</SCPDURL>"
            "<controlURL>" + base + "control/cms</controlURL><eventSubURL>" + base + "event/cms</eventSubURL></service>"
            "</serviceList></device></root>");
}

TEST(MediaDescriptions, ContentDirectoryByteForByte) {
  // Browse lists its six input arguments before its four outputs, the order UPnP asks for.
  // RequestedCount, NumberReturned and TotalMatches all refer to A_ARG_TYPE_Count, which is why
  // ten variables are enough.
  const std::string actions =
      action("GetSearchCapabilities", arg("SearchCaps", "out", "SearchCapabilities")) +
      action("GetSortCapabilities", arg("SortCaps", "out", "SortCapabilities")) +
      action("GetSystemUpdateID", arg("Id", "out", "SystemUpdateID")) +
      action("Browse", arg("ObjectID", "in", "A_ARG_TYPE_ObjectID") + arg("BrowseFlag", "in", "A_ARG_TYPE_BrowseFlag") +
                           arg("Filter", "in", "A_ARG_TYPE_Filter") + arg("StartingIndex", "in", "A_ARG_TYPE_Index") +
                           arg("RequestedCount", "in", "A_ARG_TYPE_Count") +
                           arg("SortCriteria", "in", "A_ARG_TYPE_SortCriteria") +
                           arg("Result", "out", "A_ARG_TYPE_Result") + arg("NumberReturned", "out", "A_ARG_TYPE_Count") +
                           arg("TotalMatches", "out", "A_ARG_TYPE_Count") + arg("UpdateID", "out", "SystemUpdateID"));
  // The ten variables, in byte order of their names, A_ARG_TYPE_Count once.
  const std::string variables =
      variable(false, "A_ARG_TYPE_BrowseFlag", "string",
               "<allowedValueList><allowedValue>BrowseMetadata</allowedValue><allowedValue>BrowseDirectChildren"
               "</allowedValue></allowedValueList>") +
      variable(false, "A_ARG_TYPE_Count", "ui4") + variable(false, "A_ARG_TYPE_Filter", "string") +
      variable(false, "A_ARG_TYPE_Index", "ui4") + variable(false, "A_ARG_TYPE_ObjectID", "string") +
      variable(false, "A_ARG_TYPE_Result", "string") + variable(false, "A_ARG_TYPE_SortCriteria", "string") +
      variable(false, "SearchCapabilities", "string") + variable(false, "SortCapabilities", "string") +
      variable(true, "SystemUpdateID", "ui4");
  // SystemUpdateID is the one variable here that sends events, so clients can subscribe to changes
  // of it.
  EXPECT_EQ(render_service_description("cds"), scpd(actions, variables));
}

TEST(MediaDescriptions, ConnectionManagerByteForByteForAnyOtherKey) {
  // A_ARG_TYPE_ConnectionID types both the ConnectionID input and the PeerConnectionID output, so
  // the table below declares it once.
  const std::string actions =
      action("GetProtocolInfo", arg("Source", "out", "SourceProtocolInfo") + arg("Sink", "out", "SinkProtocolInfo")) +
      action("GetCurrentConnectionIDs", arg("ConnectionIDs", "out", "CurrentConnectionIDs")) +
      action("GetCurrentConnectionInfo",
             arg("ConnectionID", "in", "A_ARG_TYPE_ConnectionID") + arg("RcsID", "out", "A_ARG_TYPE_RcsID") +
                 arg("AVTransportID", "out", "A_ARG_TYPE_AVTransportID") +
                 arg("ProtocolInfo", "out", "A_ARG_TYPE_ProtocolInfo") +
                 arg("PeerConnectionManager", "out", "A_ARG_TYPE_ConnectionManager") +
                 arg("PeerConnectionID", "out", "A_ARG_TYPE_ConnectionID") +
                 arg("Direction", "out", "A_ARG_TYPE_Direction") + arg("Status", "out", "A_ARG_TYPE_ConnectionStatus"));
  // These variables follow byte order of their names too: ConnectionID, ConnectionManager and
  // ConnectionStatus are decided at I, M and S. The three evented ones come last because their
  // names start with C or S, after A.
  const std::string variables =
      variable(false, "A_ARG_TYPE_AVTransportID", "i4") + variable(false, "A_ARG_TYPE_ConnectionID", "i4") +
      variable(false, "A_ARG_TYPE_ConnectionManager", "string") +
      variable(false, "A_ARG_TYPE_ConnectionStatus", "string",
               "<allowedValueList><allowedValue>OK</allowedValue><allowedValue>ContentFormatMismatch</allowedValue>"
               "<allowedValue>InsufficientBandwidth</allowedValue><allowedValue>UnreliableChannel</allowedValue>"
               "<allowedValue>Unknown</allowedValue></allowedValueList>") +
      variable(false, "A_ARG_TYPE_Direction", "string",
               "<allowedValueList><allowedValue>Input</allowedValue><allowedValue>Output</allowedValue>"
               "</allowedValueList>") +
      variable(false, "A_ARG_TYPE_ProtocolInfo", "string") + variable(false, "A_ARG_TYPE_RcsID", "i4") +
      variable(true, "CurrentConnectionIDs", "string") + variable(true, "SinkProtocolInfo", "string") +
      variable(true, "SourceProtocolInfo", "string");
  // The full text is checked for one key first; the next line then needs only equality to show
  // that an unknown key falls back to the same document instead of failing.
  EXPECT_EQ(render_service_description("cms"), scpd(actions, variables));
  EXPECT_EQ(render_service_description("anything"), render_service_description("cms"));
}

}  // namespace media_descriptions_test
}  // namespace tx::share
