// A store in a folder that an archive or a share filled: ".tx", the database
// and its companions planted as links, FIFOs or another user's files are
// refused with a text that names them, and what they lead to stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>

#include "journal_fixture.h"
#include "portable_metadata/item_labels.h"
#include "portable_metadata/managed_roots.h"
#include "test_support/files.h"

namespace tx::portable_metadata {
namespace store_links_test {

namespace fs = std::filesystem;
using test::result_text;

constexpr uid_t kOtherUser = 4242;

// Another user's database and folder, which a planted link aims at.
struct Targets {
  explicit Targets(const fs::path& folder) : database(folder / "other.sqlite"), folder(folder / "other-folder") {
    {
      auto made = platform::SqliteConnection::open(database.string(), platform::SqliteAccess::ReadWriteCreate, 0);
      EXPECT_TRUE(made && made->execute("CREATE TABLE mine (x); INSERT INTO mine VALUES ('kept')"));
    }
    fs::create_directories(this->folder);
    test::write_file(this->folder / "note.txt", "kept");
    database_bytes = test::read_file(database);
  }
  // What changed in them, empty when nothing did.
  std::string changes() const {
    std::string found;
    if (test::read_file(database) != database_bytes) found += "the other database changed; ";
    for (const auto* suffix : {"-wal", "-shm", "-journal"}) {
      if (fs::exists(database.string() + suffix)) found += std::string("the other database gained ") + suffix + "; ";
    }
    if (test::names_in(folder) != std::vector<std::string>{"note.txt"}) found += "the other folder gained entries; ";
    return found;
  }
  fs::path database;
  fs::path folder;
  std::string database_bytes;
};

void make_fifo_with_bytes(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Bytes waiting in it, so an opening that wrongly read it would not block.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, std::string(4096, 'x').data(), 4096), 4096);
  // Kept open on purpose until the process ends: the bytes stay in the pipe.
}

TEST(StoreLinks, PlantedEntriesAreRefusedByNameAndTheirTargetsStayUntouched) {
  // Plants an entry at or below the root's ".tx"; gives the refused path.
  using Plant = std::function<fs::path(const fs::path& tx, const Targets& targets)>;
  struct Case {
    std::string name;
    bool after_a_working_store;  // planted beside a store the root already has
    Plant plant;
    std::string_view refusal;
    bool needs_root = false;
  };
  const auto link_to = [](std::string entry, bool to_folder) -> Plant {
    return [entry, to_folder](const fs::path& tx, const Targets& targets) {
      fs::create_directories(tx);
      fs::create_symlink(to_folder ? targets.folder : targets.database, tx / entry);
      return tx / entry;
    };
  };
  const auto fifo = [](std::string entry) -> Plant {
    return [entry](const fs::path& tx, const Targets&) {
      fs::create_directories(tx);
      make_fifo_with_bytes(tx / entry);
      return tx / entry;
    };
  };
  const auto given_away = [](std::string entry) -> Plant {
    return [entry](const fs::path& tx, const Targets&) {
      const auto path = entry.empty() ? tx : tx / entry;
      if (!fs::exists(path)) test::write_file(path, "");
      EXPECT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
      return path;
    };
  };
  const auto tx_link_to = [](bool to_folder) -> Plant {
    return [to_folder](const fs::path& tx, const Targets& targets) {
      fs::create_symlink(to_folder ? targets.folder : targets.database, tx);
      return tx;
    };
  };
  const Plant folder_for_store = [](const fs::path& tx, const Targets&) {
    fs::create_directories(tx / "metadata.sqlite");
    return tx / "metadata.sqlite";
  };
  constexpr std::string_view kLink = "is a symbolic link, which is not followed";
  constexpr std::string_view kNotRegular = "is not a regular file";
  constexpr std::string_view kOther = "belongs to another user";
  const Case cases[] = {
      {"the store to a database", false, link_to("metadata.sqlite", false), kLink},
      {"the store to a folder", false, link_to("metadata.sqlite", true), kLink},
      {".tx to a folder", false, tx_link_to(true), kLink},
      {".tx to a database", false, tx_link_to(false), kLink},
      {"the journal to a database", true, link_to("metadata.sqlite-journal", false), kLink},
      {"the journal to a folder", true, link_to("metadata.sqlite-journal", true), kLink},
      {"the log to a database", true, link_to("metadata.sqlite-wal", false), kLink},
      {"the log to a folder", true, link_to("metadata.sqlite-wal", true), kLink},
      {"the shared memory to a database", true, link_to("metadata.sqlite-shm", false), kLink},
      {"the store as a FIFO", false, fifo("metadata.sqlite"), kNotRegular},
      {"the log as a FIFO", true, fifo("metadata.sqlite-wal"), kNotRegular},
      {"the store as a folder", false, folder_for_store, kNotRegular},
      {"the store of another user", true, given_away("metadata.sqlite"), kOther, true},
      {"the log of another user", true, given_away("metadata.sqlite-wal"), kOther, true},
      {".tx of another user", true, given_away(""), kOther, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    test::TempDir folder;
    const Targets targets(folder.path());
    const auto root = (folder.path() / "root").string();
    const fs::path tx = fs::path(root) / ".tx";
    if (c.after_a_working_store) {
      ASSERT_TRUE(initialize_managed_root(root, std::nullopt));
    } else {
      fs::create_directories(root);
    }
    const auto refused = c.plant(tx, targets).string() + " " + std::string(c.refusal);
    const auto store = tx / "metadata.sqlite";
    const auto store_bytes = fs::is_regular_file(fs::symlink_status(store)) ? test::read_file(store) : "";

    const auto status = initialize_managed_root(root, "changed");
    EXPECT_EQ(status ? status->message.value_or("available") : "error: " + status.error().text(), refused);
    EXPECT_EQ(result_text(write_item_label(root, root + "/a.jpg", std::optional<std::string>("draft"))), refused);
    // Finding the root meets the same refusal, or no store at all where
    // ".tx" leads to something that holds none.
    const auto found = find_managed_root(root + "/a.jpg");
    EXPECT_TRUE(found ? !found->has_value() : found.error().text() == refused) << result_text(found);
    EXPECT_EQ(targets.changes(), "");
    if (c.after_a_working_store) {
      EXPECT_EQ(test::read_file(store), store_bytes);
    }
  }
}

TEST(StoreLinks, ARootReachedThroughALinkIsTheFolderTheUserChose) {
  test::TempDir folder;
  fs::create_directories(folder.path() / "real");
  fs::create_directory_symlink(folder.path() / "real", folder.path() / "shortcut");
  const auto through_link = (folder.path() / "shortcut" / "photos").string();
  ASSERT_EQ(result_text(write_item_label(through_link, through_link + "/a.jpg", std::optional<std::string>("draft"))),
            "ok");
  EXPECT_EQ(test::sqlite_tool_rows(folder.path() / "real/photos/.tx/metadata.sqlite",
                                   "SELECT rel_path, label_id FROM item_metadata"),
            std::vector<std::string>{"a.jpg|draft"});
}

}  // namespace store_links_test
}  // namespace tx::portable_metadata
