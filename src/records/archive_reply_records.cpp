/*
 * Writes a file reply as a tagged object, taking the tag from the variant's index and the data
 * from a visit.
 */
#include "records/archive_reply_records.h"

#include <array>
#include <string_view>

namespace tx::json {
namespace {

using records::ArchiveFileResponse;

// The `type` tag of each alternative, in the variant's order.
constexpr std::array<std::string_view, 2> kArchiveFileTags{"Bytes", "TempPath"};
// Catches a missing or extra tag but not swapped ones; the order has to be kept by hand.
static_assert(kArchiveFileTags.size() ==
              std::variant_size_v<decltype(ArchiveFileResponse::content)>);

// std::visit needs a call for each alternative, so a new one without an overload does not compile.
struct ArchiveFileDataWriter {
  Writer& writer;
  void operator()(const ArchiveFileResponse::Bytes& bytes) const {
    Codec<std::vector<std::uint8_t>>::write(writer, bytes.data);
  }
  void operator()(const ArchiveFileResponse::TempPath& temp) const { writer.string(temp.path); }
};

}  // namespace

void Codec<ArchiveFileResponse>::write(Writer& writer, const ArchiveFileResponse& response) {
  writer.begin_object();
  writer.key("type");
  writer.string(kArchiveFileTags[response.content.index()]);
  writer.key("data");
  std::visit(ArchiveFileDataWriter{writer}, response.content);
  writer.end_object();
}

}  // namespace tx::json
