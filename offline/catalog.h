// The only two network operations of the engine: fetching the package index
// and one verified HTTPS download. Both are synchronous and run on the
// caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zemo {

// The public Argos Translate package index.
inline constexpr const char* INDEX_URL =
    "https://raw.githubusercontent.com/argosopentech/argospm-index/main/index.json";
// INDEX_URL, unless the environment variable ZEMO_INDEX_URL is set and not empty.
std::string index_url();

inline constexpr const char* USER_AGENT = "ZemoNext/0.1 model-downloader";
inline constexpr std::uint64_t INDEX_CAP = 4194304;          // most bytes read of the index
inline constexpr std::uint64_t DOWNLOAD_HEADROOM = 67108864;  // free space left beyond the file
inline constexpr std::size_t CHUNK_SIZE = 1048576;

// A failure of the HTTPS client (no connection, TLS, time-out, error status,
// malformed response), with the client's own text.
class HttpsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fetches the index (at most INDEX_CAP bytes of it) and parses it. An index
// cut at the cap fails as invalid JSON (nlohmann::json::parse_error).
nlohmann::ordered_json catalog();
nlohmann::ordered_json catalog(const std::string& url);

// Bytes received so far and the announced total (0 when unknown).
using ByteProgress = std::function<void(std::uint64_t bytes, std::uint64_t total)>;

struct DownloadOptions {
  std::string expected_sha256;  // hexadecimal, either case; empty: no check
  // Set by another thread (or a signal handler) to stop at the next read.
  const std::atomic<bool>* cancel = nullptr;
  ByteProgress progress;
};

// Downloads `url` (https only) to `destination` through a ".download-"
// temporary in the same directory and one atomic replace. Returns the
// SHA-256 of the received bytes (64 lower-case hex digits). On any failure
// the destination keeps its previous state and no temporary remains.
std::string download(const std::string& url, const std::filesystem::path& destination,
                     const DownloadOptions& options = {});

// Knobs that tests turn down so that stalls and caps are quick to reach.
// The product never changes them.
namespace download_tuning {
struct Settings {
  // Connecting, and each wait for more data.
  std::chrono::milliseconds timeout{30000};
  // Largest download (the package store's MAX_ARCHIVE).
  std::uint64_t max_bytes;
  // Free bytes in a directory; std::filesystem::space when empty.
  std::function<std::uint64_t(const std::filesystem::path&)> free_space;
};
Settings& settings();
void reset();
}  // namespace download_tuning

}  // namespace zemo
