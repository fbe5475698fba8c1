// The preview of a metadata transfer: what the selected items carry and,
// given a destination root and the planned path mappings, which label
// clashes carrying them would meet. Reads only: read-only connections, no
// schema step, no lock, no transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "portable_metadata/metadata_transfer_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kPreviewSourceLabelMissing = "A source assignment references a missing label.";
inline constexpr std::string_view kPreviewDestinationLabelMissing =
    "A destination assignment references a missing label.";

Result<TransferPreview> inspect_metadata_transfer(std::string_view root_path, const std::vector<std::string>& item_paths,
                                                  const std::optional<std::string>& destination_root_path,
                                                  const std::vector<TransferPathMapping>& mappings);

}  // namespace tx::portable_metadata
