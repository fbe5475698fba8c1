// The discovery sources' rules as tables: shell items, networking-view rows,
// the spooler's queue names, and both views over a scripted SMB browse.
#include <gtest/gtest.h>

#include <map>

#include "remote/network_sources.h"

namespace tx::remote::sources_test {
namespace {

// The tables fill this by position: name, path, server flag, type.
struct Expected {
  std::string name, path;
  bool is_server;
  std::string type;
};

// Takes an optional so that a classifier's result and a plain list element both fit. The ASSERT
// guards the dereferences below and leaves only this helper, so a missing entry fails its own row
// and the caller goes on to the next one.
void expect_entry(const std::optional<NetworkResource>& got, const Expected& want, const std::string& label) {
  ASSERT_TRUE(got) << label;
  EXPECT_EQ(got->name, want.name) << label;
  EXPECT_EQ(got->path, want.path) << label;
  EXPECT_EQ(got->is_server, want.is_server) << label;
  EXPECT_EQ(got->resource_type, want.type) << label;
}

// Order counts as well as content. The size check comes first because the loop indexes both lists
// by the length of `want`.
void expect_entries(const std::vector<NetworkResource>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) expect_entry(got[i], want[i], want[i].name);
}

// A std::string, so that the rows can build paths from it with +.
const std::string kPrinters(kPrintersFolderPrefix);

TEST(ShellClassification, EveryRuleOfTheTable) {
  struct Case {
    ShellItem item;
    Expected want;
  };
  const std::vector<Case> cases = {
      // Printer words in the lower-cased display name, "hp " with its blank.
      {{"HP Officejet 6500", "\\\\PC1\\hp", false}, {"HP Officejet 6500", "\\\\PC1\\hp", false, "printer"}},
      {{"DELL-PC", "\\\\DELL-PC", true}, {"DELL-PC", "\\\\DELL-PC", false, "printer"}},
      {{"Office Series", std::nullopt, true}, {"Office Series", "Office Series", false, "printer"}},
      {{"chpc-01", "\\\\chpc-01", true}, {"chpc-01", "\\\\chpc-01", true, "server"}},
      // "printer" in the name or the path, the printers folder in the path.
      {{"Queue", "\\\\PC1\\Printers", false}, {"Queue", "\\\\PC1\\Printers", false, "printer"}},
      {{"PRINTER room", "\\\\X", true}, {"PRINTER room", "\\\\X", false, "printer"}},
      {{"Laser", kPrinters + "\\\\PC1\\Laser", false}, {"Laser", kPrinters + "\\\\PC1\\Laser", false, "printer"}},
      {{"Laser", "::{2227A280-3AEA-1069-A2DE-08002B30309D}\\x", false},
       {"Laser", "::{2227A280-3AEA-1069-A2DE-08002B30309D}\\x", false, "printer"}},
      // UNC paths: folders are servers, the rest shares.
      {{"PC1", "\\\\PC1", true}, {"PC1", "\\\\PC1", true, "server"}},
      {{"notes", "\\\\PC1\\notes", false}, {"notes", "\\\\PC1\\notes", false, "share"}},
      // No UNC path: a folder is a workgroup reached at \\ + name.
      {{"HOME", "HOME", true}, {"HOME", "\\\\HOME", true, "workgroup"}},
      {{"HOME", std::nullopt, true}, {"HOME", "\\\\HOME", true, "workgroup"}},
      {{"Media", "uuid:1234", false}, {"Media", "uuid:1234", false, "generic"}},
      {{"\\", "\\", false}, {"\\", "\\", false, "generic"}},
  };
  for (const auto& c : cases) expect_entry(classify_shell_item(c.item), c.want, c.item.display_name);
  // An item with no display name gives no entry, even when its path and folder flag would make it
  // a server.
  EXPECT_FALSE(classify_shell_item({"", "\\\\PC1", true}));
}

// The print type gives "printer" whatever the display. The disk type gives "server" for a server
// or share display and "share" for the other displays tried. Any other type number, such as 7, is
// judged by the display. The server flag ignores the type: it is true just for the server and
// share displays.
TEST(WnetRows, EveryRowOfTheTable) {
  struct Case {
    std::uint32_t display, type;
    // Matters for displays that settle no type themselves. "Microsoft WINDOWS Network" and
    // "windows networks" both give a workgroup, so neither letter case nor the words around the
    // match count; display 4 with no provider ends as generic.
    std::optional<std::string> provider;
    std::string want_type;
    bool want_server;
  };
  const std::vector<Case> cases = {
      {kDisplayServer, kTypePrint, {}, "printer", true},
      {kDisplayServer, kTypeDisk, {}, "server", true},
      {kDisplayServer, kTypeAny, {}, "server", true},
      {kDisplayShare, kTypeDisk, {}, "server", true},
      {kDisplayDomain, kTypeDisk, {}, "share", false},
      {kDisplayGeneric, kTypeDisk, {}, "share", false},
      {kDisplayShare, kTypePrint, {}, "printer", true},
      {kDisplayDomain, kTypePrint, {}, "printer", false},
      {kDisplayGroup, kTypePrint, {}, "printer", false},
      {kDisplayDomain, kTypeAny, {}, "workgroup", false},
      {kDisplayShare, kTypeAny, {}, "share", true},
      {kDisplayShare, 7, {}, "share", true},
      {kDisplayGroup, kTypeAny, {}, "provider", false},
      {kDisplayShareAdmin, kTypeAny, {}, "provider", false},
      {kDisplayGeneric, kTypeAny, std::string("Microsoft WINDOWS Network"), "workgroup", false},
      {kDisplayNetwork, kTypeAny, std::string(kSmbProvider), "generic", false},
      {4, kTypeAny, std::nullopt, "generic", false},
      {9, 3, std::string("windows networks"), "workgroup", false},
  };
  for (const auto& c : cases) {
    // The remote name is fixed and the comment absent, so each row must be named PC1 and only the
    // type and the flag vary.
    const WnetResource row{c.display, c.type, "\\\\PC1", std::nullopt, c.provider};
    expect_entry(network_resource_from_wnet(row), {"PC1", "\\\\PC1", c.want_server, c.want_type},
                 "display " + std::to_string(c.display) + " type " + std::to_string(c.type));
  }
}

TEST(WnetRows, NamesFromTheCommentOrTheRemoteName) {
  const std::vector<std::pair<WnetResource, std::string>> cases = {
      {{kDisplayServer, kTypeAny, "\\\\PC1", "Living room", {}}, "Living room"},
      {{kDisplayServer, kTypeAny, "\\\\PC1", "", {}}, "PC1"},
      {{kDisplayShare, kTypeDisk, "\\\\PC1\\Music\\", {}, {}}, "Music"},
      {{kDisplayShare, kTypeDisk, "\\\\PC1\\Music\\\\", {}, {}}, "Music"},
      {{kDisplayDomain, kTypeAny, "WORKGROUP", {}, {}}, "WORKGROUP"},
      {{kDisplayGeneric, kTypeAny, "\\\\", {}, {}}, "\\\\"},
  };
  for (const auto& [row, name] : cases) {
    const auto entry = network_resource_from_wnet(row);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->name, name);
    // Only the name is trimmed: the path stays the remote name as given, trailing backslashes
    // included.
    EXPECT_EQ(entry->path, *row.remote_name);
  }
  // A comment cannot stand in for the remote name, which is the entry's path: absent or empty, the
  // row is dropped.
  EXPECT_FALSE(network_resource_from_wnet({kDisplayServer, kTypeAny, std::nullopt, "Comment", {}}));
  EXPECT_FALSE(network_resource_from_wnet({kDisplayServer, kTypeAny, "", "Comment", {}}));
}

