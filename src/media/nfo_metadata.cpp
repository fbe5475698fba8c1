/*
 * Finds the NFO file that belongs to a media file and turns its elements into metadata fields. The
 * provider builds a list of sidecar names in the media file's folder and tries them in order; the
 * first one that can be read and yields at least one field wins, and results of several sidecars
 * are not merged. Each text is searched for a fixed table of elements and then for its actors,
 * both through the same tag search.
 */
#include "media/nfo_metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "json/utf8.h"
#include "media/media_path.h"
#include "media/media_request.h"
#include "platform/white_space.h"

namespace tx::media {
namespace {

constexpr std::array<std::string_view, 6> kNfoMediaExtensions = {"mp4", "mkv", "avi", "mov", "mp3", "flac"};
// Tried in this order after the sidecar named like the media file. They do not depend on that
// name, so several films in one folder can share one.
constexpr std::array<std::string_view, 4> kNfoFixedNames = {"movie.nfo", "info.nfo", "file.nfo", "readme.nfo"};

// Element name in the NFO, then the field it fills; the names differ for a few, such as imdbid and
// imdb_id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kNfoElements = {{
    {"title", "title"},           {"originaltitle", "original_title"}, {"year", "year"},
    {"plot", "plot"},             {"outline", "outline"},              {"tagline", "tagline"},
    {"rating", "rating"},         {"runtime", "runtime"},              {"mpaa", "mpaa"},
    {"certification", "certification"}, {"premiered", "premiered"},    {"releasedate", "release_date"},
    {"genre", "genre"},           {"director", "director"},            {"writer", "writer"},
    {"studio", "studio"},         {"country", "country"},              {"set", "set"},
    {"trailer", "trailer"},       {"imdbid", "imdb_id"},               {"tmdbid", "tmdb_id"},
}};

// The search goes on from the place of the last removal. The marker must not be empty, or the loop
// would never end.
void remove_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// One pass, so that text a reference produced is not decoded again.
std::string decode_xml_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {{
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
  }};
  std::string out;
  // Each match moves past the whole entity, so "&amp;lt;" becomes "&lt;" and stays so. An
  // ampersand that starts none of the five, as in "&#39;", is copied unchanged.
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (text.substr(at).starts_with(entity)) {
          out.push_back(character);
          at += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[at++]);
  }
  return out;
}

MetadataFieldMap nfo_fields(std::string_view text) {
  MetadataFieldMap fields;
  for (const auto& [element, field] : kNfoElements) {
    if (auto value = extract_nfo_tag_text(text, element)) fields.insert_or_assign(std::string(field), std::move(*value));
  }
  std::vector<std::string> actors;
  // Each turn takes one actor block and goes on behind its closing tag; 7 and 8 are the lengths of
  // the two tags. A block without a closing tag ends the search, and one without a name is
  // skipped.
  for (std::string_view rest = text;;) {
    const auto open = rest.find("<actor>");
    if (open == std::string_view::npos) break;
    const auto close = rest.find("</actor>", open + 7);
    if (close == std::string_view::npos) break;
    if (auto name = extract_nfo_tag_text(rest.substr(open + 7, close - open - 7), "name")) {
      if (std::find(actors.begin(), actors.end(), *name) == actors.end()) actors.push_back(std::move(*name));
    }
    rest = rest.substr(close + 8);
  }
  if (!actors.empty()) {
    std::string joined;
    // Names are never empty here, so an empty result means the first name and gets no comma: two
    // actors give "A, B".
    for (const auto& actor : actors) joined += (joined.empty() ? "" : ", ") + actor;
    fields.insert_or_assign("actor", std::move(joined));
  }
  return fields;
}

}  // namespace

std::optional<std::string> extract_nfo_tag_text(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  // Trimming comes before the CDATA markers go, so spaces just inside them are kept. Entities are
  // decoded last, so a marker spelled with entities stays as text.
  std::string inner(platform::trim_white_space(text.substr(start + open.size(), end - start - open.size())));
  remove_all(inner, "<![CDATA[");
  remove_all(inner, "]]>");
  std::string decoded = decode_xml_entities(inner);
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

MetadataFieldMap NfoMetadataProvider::read(const std::string& path) const {
  // A NUL would cut the sidecar paths short of the folder the caller named.
  if (path.find('\0') != std::string::npos) return {};
  const auto extension = lowercase_path_extension(path);
  if (!extension || std::find(kNfoMediaExtensions.begin(), kNfoMediaExtensions.end(), *extension) ==
                        kNfoMediaExtensions.end())
    return {};
  const auto folder = parent_folder(path);
  if (!folder) return {};
  const std::string_view name = final_component(path);
  // The extension exists, so the name has a dot after its first character.
  const std::string_view stem = name.substr(0, name.rfind('.'));
  // Only the last extension is replaced: "Heat.1995.mkv" looks for "Heat.1995.nfo". A stem that is
  // not valid UTF-8 is dropped, which leaves ".nfo".
  std::vector<std::string> candidates = {(json::is_valid_utf8(stem) ? std::string(stem) : std::string()) + ".nfo"};
  candidates.insert(candidates.end(), kNfoFixedNames.begin(), kNfoFixedNames.end());
  for (const std::string& candidate : candidates) {
    const std::string sidecar = (*folder == "/" ? "/" : *folder + "/") + candidate;
    struct ::stat info {};
    if (::stat(sidecar.c_str(), &info) != 0) continue;
    const auto text = read_media_text_file(sidecar);
    if (!text) continue;
    MetadataFieldMap fields = nfo_fields(*text);
    // Must be tested before the two fields below are added, since they would make every sidecar
    // look useful and end the search.
    if (fields.empty()) continue;
    fields.insert_or_assign("has_nfo", "true");
    fields.insert_or_assign("nfo_source", candidate);
    return fields;
  }
  return {};
}

}  // namespace tx::media
