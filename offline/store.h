// The model package store: listing, verified installation and removal of
// language packages (ZemoEngine's store operations are declared in
// engine.h; this header holds what the store adds around them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zemo {

// A failure of the archive reader (not a ZIP file, truncated, an entry that
// is missing or whose data disagrees with the central directory). It keeps
// the reader's own wording and is not a ModelError.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Name of the integrity record the installer writes into every package.
inline constexpr const char* INTEGRITY_FILE = "zemo-integrity.json";

// The working folders of installs (".install-") and downloads (".fetch-",
// which hold the ".download-" temporaries) directly in a store root.
inline constexpr const char* INSTALL_PREFIX = ".install-";
inline constexpr const char* FETCH_PREFIX = ".fetch-";
// A removed package goes there first, then away; what cannot be deleted yet
// (a model another process still has open, on Windows) waits for a sweep.
inline constexpr const char* REMOVE_PREFIX = ".remove-";

// Removes the working folders in `root` that no live process uses: those
// left by installs and downloads that were killed before their own cleanup
// ran, and removed packages that could not be deleted at once. Folders of runs still going, in this process or another, stay.
// Returns how many went.
std::size_t remove_abandoned_work(const std::filesystem::path& root);

// Bytes available to this user on the volume holding `dir`.
std::uint64_t free_space(const std::filesystem::path& dir);

}  // namespace zemo
