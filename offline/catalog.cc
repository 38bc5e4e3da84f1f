#include "offline/catalog.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "common/fsutil.h"
#include "common/platform/files.h"
#include "common/platform/self.h"
#include "common/sha256.h"
#include "offline/codes.h"
#include "offline/engine.h"

namespace zemo {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHttpsOnly = "模型下载仅支持 HTTPS。";
constexpr const char* kRedirectNotHttps = "下载重定向不是 HTTPS。";
constexpr const char* kNoSpace = "下载空间不足或模型包过大。";
constexpr const char* kCancelled = "下载已取消。";
constexpr const char* kTooLarge = "下载超过体积上限。";
constexpr const char* kIncomplete = "模型下载不完整。";
constexpr const char* kDigestMismatch = "模型 SHA-256 校验失败。";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The scheme of an absolute address, lower-cased; empty when there is none.
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lower(url.substr(0, colon));
}

// `location` resolved against `base`; nullopt when it cannot be parsed.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

void curl_global() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw HttpsError(std::string("HTTPS client initialisation failed: ") + curl_easy_strerror(rc));
}

struct FinalResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// One GET with every hop checked. The hooks may throw; the exception is
// carried across the C callbacks and rethrown from run().
class HttpsGet {
 public:
  std::function<void(const FinalResponse&)> on_headers;      // final response, before any body byte
  std::function<bool(const char*, std::size_t)> on_body;      // false: stop here, quietly
  std::function<void()> on_idle;                              // periodically during the body

  // Returns the client's result code for the caller to interpret; hook
  // exceptions and our own refusals are thrown.
  CURLcode run(const std::string& url);
  const char* error_text() const { return errbuf_[0] ? errbuf_ : nullptr; }
  bool stopped_quietly() const { return stopped_quietly_; }
  bool saw_redirect() const { return redirects_ > 0; }

 private:
  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self);
  static int xferinfo_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int prereq_cb(void* self, char*, char*, int, int);
  bool header_line(std::string_view line);
  void fail(std::exception_ptr e) {
    if (!error_) error_ = e;
  }

  CURL* h_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::exception_ptr error_;
  bool stopped_quietly_ = false;
  bool stalled_ = false;
  int redirects_ = 0;
  std::chrono::milliseconds timeout_{30000};
  // The watchdog starts once the first connection is up; connecting has
  // its own limit.
  bool connected_ = false;
  Clock::time_point last_activity_;
  curl_off_t last_dlnow_ = 0;
  // Per response.
  long status_ = 0;
  std::optional<std::string> location_;
  std::optional<std::string> content_length_;
  bool body_open_ = false;
};