// An empty name, an absent one and one that is not valid UTF-8 (the bytes ff fe) all become
// "Unknown Printer", in the path too. Nothing is dropped, merged or sorted: five names in, five
// entries out, with three alike.
TEST(InstantPrinters, QueueNamesInSpoolerOrderWithTheUnknownName) {
  const auto printers = printers_from_queue_names({"Office_Laser", "", std::nullopt, "\xff\xfe", "Ärger"});
  expect_entries(printers, {{"Office_Laser", kPrinters + "Office_Laser", false, "printer"},
                            {"Unknown Printer", kPrinters + "Unknown Printer", false, "printer"},
                            {"Unknown Printer", kPrinters + "Unknown Printer", false, "printer"},
                            {"Unknown Printer", kPrinters + "Unknown Printer", false, "printer"},
                            {"Ärger", kPrinters + "Ärger", false, "printer"}});
}

// Leading backslashes go, the rest is split at backslashes, and each piece is percent-encoded and
// followed by a slash. A forward slash is no separator here: SERVER/other stays one host,
// SERVER%2Fother. A location without any name has no address.
TEST(SmbAddresses, EachNameIsEncodedSoItCannotReachFurther) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\\\\SERVER", "smb://SERVER/"},
      {"\\\\SERVER\\share\\sub folder", "smb://SERVER/share/sub%20folder/"},
      {"SERVER", "smb://SERVER/"},
      {"\\\\user@evil:445?x#y", "smb://user%40evil%3A445%3Fx%23y/"},
      {"\\\\SERVER/other", "smb://SERVER%2Fother/"},
      {"\\\\", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [location, url] : cases) EXPECT_EQ(smb_url_for_location(location), url) << location;
}

