// Reply of `resolve_media_folder`: the media information of a folder, with the
// values of its NFO file where one was found. The command answers null (an
// empty optional) when the folder yields none.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::media {

struct MediaNfo {
  std::string media_type;
  std::string title;
  std::optional<std::string> year;
  std::optional<std::string> rating;
  std::optional<std::string> plot;
  std::optional<std::string> director;
  std::optional<std::string> studio;
  std::optional<std::string> duration;
  std::optional<std::string> primary_file;
  std::optional<std::string> nfo_source;
  std::string source;
  // Further named values of the NFO file; the interface relies on no order.
  std::map<std::string, std::string, std::less<>> extra_fields;
};

}  // namespace tx::media

template <>
struct tx::json::RecordTraits<tx::media::MediaNfo> {
  using R = tx::media::MediaNfo;
  static constexpr std::string_view name = "MediaNfo";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("media_type", &R::media_type),
      required("title", &R::title),
      optional("year", &R::year),
      optional("rating", &R::rating),
      optional("plot", &R::plot),
      optional("director", &R::director),
      optional("studio", &R::studio),
      optional("duration", &R::duration),
      optional("primary_file", &R::primary_file),
      optional("nfo_source", &R::nfo_source),
      required("source", &R::source),
      required("extra_fields", &R::extra_fields),
  };
};

namespace tx::media {

inline void serialize_media_nfo(std::string& out, const MediaNfo& nfo) {
  json::append_text(out, nfo);
}

}  // namespace tx::media