bool HttpsGet::header_line(std::string_view line) {
  std::string_view t = trim(line);
  if (line.substr(0, 5) == "HTTP/") {
    status_ = 0;
    location_.reset();
    content_length_.reset();
    body_open_ = false;
    auto sp = t.find(' ');
    if (sp != std::string_view::npos) status_ = std::strtol(std::string(t.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return true;
  }
  if (!t.empty()) {
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name = lower(trim(t.substr(0, colon)));
    std::string value(trim(t.substr(colon + 1)));
    if (name == "location") location_ = value;
    else if (name == "content-length") {
      // Two different lengths are as malformed as one bad one.
      if (content_length_ && *content_length_ != value) content_length_ = std::string("conflicting");
      else content_length_ = value;
    }
    return true;
  }

  // End of one response's headers.
  if (status_ >= 100 && status_ < 200) return true;
  char* here = nullptr;
  curl_easy_getinfo(h_, CURLINFO_EFFECTIVE_URL, &here);
  std::string current = here ? here : "";
  if (status_ >= 300 && status_ < 400 && location_) {
    // This hop will be followed: refuse a next address that is not https
    // before the client connects to it.
    auto next = resolve(current, *location_);
    if (next && scheme_of(*next) != "https") throw ModelError(kRedirectNotHttps);
    ++redirects_;
    return true;
  }
  if (scheme_of(current) != "https") throw ModelError(kRedirectNotHttps);
  if (status_ >= 400) {
    throw HttpsError("HTTP " + std::to_string(status_) + " for " + current);
  }
  FinalResponse r;
  r.status = status_;
  if (content_length_) {
    const std::string& v = *content_length_;
    bool digits = !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) throw HttpsError("malformed Content-Length: " + v);
    r.content_length = std::stoull(v);
  }
  if (on_headers) on_headers(r);
  body_open_ = true;
  return true;
}

std::size_t HttpsGet::header_cb(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<HttpsGet*>(p);
  std::size_t len = size * n;
  self->last_activity_ = Clock::now();
  try {
    if (!self->header_line(std::string_view(data, len))) return 0;
  } catch (...) {
    self->fail(std::current_exception());
    return 0;
  }
  return len;
}

std::size_t HttpsGet::write_cb(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<HttpsGet*>(p);
  std::size_t len = size * n;
  self->last_activity_ = Clock::now();
  if (!self->body_open_) return len;  // never ours: the body of a hop being followed
  try {
    if (!self->on_body(data, len)) {
      self->stopped_quietly_ = true;
      return 0;
    }
  } catch (...) {
    self->fail(std::current_exception());
    return 0;
  }
  return len;
}

int HttpsGet::xferinfo_cb(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* self = static_cast<HttpsGet*>(p);
  auto now = Clock::now();
  if (dlnow != self->last_dlnow_) {
    self->last_dlnow_ = dlnow;
    self->last_activity_ = now;
  }
  if (self->connected_ && now - self->last_activity_ > self->timeout_) {
    self->stalled_ = true;
    return 1;
  }
  if (self->body_open_ && self->on_idle) {
    try {
      self->on_idle();
    } catch (...) {
      self->fail(std::current_exception());
      return 1;
    }
  }
  return 0;
}

int HttpsGet::prereq_cb(void* p, char*, char*, int, int) {
  auto* self = static_cast<HttpsGet*>(p);
  self->connected_ = true;
  self->last_activity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

CURLcode HttpsGet::run(const std::string& url) {
  curl_global();
  h_ = curl_easy_init();
  if (!h_) throw HttpsError("HTTPS client initialisation failed");
  struct Cleanup {
    CURL*& h;
    ~Cleanup() {
      curl_easy_cleanup(h);
      h = nullptr;
    }
  } cleanup{h_};

  timeout_ = download_tuning::settings().timeout;
  const std::string ca = platform::environment_utf8("ZEMO_CA_BUNDLE");

  curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) {
    // Only the given authority: the system's store is not consulted as well.
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h_, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &HttpsGet::header_cb);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &HttpsGet::write_cb);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &HttpsGet::xferinfo_cb);
  curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h_, CURLOPT_PREREQFUNCTION, &HttpsGet::prereq_cb);
  curl_easy_setopt(h_, CURLOPT_PREREQDATA, this);

  last_activity_ = Clock::now();
  CURLcode rc = curl_easy_perform(h_);
  if (error_) std::rethrow_exception(error_);
  if (stalled_)
    throw HttpsError("HTTPS read timed out: no data for " + std::to_string(timeout_.count()) + " ms");
  // The client's own refusal of a plain-http hop we could not resolve ourselves.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects_ > 0) throw ModelError(kRedirectNotHttps);
  return rc;
}

[[noreturn]] void throw_client_error(CURLcode rc, const HttpsGet& get) {
  std::string text = curl_easy_strerror(rc);
  if (const char* detail = get.error_text()) text += std::string(": ") + detail;
  throw HttpsError(text);
}

void write_all(int fd, const char* data, std::size_t n, const stdfs::path& path) {
  if (!platform::write_all(fd, data, n)) throw std::system_error(errno, std::generic_category(), path.string());
}

int close_fd(int fd) { return platform::close_file(fd); }

// Hashes each completed 1 MiB chunk on a helper thread while the next one
// is being received, so that the digest costs the transfer no time.
class ChunkHasher {
 public:
  ChunkHasher() : thread_([this] { loop(); }) {}
  ~ChunkHasher() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  // The chunk being filled never exceeds CHUNK_SIZE.
  void append(const char* data, std::size_t n) {
    std::copy(data, data + n, buf_[fill_].data() + fill_len_);
    fill_len_ += n;
  }
  // Hands the filled chunk over once the previous one is done.
  void seal() {
    if (fill_len_ == 0) return;
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return pending_ == nullptr; });
    pending_ = buf_[fill_].data();
    pending_len_ = fill_len_;
    g.unlock();
    cv_.notify_all();
    fill_ ^= 1;
    fill_len_ = 0;
  }
  std::string finish() {
    seal();
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return pending_ == nullptr; });
    return sha_.hex_digest();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [&] { return pending_ != nullptr || stop_; });
      if (stop_) return;
      const char* p = pending_;
      std::size_t n = pending_len_;
      g.unlock();
      sha_.update(p, n);
      g.lock();
      pending_ = nullptr;
      cv_.notify_all();
    }
  }

  std::vector<char> buf_[2] = {std::vector<char>(CHUNK_SIZE), std::vector<char>(CHUNK_SIZE)};
  int fill_ = 0;
  std::size_t fill_len_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  const char* pending_ = nullptr;
  std::size_t pending_len_ = 0;
  bool stop_ = false;
  Sha256 sha_;
  std::thread thread_;  // last: everything above exists before it runs
};

