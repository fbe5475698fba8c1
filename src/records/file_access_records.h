// Answers of the shell's sandboxed file-access facility to the web interface:
// the status of one file and the entries of a folder. The interface relies on
// their exact keys (`fileAttribues` is spelled so).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::records {

// Times are in the facility's own unit and epoch; what is unknown on this
// system stays without a value.
struct FileStat {
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
  std::optional<std::uint64_t> atime;
  std::optional<std::uint64_t> birthtime;
  bool readonly = false;
  std::optional<std::uint32_t> file_attributes;
  std::optional<std::uint64_t> dev;
  std::optional<std::uint64_t> ino;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint64_t> nlink;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> rdev;
  std::optional<std::uint64_t> blksize;
  std::optional<std::uint64_t> blocks;
};

struct FileAccessEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
};

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::FileStat> {
  using R = tx::records::FileStat;
  static constexpr std::string_view name = "FileStat";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("isFile", &R::is_file),
      required("isDirectory", &R::is_directory),
      required("isSymlink", &R::is_symlink),
      required("size", &R::size),
      optional("mtime", &R::mtime),
      optional("atime", &R::atime),
      optional("birthtime", &R::birthtime),
      required("readonly", &R::readonly),
      optional("fileAttribues", &R::file_attributes),
      optional("dev", &R::dev),
      optional("ino", &R::ino),
      optional("mode", &R::mode),
      optional("nlink", &R::nlink),
      optional("uid", &R::uid),
      optional("gid", &R::gid),
      optional("rdev", &R::rdev),
      optional("blksize", &R::blksize),
      optional("blocks", &R::blocks),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::FileAccessEntry> {
  using R = tx::records::FileAccessEntry;
  static constexpr std::string_view name = "FileAccessEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("isDirectory", &R::is_directory),
      required("isFile", &R::is_file),
      required("isSymlink", &R::is_symlink),
  };
};
