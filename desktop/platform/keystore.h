// The per-user store of the two service keys ("oxford", "context"). Keys are
// never kept in the clear: DPAPI in "keys.json" on Windows, the Secret
// Service elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zemo::desktop {

class KeyStore {
 public:
  // Default: "keys.json" in the data directory.
  explicit KeyStore(std::optional<std::filesystem::path> path = std::nullopt);
  // The stored key, or "" when there is none or it cannot be had. Never fails.
  std::string read(std::string_view name) const;
  // The stored key ("" when there is none), or nothing when the store could
  // not be asked at all (no keyring, or none that answered in time): a key
  // that could not be read must not be taken for a key that is not there.
  std::optional<std::string> lookup(std::string_view name) const;
  // Stores the key trimmed; an empty key removes the entry. Fails with the
  // system's error (std::system_error or std::runtime_error).
  void save(std::string_view name, std::string_view secret) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zemo::desktop