// A browse that answers fixed listings by address and records the calls.
struct ScriptedBrowse {
  // Keyed by the exact address, final slash and letter case included. A key with an empty list is
  // a browse that succeeded and found nothing, unlike a key that is missing.
  std::map<std::string, std::vector<SmbEntry>> listings;
  std::vector<std::string> calls;
  // The lister points back at this object, so the object must outlive it and stay where it is.
  // Calls are recorded before the lookup, so failed ones show as well.
  SmbLister lister() {
    return [this](const std::string& url) -> Result<std::vector<SmbEntry>> {
      calls.push_back(url);
      const auto found = listings.find(url);
      if (found == listings.end()) return fail_errno(ENOENT);
      return found->second;
    };
  }
};

// Three levels: a workgroup, its computers, the shares of PC1. PC2 has no listing of its own, so
// browsing it fails with ENOENT.
ScriptedBrowse small_network() {
  ScriptedBrowse browse;
  browse.listings["smb://"] = {{"WORKGROUP", "PC1", SmbEntryKind::Workgroup}};
  browse.listings["smb://WORKGROUP/"] = {{"PC1", "Living room", SmbEntryKind::Server},
                                         {"PC2", "", SmbEntryKind::Server}};
  // One share of each kind the sources treat differently; IPC$ must appear in neither view.
  browse.listings["smb://PC1/"] = {{"Music", "Songs", SmbEntryKind::FileShare},
                                   {"Laser", "", SmbEntryKind::PrinterShare},
                                   {"IPC$", "IPC Service", SmbEntryKind::IpcShare}};
  return browse;
}

// The shell view names shares by their share name and ignores the comment "Songs", which the
// networking view uses. A file share arrives as a folder with a UNC path, so the classifier calls
// it a server.
TEST(ShellSource, AServerListsFileSharesAsFoldersAndPrinterSharesAsPrinters) {
  ScriptedBrowse browse = small_network();
  expect_entries(classify_shell_items(shell_items_at("\\\\PC1", browse.lister())),
                 {{"Music", "\\\\PC1\\Music", true, "server"},
                  {"Laser", kPrinters + "\\\\PC1\\Laser", false, "printer"}});
  EXPECT_EQ(browse.calls, (std::vector<std::string>{"smb://PC1/"}));

  EXPECT_TRUE(shell_items_at("\\\\NOBODY", browse.lister()).empty());  // the browse failed
  EXPECT_TRUE(shell_items_at("\\\\", browse.lister()).empty());

  expect_entries(classify_shell_items(shell_items_for_hosts({"nas", "HP Envy"})),
                 {{"nas", "\\\\nas", true, "server"}, {"HP Envy", "\\\\HP Envy", false, "printer"}});
}

TEST(WnetSource, TheContextListsComputersAndALocationMatchesOneOfThem) {
  ScriptedBrowse browse = small_network();
  // Two computers, named by their comment when there is one.
  expect_entries(enumerate_wnet_resources(std::nullopt, browse.lister()),
                 {{"Living room", "\\\\PC1", true, "server"}, {"PC2", "\\\\PC2", true, "server"}});

  // ASCII letters fold, the length must match: the shares of PC1.
  const std::vector<Expected> shares = {{"Songs", "\\\\PC1\\Music", true, "server"},
                                        {"Laser", "\\\\PC1\\Laser", true, "printer"}};
  expect_entries(enumerate_wnet_resources("\\\\pc1", browse.lister()), shares);
  expect_entries(enumerate_wnet_resources("\\\\PC1", browse.lister()), shares);
  // Without its backslashes, or not a computer of the context: nothing.
  EXPECT_TRUE(enumerate_wnet_resources("PC1", browse.lister()).empty());
  EXPECT_TRUE(enumerate_wnet_resources("\\\\PC9", browse.lister()).empty());
  // A computer of the context whose listing fails.
  EXPECT_TRUE(enumerate_wnet_resources("\\\\PC2", browse.lister()).empty());
}

// WORKGROUP lists no computers and HOME has no listing at all; both count as empty, so the
// workgroups themselves are the answer. They keep their bare names, and the comment "PC1" does not
// become a name.
TEST(WnetSource, AnEmptyContextFallsBackToTheWorkgroups) {
  ScriptedBrowse browse;
  browse.listings["smb://"] = {{"WORKGROUP", "PC1", SmbEntryKind::Workgroup}, {"HOME", "", SmbEntryKind::Workgroup}};
  browse.listings["smb://WORKGROUP/"] = {};
  expect_entries(enumerate_wnet_resources(std::nullopt, browse.lister()),
                 {{"WORKGROUP", "WORKGROUP", false, "workgroup"}, {"HOME", "HOME", false, "workgroup"}});

  ScriptedBrowse unreachable;
  EXPECT_TRUE(enumerate_wnet_resources(std::nullopt, unreachable.lister()).empty());
}

}  // namespace
}  // namespace tx::remote::sources_test