download_tuning::Settings defaults() {
  download_tuning::Settings s;
  s.timeout = std::chrono::milliseconds(30000);
  s.max_bytes = MAX_ARCHIVE;
  s.free_space = nullptr;
  return s;
}

}  // namespace

namespace download_tuning {
Settings& settings() {
  static Settings s = defaults();
  return s;
}
void reset() { settings() = defaults(); }
}  // namespace download_tuning

std::string index_url() {
  if (std::string env = platform::environment_utf8("ZEMO_INDEX_URL"); !env.empty()) return env;
  return INDEX_URL;
}

nlohmann::ordered_json catalog() { return catalog(index_url()); }

nlohmann::ordered_json catalog(const std::string& url) {
  std::string body;
  HttpsGet get;
  get.on_body = [&](const char* data, std::size_t n) {
    std::size_t room = INDEX_CAP - body.size();
    body.append(data, std::min(n, room));
    return n <= room;  // past the cap: keep what fits and stop reading
  };
  CURLcode rc = get.run(url);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && get.stopped_quietly())) throw_client_error(rc, get);
  return nlohmann::ordered_json::parse(body);
}

std::string download(const std::string& url, const stdfs::path& destination, const DownloadOptions& options) {
  if (scheme_of(url) != "https") throw ModelError(kHttpsOnly);
  const download_tuning::Settings tuning = download_tuning::settings();
  const std::uint64_t cap = tuning.max_bytes;

  stdfs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  stdfs::create_directories(dir);

  fs::TempFile tmp = fs::make_unique_file(dir, ".download-");
  fs::RemoveGuard remove_tmp(tmp.path);
  int fd = tmp.fd;
  struct CloseFd {
    int& fd;
    ~CloseFd() {
      if (fd >= 0) close_fd(fd);
    }
  } close_guard{fd};

  auto cancelled = [&] { return options.cancel && options.cancel->load(std::memory_order_acquire); };

  // The body is taken in 1 MiB chunks: the cap, progress and cancellation
  // work chunk by chunk. Each piece the client hands over is hashed and
  // written at once, while it is still in cache; a chunk that would cross
  // the cap is refused before any of it is written.
  ChunkHasher digest;
  std::uint64_t count = 0;     // bytes of the completed chunks
  std::uint64_t in_chunk = 0;  // bytes of the chunk being read
  std::uint64_t announced = 0;

  auto end_chunk = [&] {
    digest.seal();
    count += in_chunk;
    in_chunk = 0;
    if (options.progress) options.progress(count, announced);
  };
  auto take = [&](const char* data, std::size_t n) {
    if (count + in_chunk + n > cap) throw ModelError(kTooLarge);
    write_all(fd, data, n, tmp.path);
    digest.append(data, n);
    in_chunk += n;
  };

  bool answered = false;  // the final response's headers arrived
  HttpsGet get;
  get.on_headers = [&](const FinalResponse& r) {
    answered = true;
    announced = r.content_length.value_or(0);
    std::uint64_t expected = r.content_length ? announced : cap;
    std::uint64_t free = tuning.free_space ? tuning.free_space(dir) : stdfs::space(dir).available;
    if (announced > cap || expected + DOWNLOAD_HEADROOM > free) throw ModelError(kNoSpace);
    if (cancelled()) throw ModelError(kCancelled);
  };
  get.on_body = [&](const char* data, std::size_t n) {
    while (n > 0) {
      if (in_chunk == 0 && cancelled()) throw ModelError(kCancelled);
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, CHUNK_SIZE - in_chunk));
      take(data, part);
      data += part;
      n -= part;
      if (in_chunk == CHUNK_SIZE) end_chunk();
    }
    return true;
  };
  // Also notices a cancellation while the server is silent.
  get.on_idle = [&] {
    if (cancelled()) throw ModelError(kCancelled);
  };

  CURLcode rc = get.run(url);
  // The connection ended early. Over OpenSSL a cut TLS stream is a short
  // transfer; Windows' TLS reports the same cut as a receive failure.
  if (rc == CURLE_PARTIAL_FILE || (rc == CURLE_RECV_ERROR && answered)) throw ModelError(kIncomplete);
  if (rc != CURLE_OK) throw_client_error(rc, get);
  if (in_chunk > 0) end_chunk();
  if (cancelled()) throw ModelError(kCancelled);
  if (announced != 0 && count != announced) throw ModelError(kIncomplete);

  int closing = fd;
  fd = -1;
  if (close_fd(closing) != 0) throw std::system_error(errno, std::generic_category(), tmp.path.string());

  std::string hex = digest.finish();
  if (!options.expected_sha256.empty() && lower(options.expected_sha256) != hex) throw ModelError(kDigestMismatch);

  stdfs::rename(tmp.path, destination);
  remove_tmp.release();
  return hex;
}

}  // namespace zemo
