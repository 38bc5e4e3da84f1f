// A local HTTPS server for the download tests: its own certificate
// authority, routes registered per test, a log of the requests it saw, and
// handlers that misbehave on demand.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace zemo::test {

// A CA and a server certificate for 127.0.0.1 and localhost, generated with
// the openssl command into a scratch directory.
struct Certificates {
  stdfs::path ca;    // trust this (ZEMO_CA_BUNDLE)
  stdfs::path cert;  // server certificate
  stdfs::path key;
  stdfs::path other_ca;  // an authority that signed nothing we serve
  stdfs::path misnamed_cert;  // signed by `ca`, but for another host name
};
const Certificates& certificates();

struct Seen {
  std::string path;
  std::string user_agent;
};

class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts listening on 127.0.0.1, random port; `misnamed` serves a
  // certificate for another host name.
  explicit HttpsServer(bool misnamed = false);
  ~HttpsServer();

  std::string url(const std::string& path) const;
  void route(const std::string& path, Handler h);
  std::vector<Seen> seen() const;
  std::size_t hits(const std::string& path) const;
  void clear_log();

  // Ready-made handlers.
  static Handler bytes(std::string body);                        // with Content-Length
  static Handler chunked(std::string body);                      // no Content-Length
  static Handler short_body(std::size_t announced, std::string body);  // then the connection drops
  static Handler huge(std::uint64_t announced);                  // announces a length, streams zeros
  // Sends `first` bytes then goes silent until the client leaves or the server stops.
  Handler stall(std::size_t announced, std::size_t first);
  // Never answers until the client leaves or the server stops.
  Handler silent();
  static Handler redirect(std::string location, int status = 302);
  static Handler status(int code);
  // Streams a file from disk (Content-Length), 1 MiB at a time.
  static Handler file(stdfs::path path);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

// A plain-HTTP server that only counts requests (to prove nobody came).
class PlainServer {
 public:
  PlainServer();
  ~PlainServer();
  std::string url(const std::string& path) const;
  int hits() const { return hits_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A ZIP archive: name -> content; a name ending in "/" is a directory.
void write_zip(const stdfs::path& path, const std::vector<std::pair<std::string, std::string>>& entries);
// A minimal installable package for from -> to in folder `folder`
// (default "<from>_<to>"); `metadata` replaces the generated metadata.json.
std::string package_bytes(const std::string& from, const std::string& to, const std::string& version = "1.0",
                          const std::string& folder = "", const std::string* metadata = nullptr);

}  // namespace zemo::test
