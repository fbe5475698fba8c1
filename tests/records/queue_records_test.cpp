// The operation queue's records: the queued request with its metadata policy,
// the identities and prepared forms the queue keeps, and its replies.
#include "records/queue_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/test_support.h"
#include "operations/operation_registry.h"
#include "operations/prepared_operation_records.h"
#include "operations/queue_reply_records.h"
#include "records/inspected_object.h"

namespace tx::records {
namespace {

using json::testing::expect_alike;
using json::testing::read_case;
using json::testing::ReadCase;
using json::testing::read_from_text;
using json::testing::read_from_value;
using operations::PreparedLocalOperation;
using operations::PreparedProviderOperation;

// Sixteen numbers, the exact length a file id must have. The strings below are built from this one
// when the program starts, in the order they are defined, so it has to stay above them.
const std::string kFileId = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
// The full written form, with null for the absent tag and target. It serves as input as well as
// expected output, so its key order must match the writer's.
const std::string kIdentity =
    R"({"volume_serial":7,"file_id":)" + kFileId +
    R"(,"size":3,"last_write_time":4,"attributes":32,)"
    R"("object_kind":"regular-file","reparse_tag":null,"link_target":null})";
// The reparse tag 2684354572 is 0xA000000C, the tag that the classification test expects for
// symbolic links. This identity has both optional fields filled.
const std::string kLinkIdentity = R"({"volume_serial":7,"file_id":)" + kFileId +
                                  R"(,"size":0,"last_write_time":4,"attributes":1024,)"
                                  R"("object_kind":"symlink-file","reparse_tag":2684354572,)"
                                  R"("link_target":"../t"})";
// Holds the five required keys and nothing else, so it shows which fields of a request have
// defaults.
const std::string kMinimalRequest =
    R"({"kind":"copy","sources":["/a"],"profileId":"p","permanentDelete":false,)"
    R"("skipExisting":false})";
// What `kMinimalRequest` writes back: the absent optional fields appear as null at their declared
// places, for example `destination` between `sources` and `profileId`.
const std::string kMinimalRequestWritten =
    R"({"kind":"copy","sources":["/a"],"destination":null,"profileId":"p","permanentDelete":false,)"
    R"("skipExisting":false,"conflictPolicy":null,"copyAsName":null,"metadataPolicy":null,)"
    R"("metadataContext":null})";
// All eight keys in declaration order without spaces, so the same text works as input and as
// expected output.
const std::string kConflict =
    R"({"sourceRoot":"/r","destinationRoot":"/d","source":"a","destination":"b",)"
    R"("incomingId":"l1","incomingUpdatedAt":"t1","destinationId":"l2",)"
    R"("destinationUpdatedAt":"t2"})";

// The request with `kind` set to the given JSON.
std::string request_of_kind(std::string_view kind) {
  // `kind` goes in as raw JSON, so a text needs its own quotes. That lets a case pass an object or
  // a number instead.
  return R"({"kind":)" + std::string(kind) +
         R"(,"sources":["/a"],"profileId":"p","permanentDelete":false,"skipExisting":false})";
}

// Covers the forms a queued request may arrive in, and the errors for the rest. Unknown keys are
// refused, so a misspelt option cannot be ignored without notice.
TEST(QueueRecords, QueuedFileOperationReads) {
  const std::string written_as_move = [] {
    // Works on a copy of the shared text. `find` returns the first match, which is the value of
    // `kind`; the later `copyAsName` also contains "copy" and must stay as it is.
    std::string text = kMinimalRequestWritten;
    text.replace(text.find("copy"), 4, "move");
    return text;
  }();
  // An enum value may be its name or a one-key object whose value is null, and it is always
  // written back as the name. Letter case counts. In an object any optional field may be absent,
  // but in an array only the last two, the metadata fields, may be: eight elements pass, while
  // seven fail at index 7, `copyAsName`. A null destination equals an absent one, but `profileId`
  // must be text.
  expect_alike({
      read_case<QueuedFileOperation>("only the required keys", kMinimalRequest,
                                     kMinimalRequestWritten),
      read_case<QueuedFileOperation>(
          "skipExisting left out",
          R"({"kind":"copy","sources":["/a"],"profileId":"p","permanentDelete":false})",
          "missing field `skipExisting`"),
      read_case<QueuedFileOperation>(
          "an undeclared key lists the ten keys",
          R"({"kind":"copy","sources":["/a"],"profileId":"p","permanentDelete":false,)"
          R"("skipExisting":false,"x":1})",
          "unknown field `x`, expected one of `kind`, `sources`, `destination`, `profileId`, "
          "`permanentDelete`, `skipExisting`, `conflictPolicy`, `copyAsName`, `metadataPolicy`, "
          "`metadataContext`"),
      read_case<QueuedFileOperation>(
          "null profileId",
          R"({"kind":"copy","sources":["/a"],"profileId":null,"permanentDelete":false,)"
          R"("skipExisting":false})",
          "invalid type: null, expected a string"),
      read_case<QueuedFileOperation>(
          "null destination is no destination",
          R"({"kind":"copy","sources":["/a"],"destination":null,"profileId":"p",)"
          R"("permanentDelete":false,)"
          R"("skipExisting":false})",
          kMinimalRequestWritten),
      read_case<QueuedFileOperation>(
          "sources must be a list",
          R"({"kind":"copy","sources":"/a","profileId":"p","permanentDelete":false,)"
          R"("skipExisting":false})",
          R"(invalid type: string "/a", expected a sequence)"),
      read_case<QueuedFileOperation>("kind as its text", request_of_kind(R"("move")"),
                                     written_as_move),
      read_case<QueuedFileOperation>("kind as a one-key object",
                                     request_of_kind(R"({"move":null})"), written_as_move),
      read_case<QueuedFileOperation>(
          "kind in other letter case", request_of_kind(R"("Move")"),
          "unknown variant `Move`, expected one of `copy`, `move`, `delete`, `pack`, `unpack`"),
      read_case<QueuedFileOperation>("kind object with two keys",
                                     request_of_kind(R"({"copy":null,"move":null})"),
                                     "invalid value: map, expected map with a single key"),
      read_case<QueuedFileOperation>("kind object whose value is not null",
                                     request_of_kind(R"({"move":1})"),
                                     "invalid type: integer `1`, expected unit"),
      read_case<QueuedFileOperation>("kind as a number", request_of_kind("5"),
                                     "invalid type: integer `5`, expected string or map"),
      read_case<QueuedFileOperation>(
          "conflict policy names two texts with or",
          R"({"kind":"copy","sources":["/a"],"profileId":"p","permanentDelete":false,)"
          R"("skipExisting":false,)"
          R"("conflictPolicy":"prompt"})",
          "unknown variant `prompt`, expected `merge` or `replace_all`"),
      read_case<QueuedFileOperation>("array of eight: metadata fields absent",
                                     R"(["copy",["/a"],null,"p",false,false,null,null])",
                                     kMinimalRequestWritten),
      read_case<QueuedFileOperation>("array of ten whose context is null",
                                     R"(["copy",["/a"],null,"p",false,false,null,null,null,null])",
                                     kMinimalRequestWritten),
      read_case<QueuedFileOperation>(
          "array of seven", R"(["copy",["/a"],null,"p",false,false,null])",
          "invalid length 7, expected struct QueuedFileOperation with 10 elements"),
      read_case<QueuedFileOperation>(
          "a text is not a request", R"("copy")",
          R"(invalid type: string "copy", expected struct QueuedFileOperation)"),
  });
}

// Kept apart because the readers disagree here. The value reader knows the element count and
// reports 11; the text reader takes its ten elements, finds more where the array should close, and
// complains about that.
TEST(QueueRecords, QueuedFileOperationArrayTooLong) {
  const std::string eleven = R"(["copy",["/a"],null,"p",false,false,null,null,null,null,1])";
  EXPECT_EQ(read_from_value<QueuedFileOperation>(eleven),
            "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(read_from_text<QueuedFileOperation>(eleven), "trailing characters");
}

// The context may be any JSON kind and is passed through without interpretation. Null is the
// exception: it reads as no context, not as a context holding null.
TEST(QueueRecords, MetadataContextIsHeldUnchanged) {
  const std::string contexts[] = {R"({"b":[1,{"z":null,"a":2.5}],"a":"x"})", "[1,2]", R"("text")",
                                  "-3"};
  for (const std::string& context : contexts) {
    SCOPED_TRACE(context);
    // The context takes the tenth and last position of the array form, after three nulls for the
    // conflict policy, the copy name and the metadata policy.
    const auto request = json::from_text<QueuedFileOperation>(
        R"(["copy",["/a"],null,"p",false,false,null,null,null,)" + context + "]");
    // Stops the test if the context is absent, since the next line dereferences the optional.
    ASSERT_TRUE(request.metadata_context.has_value());
    // Compares parsed values, so the order of the keys in the input does not matter.
    EXPECT_EQ(*request.metadata_context, json::parse_value(context));
  }
  const auto without = json::from_value<QueuedFileOperation>(
      json::parse_value(R"(["copy",["/a"],null,"p",false,false,null,null,null,null])"));
  EXPECT_FALSE(without.metadata_context.has_value());
}

TEST(QueueRecords, MetadataPolicyAndApprovedConflictsRead) {
  // Two flags are enough for the array form, since the last two positions have defaults; with one
  // flag, index 1 is the first to fail. No list of conflicts and an empty list are different
  // states, and each is written back as it came, null or `[]`. Records nested in a policy accept
  // their array form too. An unknown key is reported even while required keys are still absent.
  expect_alike({
      read_case<QueuedMetadataPolicy>(
          "array of two flags", "[true,false]",
          R"({"transferLabels":true,"transferTags":false,"labelConflictPolicy":null,)"
          R"("approvedConflicts":null})"),
      read_case<QueuedMetadataPolicy>(
          "array of one flag", "[true]",
          "invalid length 1, expected struct QueuedMetadataPolicy with 4 elements"),
      read_case<QueuedMetadataPolicy>(
          "an empty list of conflicts stays empty",
          R"({"transferLabels":true,"transferTags":true,)"
          R"("labelConflictPolicy":{"use_incoming":null},)"
          R"("approvedConflicts":[]})",
          R"({"transferLabels":true,"transferTags":true,"labelConflictPolicy":"use_incoming",)"
          R"("approvedConflicts":[]})"),
      read_case<QueuedMetadataPolicy>("an undeclared key lists the four keys",
                                      R"({"transferLabels":true,"transferTags":true,"labels":1})",
                                      "unknown field `labels`, expected one of `transferLabels`, "
                                      "`transferTags`, `labelConflictPolicy`, "
                                      "`approvedConflicts`"),
      read_case<QueuedMetadataPolicy>(
          "a conflict given in its array form",
          R"([false,true,"review",[["/r","/d","a","b","l1","t1","l2","t2"]]])",
          R"({"transferLabels":false,"transferTags":true,"labelConflictPolicy":"review",)"
          R"("approvedConflicts":[)" +
              kConflict + "]}"),
      read_case<QueuedMetadataPolicy>(
          "a conflict that is neither object nor array", R"([false,true,null,["x"]])",
          R"(invalid type: string "x", expected struct ApprovedLabelConflict)"),
      read_case<ApprovedLabelConflict>("conflict as an object", kConflict, kConflict),
      read_case<ApprovedLabelConflict>(
          "array of seven texts", R"(["/r","/d","a","b","l1","t1","l2"])",
          "invalid length 7, expected struct ApprovedLabelConflict with 8 elements"),
      read_case<ApprovedLabelConflict>(
          "an undeclared key lists the eight keys", R"({"sourceRoot":"/r","note":"x"})",
          "unknown field `note`, expected one of `sourceRoot`, `destinationRoot`, `source`, "
          "`destination`, "
          "`incomingId`, `incomingUpdatedAt`, `destinationId`, `destinationUpdatedAt`"),
      read_case<ApprovedLabelConflict>("every value is text", R"({"sourceRoot":1})",
                                       "invalid type: integer `1`, expected a string"),
  });
}

// This record skips unknown keys, unlike the queued request, and keeps any text as `object_kind`
// without checking it against the known kinds.
TEST(QueueRecords, LocalObjectIdentityReads) {
  // Ends the object without a reparse tag and a link target, so each case built on it also relies
  // on those two having defaults.
  const std::string tail =
      R"(,"size":3,"last_write_time":4,"attributes":32,"object_kind":"regular-file"})";
  // Takes the file id as raw JSON, so a case can give a wrong length or another kind of value.
  const auto with_file_id = [&](std::string_view file_id) {
    return R"({"volume_serial":7,"file_id":)" + std::string(file_id) + tail;
  };
  // The `substr(1)` in the case with an extra key cuts off the opening brace so that the key can
  // go in front. Numbers are held to their width: 256 does not fit a u8, and 4294967296, which is
  // 2 to the power 32, is one more than a u32 holds. The object form may leave out the tag and the
  // target, but the array form must fill all eight positions.
  expect_alike({
      read_case<LocalObjectIdentity>("reparse tag and link target left out", with_file_id(kFileId),
                                     kIdentity),
      read_case<LocalObjectIdentity>("an undeclared key is skipped",
                                     R"({"extra":{"deep":[1]},)" + with_file_id(kFileId).substr(1),
                                     kIdentity),
      read_case<LocalObjectIdentity>("a symbolic link", kLinkIdentity, kLinkIdentity),
      read_case<LocalObjectIdentity>(
          "any kind text is kept",
          R"({"volume_serial":7,"file_id":)" + kFileId +
              R"(,"size":3,"last_write_time":4,"attributes":32,"object_kind":"Weird"})",
          R"({"volume_serial":7,"file_id":)" + kFileId +
              R"(,"size":3,"last_write_time":4,"attributes":32,"object_kind":"Weird",)"
              R"("reparse_tag":null,)"
              R"("link_target":null})"),
      read_case<LocalObjectIdentity>("file id of 15 numbers",
                                     with_file_id("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"),
                                     "invalid length 15, expected an array of length 16"),
      read_case<LocalObjectIdentity>("file id number above 255",
                                     with_file_id("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]"),
                                     "invalid value: integer `256`, expected u8"),
      read_case<LocalObjectIdentity>(
          "file id that is not an array", with_file_id(R"("00ff")"),
          R"(invalid type: string "00ff", expected an array of length 16)"),
      read_case<LocalObjectIdentity>(
          "attributes beyond 32 bits",
          R"({"volume_serial":7,"file_id":)" + kFileId +
              R"(,"size":3,"last_write_time":4,"attributes":4294967296})",
          "invalid value: integer `4294967296`, expected u32"),
      read_case<LocalObjectIdentity>(
          "array of seven: optional positions are still required",
          R"([7,)" + kFileId + R"(,3,4,32,"regular-file",null])",
          "invalid length 7, expected struct LocalObjectIdentity with 8 elements"),
      read_case<LocalObjectIdentity>(
          "array of eight", R"([7,)" + kFileId + R"(,3,4,32,"regular-file",null,null])", kIdentity),
  });
  // One number too many. As with an over-long request, the value reader reports the count and the
  // text reader reports trailing characters, hence two separate expectations.
  const std::string seventeen = with_file_id("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]");
  EXPECT_EQ(read_from_value<LocalObjectIdentity>(seventeen),
            "invalid length 17, expected fewer elements in array");
  EXPECT_EQ(read_from_text<LocalObjectIdentity>(seventeen), "trailing characters");
}

TEST(QueueRecords, PreparedOperationsRead) {
  // An object left open after three of its keys. Each case adds the local sources, destination and
  // outputs, then the closing brace.
  const std::string provider_head =
      R"({"route":"composite","ownerToken":"owner-123","request":)" + kMinimalRequest;
  // A path and its identity travel as an array of exactly two. The identity is required for local
  // sources, while a guarded output may have null in its place. `localDestination` may be left
  // out, but `guardedOutputs` may not, even when it is empty. Errors from the nested request come
  // through unchanged: its unknown key lists the request's own ten keys, not the three of the
  // outer record.
  expect_alike({
      read_case<PreparedLocalOperation>(
          "local operation",
          R"({"request":)" + kMinimalRequest + R"(,"sources":[)" + kIdentity + "]}",
          R"({"request":)" + kMinimalRequestWritten + R"(,"sources":[)" + kIdentity +
              R"(],"destination":null})"),
      read_case<PreparedLocalOperation>(
          "an undeclared key",
          R"({"request":)" + kMinimalRequest + R"(,"sources":[],"route":"provider"})",
          "unknown field `route`, expected one of `request`, `sources`, `destination`"),
      read_case<PreparedLocalOperation>(
          "a nested request keeps its own strictness",
          R"({"request":{"kind":"copy","x":1},"sources":[]})",
          "unknown field `x`, expected one of `kind`, `sources`, `destination`, "
          "`profileId`, `permanentDelete`, `skipExisting`, `conflictPolicy`, "
          "`copyAsName`, `metadataPolicy`, `metadataContext`"),
      read_case<PreparedProviderOperation>(
          "guarded output without an identity",
          provider_head + R"(,"localSources":[["/a",)" + kIdentity +
              R"(]],"localDestination":["/d",)" + kLinkIdentity +
              R"(],"guardedOutputs":[["/d/x",null]]})",
          R"({"route":"composite","ownerToken":"owner-123","request":)" + kMinimalRequestWritten +
              R"(,"localSources":[["/a",)" + kIdentity + R"(]],"localDestination":["/d",)" +
              kLinkIdentity + R"(],"guardedOutputs":[["/d/x",null]]})"),
      read_case<PreparedProviderOperation>(
          "a local source needs its identity",
          provider_head + R"(,"localSources":[["/a",null]],"guardedOutputs":[]})",
          "invalid type: null, expected struct LocalObjectIdentity"),
      read_case<PreparedProviderOperation>(
          "a pair of one element",
          provider_head + R"(,"localSources":[["/a"]],"guardedOutputs":[]})",
          "invalid length 1, expected a tuple of size 2"),
      read_case<PreparedProviderOperation>(
          "a pair whose path is not text",
          provider_head + R"(,"localSources":[[1,)" + kIdentity + R"(]],"guardedOutputs":[]})",
          "invalid type: integer `1`, expected a string"),
      read_case<PreparedProviderOperation>(
          "a pair that is not an array",
          provider_head + R"(,"localSources":[],"localDestination":"/d",)"
                          R"("guardedOutputs":[]})",
          R"(invalid type: string "/d", expected a tuple of size 2)"),
      read_case<PreparedProviderOperation>("guardedOutputs is required",
                                           provider_head + R"(,"localSources":[]})",
                                           "missing field `guardedOutputs`"),
      read_case<PreparedProviderOperation>(
          "array of five", R"(["provider","owner-123",)" + kMinimalRequest + R"(,[],null])",
          "invalid length 5, expected struct PreparedProviderOperation with 6 "
          "elements"),
  });
  // A pair with a third element, which separates the two readers in the same way as the other
  // over-long arrays.
  const std::string three_element_pair =
      provider_head + R"(,"localSources":[],"guardedOutputs":[["/d/x",null,1]]})";
  EXPECT_EQ(read_from_value<PreparedProviderOperation>(three_element_pair),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_from_text<PreparedProviderOperation>(three_element_pair), "trailing characters");
}

// The queue keeps its records as JSON values, so their keys come back sorted.
TEST(QueueRecords, WrittenIntoJsonValuesWithSortedKeys) {
  // Read from text in declaration order, starting with `volume_serial`. The stored value below
  // starts with `attributes`, so code that looks into stored records must go by key and not by
  // position.
  const auto identity = json::from_text<LocalObjectIdentity>(kLinkIdentity);
  EXPECT_EQ(json::to_text(local_object_identity_to_json(identity)),
            R"({"attributes":1024,"file_id":)" + kFileId +
                R"(,"last_write_time":4,"link_target":"../t","object_kind":"symlink-file",)"
                R"("reparse_tag":2684354572,"size":0,"volume_serial":7})");

  QueuedFileOperation request = json::from_text<QueuedFileOperation>(kMinimalRequest);
  // Sets one flag and an empty conflict list and leaves the rest to defaults. The stored form must
  // then show false for the other flag, null for the label policy and `[]` for the conflicts.
  request.metadata_policy = QueuedMetadataPolicy{
      .transfer_labels = true, .approved_conflicts = std::vector<ApprovedLabelConflict>{}};
  request.metadata_context = json::parse_value(R"({"z":1,"a":2})");
  // Sorting reaches every nested level here: the keys of the context change from z, a to a, z, and
  // the policy's keys are ordered as well.
  EXPECT_EQ(json::to_text(json::to_json_value(request)),
            R"({"conflictPolicy":null,"copyAsName":null,"destination":null,"kind":"copy",)"
            R"("metadataContext":{"a":2,"z":1},"metadataPolicy":{"approvedConflicts":[],)"
            R"("labelConflictPolicy":null,"transferLabels":true,"transferTags":false},)"
            R"("permanentDelete":false,"profileId":"p","skipExisting":false,"sources":["/a"]})");
  // The kind is stored as its plain name, not as the one-key object that reading also accepts.
  EXPECT_EQ(queued_file_operation_kind_to_json(QueuedFileOperationKind::Unpack),
            json::Value("unpack"));

  // Has one guarded output with an identity and one without, and leaves the local destination
  // unset, so the round trip below covers the optional parts in both states.
  const PreparedProviderOperation provider{
      .route = "provider",
      .owner_token = "owner-123",
      .request = request,
      .local_sources = {{"/a", identity}},
      .guarded_outputs = {{"/d/x", std::nullopt}, {"/d/y", identity}},
  };
  const json::Value stored = json::to_json_value(provider);
  // Collects the keys in the order the value yields them. `localDestination` is among the six
  // although it was never set, since an unset field is stored as null and not dropped.
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"guardedOutputs", "localDestination", "localSources",
                                            "ownerToken", "request", "route"}));
  // An output without an identity still fills both places of its pair. A shortened `["/d/x"]`
  // could not be read back, because a pair must have two elements.
  EXPECT_EQ(stored["guardedOutputs"][0], json::parse_value(R"(["/d/x",null])"));
  // What the queue stores must restore to an equal record, including the unset destination and the
  // output without an identity.
  EXPECT_EQ(json::from_value<PreparedProviderOperation>(stored), provider);

