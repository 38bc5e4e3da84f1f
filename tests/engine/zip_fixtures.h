// Package archives for the store and command-line tests: well-formed ones
// written with libzip, and hand-assembled ZIP bytes for what libzip would
// never write (duplicate names, forged sizes, huge entry counts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zemo::test {

struct ZipFile {
  std::string name;     // a trailing "/" makes a directory entry
  std::string data;
  bool symlink = false; // Unix symbolic-link type in the external attributes
};

// Writes an archive with libzip (deflated files).
void write_zip(const std::filesystem::path& path, const std::vector<ZipFile>& files);

// The files of a minimal valid package in folder `folder`.
std::vector<ZipFile> package_files(const std::string& from, const std::string& to,
                                   const std::string& version = "1.0", const std::string& folder = "pkg");

struct RawEntry {
  std::string name;
  std::string data = {};                  // the bytes stored in the archive
  std::optional<std::uint32_t> declared = std::nullopt;  // uncompressed size to declare (default: the real one)
  bool deflate = false;                   // compress `data` with raw deflate
  std::uint32_t external = 0;             // external attributes
};

// Assembles a ZIP archive byte by byte (no ZIP64).
std::string craft_zip(const std::vector<RawEntry>& entries);

std::uint32_t crc32_of(const std::string& data);

}  // namespace zemo::test
