// The texts both desktop-search routes send: the query in the tool's search
// syntax, the search terms of its command-line program, and how a result's
// folder and name become one path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fs/search_records.h"

namespace tx::fs {

// The text as one term of the tool's syntax: unchanged without white space,
// else in double quotes with each inner double quote written as \".
std::string quote_everything_term(std::string_view text);

// The name, content, date and size terms of a request, each trimmed and
// left out when nothing remains, in that order.
std::vector<std::string> everything_search_terms(const SearchRequest& request);

// Whether the request's folder narrows the search: not blank and not the
// drive list "DRIVES".
bool everything_path_applies(const SearchRequest& request);

// The whole query for the pipe: the quoted folder, the name (as "regex:…"
// for a regular expression), then the other terms, joined by one space;
// empty when the request holds none of them.
std::string build_everything_query(const SearchRequest& request);

// The folder and the name as one path: the name alone for an empty folder,
// else joined by one "/" unless the folder already ends in one.
std::string join_everything_result_path(std::string_view folder, std::string_view name);

// Whether the text is empty or holds only white space.
bool is_blank_text(std::string_view text);

}  // namespace tx::fs
