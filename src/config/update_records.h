// The records of the update commands: the check's reply and the progress
// messages (`DownloadEvent`) a download streams on its channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"
#include "shell/resource_table.h"

namespace tx::config {

// The reply of check_for_update when an update was found; the keys come in
// byte order.
struct UpdateCheckReply {
  std::string current_version;
  std::optional<std::string> notes;
  shell::ResourceId rid = 0;
  std::string version;
};

struct DownloadStartedData {
  std::optional<std::uint64_t> content_length;  // null when the server announced none
};
struct DownloadProgressData {
  std::uint64_t chunk_length = 0;
};

// A progress message with data: "event" first, then "data".
template <class Data>
struct DownloadEvent {
  std::string event;
  Data data;
};
// The last message, "event" alone.
struct DownloadFinishedEvent {
  std::string event = "Finished";
};

}  // namespace tx::config

template <>
struct tx::json::RecordTraits<tx::config::UpdateCheckReply> {
  using R = tx::config::UpdateCheckReply;
  static constexpr std::string_view name = "UpdateCheckReply";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("currentVersion", &R::current_version),
      optional("notes", &R::notes),
      required("rid", &R::rid),
      required("version", &R::version),
  };
};

template <>
struct tx::json::RecordTraits<tx::config::DownloadStartedData> {
  using R = tx::config::DownloadStartedData;
  static constexpr std::string_view name = "DownloadStartedData";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{optional("contentLength", &R::content_length)};
};

template <>
struct tx::json::RecordTraits<tx::config::DownloadProgressData> {
  using R = tx::config::DownloadProgressData;
  static constexpr std::string_view name = "DownloadProgressData";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{required("chunkLength", &R::chunk_length)};
};

template <class Data>
struct tx::json::RecordTraits<tx::config::DownloadEvent<Data>> {
  using R = tx::config::DownloadEvent<Data>;
  static constexpr std::string_view name = "DownloadEvent";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{required("event", &R::event), required("data", &R::data)};
};

template <>
struct tx::json::RecordTraits<tx::config::DownloadFinishedEvent> {
  using R = tx::config::DownloadFinishedEvent;
  static constexpr std::string_view name = "DownloadEvent";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{required("event", &R::event)};
};
