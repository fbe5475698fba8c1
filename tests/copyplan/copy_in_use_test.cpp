// Items another program holds: a source written or locked by it, and a file
// to be replaced that it holds, are not copied until the user retries after
// the program let go.
#include "copyplan/copy_fixture.h"
#include "fileops/locking_process_holder.h"

namespace tx::copyplan::test {
namespace {

using tx::test::Hold;
using tx::test::HolderProcess;
using tx::test::read_file;
using tx::test::write_file;

class CopyInUse : public ::testing::Test, public CopyWorld {};

TEST_F(CopyInUse, ASourceBeingWrittenIsAskedAboutAndCopiedOnRetryOnceReleased) {
  write_file(source() / "a.txt", "data");
  HolderProcess holder((source() / "a.txt").string(), Hold::WriteOpen);
  start(copy_args({source() / "a.txt"}, destination()));
  const std::string asked = question(1);
  EXPECT_NE(asked.find(R"("error":"Item is in use by another program\n\nUsed by: tx-holder (PID )" +
                       std::to_string(holder.pid()) + ")\","),
            std::string::npos)
      << asked;
  EXPECT_FALSE(fs::exists(destination() / "a.txt"));
  holder.end();
  answer("retry");
  EXPECT_EQ(outcome_of(reply())["success"], true);
  EXPECT_EQ(read_file(destination() / "a.txt"), "data");
}

TEST_F(CopyInUse, AFileToBeReplacedThatIsLockedStays) {
  write_file(source() / "a.txt", "new");
  write_file(destination() / "a.txt", "old");
  HolderProcess holder((destination() / "a.txt").string(), Hold::ExclusiveFlock);
  start(copy_args({source() / "a.txt"}, destination(), {{"conflictPolicy", "replace_all"}}));
  EXPECT_NE(question(1).find("Item is in use by another program\\n\\nUsed by: tx-holder (PID " +
                             std::to_string(holder.pid()) + ")"),
            std::string::npos);
  answer("skip");
  EXPECT_EQ(outcome_of(reply())["files_failed"], 1);
  EXPECT_EQ(read_file(destination() / "a.txt"), "old");
}

}  // namespace
}  // namespace tx::copyplan::test