  const PreparedLocalOperation local{
      .request = request, .sources = {identity}, .destination = identity};
  // The same round trip for the local form, this time with a destination identity set.
  EXPECT_EQ(json::from_value<PreparedLocalOperation>(json::to_json_value(local)), local);
}

TEST(QueueRecords, SnapshotAndClaimReplies) {
  using operations::QueueClaim;
  using operations::QueueSnapshot;
  // Empty lists are written as `[]`, so a reader of the snapshot finds all three keys even when
  // the queue is idle.
  EXPECT_EQ(json::to_text(QueueSnapshot{}), R"({"pending":[],"running":[],"failures":[]})");
  // The queued request is held as a JSON value, not as a typed record, so any content is allowed,
  // null included.
  const QueueSnapshot snapshot{
      .pending = {{.id = "q-1",
                   .request = json::parse_value(R"({"route":"provider","kind":"copy"})")}},
      .running = {{.id = "q-2", .request = json::Value()}},
      .failures = {{.id = "q-3", .message = "Queued source changed while waiting: /a"}},
  };
  // Shows both orders at once: the snapshot's own keys keep their declared order, while the
  // request, being a JSON value, comes out with `kind` before `route`.
  EXPECT_EQ(json::to_text(snapshot),
            R"({"pending":[{"id":"q-1","request":{"kind":"copy","route":"provider"}}],)"
            R"("running":[{"id":"q-2","request":null}],)"
            R"("failures":[{"id":"q-3","message":"Queued source changed while waiting: /a"}]})");
  // Having nothing to claim is written as a bare null, not as an object with empty fields.
  EXPECT_EQ(json::to_text(std::optional<QueueClaim>{}), "null");
  // A claim can carry an error in place of a request. The unset request is still written, as null.
  EXPECT_EQ(json::to_text(std::optional<QueueClaim>{QueueClaim{.id = "q-1", .error = "gone"}}),
            R"({"id":"q-1","request":null,"error":"gone"})");
}

// The directory flag chooses between the file and directory form of a kind, and the tag chooses
// the kind. Without a tag the object is regular.
TEST(QueueRecords, ClassifiesLocalObjectsByDirectoryAndReparseTag) {
  struct Case {
    bool is_directory;
    std::optional<std::uint32_t> tag;
    std::string_view expected;
  };
  // A junction exists only for directories, so the same tag 0xA0000003 on a file falls back to
  // other-reparse-file. The cloud kind covers several tags: 0x9000F01A counts like 0x9000001A,
  // though they differ in the fourth digit from the end. 0x9000101B does not, because its last two
  // digits are 1B and not 1A. Unknown tags still give a reparse kind, never a regular one.
  const Case cases[] = {
      {false, std::nullopt, "regular-file"},
      {true, std::nullopt, "regular-directory"},
      {false, 0xA000000C, "symlink-file"},
      {true, 0xA000000C, "symlink-directory"},
      {true, 0xA0000003, "junction"},
      {false, 0xA0000003, "other-reparse-file"},
      {false, 0x9000001A, "cloud-file"},
      {true, 0x9000F01A, "cloud-directory"},
      {false, 0x9000101B, "other-reparse-file"},
      {true, 0x80000017, "other-reparse-directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(json::enum_name(classify_local_object(c.is_directory, c.tag)), c.expected);
  }
}

// Two objects are the same when kind, tag and link target all agree. Targets are compared as paths
// and not as plain text, but without looking anything up on disk.
TEST(QueueRecords, SameInspectedObject) {
  // Builds symbolic links that differ only in their target, so that in the path cases the target
  // alone decides the result.
  const auto link = [](std::string target) {
    return InspectedPathObject{.kind = LocalObjectKind::SymlinkDirectory,
                               .reparse_tag = kReparseTagSymlink,
                               .link_target = std::move(target)};
  };
  const InspectedPathObject file{.kind = LocalObjectKind::RegularFile};
  // Has the same target as `link("/t")`, so the case that pairs them shows that an equal target is
  // not enough.
  const InspectedPathObject junction{
      .kind = LocalObjectKind::Junction, .reparse_tag = kReparseTagMountPoint, .link_target = "/t"};
  struct Case {
    const char* what;
    InspectedPathObject left;
    InspectedPathObject right;
    bool same;
  };
  // Doubled and trailing separators and inner dots do not count, so `/t//u`, `/t/u/` and `/t/./u`
  // all equal `/t/u`. A leading dot does count. Parent steps are not folded, because `/t` may
  // itself be a link and `/t/../u` need not then lead to `/u`. Only the forward slash separates
  // names, and letter case matters. A field set on one side only makes the objects differ.
  const Case cases[] = {
      {"two regular files", file, file, true},
      {"file and folder", file, {.kind = LocalObjectKind::RegularDirectory}, false},
      {"a tag on one side only",
       file,
       {.kind = LocalObjectKind::RegularFile, .reparse_tag = 5},
       false},
      {"a link target on one side only",
       file,
       {.kind = LocalObjectKind::RegularFile, .link_target = "/t"},
       false},
      {"a link and a junction", link("/t"), junction, false},
      {"equal texts", link("/t/u"), link("/t/u"), true},
      {"doubled separator", link("/t//u"), link("/t/u"), true},
      {"trailing separator", link("/t/u/"), link("/t/u"), true},
      {"inner dot", link("/t/./u"), link("/t/u"), true},
      {"leading dot of a relative path counts", link("./u"), link("u"), false},
      {"relative and absolute", link("t/u"), link("/t/u"), false},
      {"letter case of a name", link("/t/U"), link("/t/u"), false},
      {"parent steps are kept", link("/t/../u"), link("/u"), false},
      {"a backslash is part of a name", link("t\\u"), link("t/u"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(same_inspected_object(c.left, c.right), c.same);
    // Repeats the comparison with the sides exchanged, so a tag or target present only on the left
    // is tested as well as one only on the right.
    EXPECT_EQ(same_inspected_object(c.right, c.left), c.same);
  }
}

// Pins the exact wording for each refusal listed, so a change to one of these messages has to be
// made here as well.
TEST(QueueRecords, AdmissionRefusalTexts) {
  using operations::OperationAdmissionError;
  const std::pair<OperationAdmissionError, std::string_view> cases[] = {
      {OperationAdmissionError::RendererRecovery,
       "Operation cannot begin while renderer recovery is in progress"},
      {OperationAdmissionError::AppClosing, "Application is closing"},
      {OperationAdmissionError::UpdateInstalling,
       "Operation cannot begin while an update is installing"},
      {OperationAdmissionError::RegistryUnavailable, "Operation registry is unavailable"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(operations::describe_admission_refusal(error), text);
}

}  // namespace
}  // namespace tx::records
