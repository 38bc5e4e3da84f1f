/*
 * Test support for downloads: throwaway certificates, an HTTPS and a plain HTTP server on the
 * loopback address, scoped environment variables and generated ZIP packages. Each server listens
 * on its own thread, and its constructor returns only once the accept loop runs. For HTTPS, a
 * request is logged, its handler is copied out of the route table under the mutex, and the copy
 * runs without the lock. The handler factories imitate good and bad hosts, and those that wait
 * watch a shared stop flag so that the destructor is not held up.
 */
#include "tests/download/server.h"

#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/platform/utf8_path.h"

namespace zemo::test {

namespace {

// Runs the tool with `cwd` as its working directory, so callers pass bare file names. A non-zero
// exit status becomes an exception carrying the tool's error output.
void openssl(const std::vector<std::string>& args, const stdfs::path& cwd) {
  std::vector<std::string> argv = {ZEMO_OPENSSL};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.cwd = cwd;
  o.timeout_seconds = 60;
  // A configuration of our own: the tests' cross-built openssl.exe has no
  // installed one, and the system's should not matter either.
  const stdfs::path conf = cwd / "openssl.cnf";
  // The name section can stay empty because the requests made here pass their subject with
  // `-subj`.
  if (!stdfs::exists(conf)) write_file(conf, "[req]\ndistinguished_name = dn\n[dn]\n");
  o.env["OPENSSL_CONF"] = conf.string();
  auto r = run(argv, o);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
}

// Writes a self-signed authority as name.pem and name.key. `-nodes` leaves the key unencrypted, so
// nothing prompts for a passphrase, and the critical CA:TRUE constraint is what lets clients
// accept it as an issuer.
void make_ca(const stdfs::path& dir, const std::string& name) {
  // RSA, not EC: Wine's certificate chain check now and then found a
  // freshly made ECDSA signature invalid, failing downloads at random.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           name + ".key", "-out", name + ".pem", "-days", "3", "-subj", "/CN=" + name, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          dir);
}

// Returns false on every path, which makes a content provider drop the connection. It wakes every
// 20 ms to notice a stopping server or a client that has gone away, and gives up at the limit.
bool wait_or_stop(const std::atomic<bool>& stopping, httplib::DataSink& sink, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!sink.is_writable()) return false;
  }
  return false;
}

}  // namespace

// The function-local statics make the files once per process, on first use, since creating RSA
// keys is slow. The directory is declared before the certificates and lives until the process
// exits, so the returned paths stay usable throughout the tests.
const Certificates& certificates() {
  static TempDir dir;
  static const Certificates certs = [] {
    const stdfs::path d = dir.path();
    make_ca(d, "ca");
    // This second authority signs nothing here, so a client that trusts only it must reject the
    // server.
    make_ca(d, "other");
    write_file(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
             "-out", "server.csr", "-subj", "/CN=localhost"},
            d);
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "server.pem", "-days", "3", "-extfile", "ext.cnf"},
            d);
    // Signed by the same authority from the same request, so server.key fits both certificates.
    // Only the host name is wrong: the chain verifies, but the name check must fail.
    write_file(d / "misnamed.cnf", "subjectAltName=DNS:example.invalid\nextendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "misnamed.pem", "-days", "3", "-extfile", "misnamed.cnf"},
            d);
    return Certificates{d / "ca.pem", d / "server.pem", d / "server.key", d / "other.pem", d / "misnamed.pem"};
  }();
  return certs;
}

// Throws if the certificate or key cannot be used, or if no port can be bound. The port is chosen
// by the system, so several servers can run side by side.
HttpsServer::HttpsServer(bool misnamed) {
  const auto& c = certificates();
  server_ = std::make_unique<httplib::SSLServer>(platform::path_to_utf8(misnamed ? c.misnamed_cert : c.cert).c_str(),
                                                  platform::path_to_utf8(c.key).c_str());
  if (!server_->is_valid()) throw std::runtime_error("SSL server setup failed");
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      // The lock covers only the log and the lookup. Holding it while the handler runs would make
      // `route`, `seen` and `hits` wait for a stalled download. Logging comes first, so requests
      // answered with 404 are recorded too.
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back({req.path, req.get_header_value("User-Agent")});
      auto it = routes_.find(req.path);
      if (it != routes_.end()) h = it->second;
    }
    if (h) h(req, res);
    else res.status = 404;
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  // Binding happens before the thread starts, so the port is known and `url` works as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  // The flag must be set before the join: the listening thread waits for its workers, and a
  // stalled handler would otherwise hold it for up to 20 seconds.
  stopping_->store(true);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
  // By name: Windows' TLS (Schannel) matches only the certificate's DNS
  // names, never its IP address. The name means 127.0.0.1 alone (curl does
  // not ask the system's resolver for localhost).
  return "https://localhost:" + std::to_string(port_) + path;
}

// Replaces an earlier handler for the same path, even while the server runs. A request already in
// progress keeps its own copy of the old one.
void HttpsServer::route(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> g(mu_);
  routes_[path] = std::move(h);
}

std::vector<Seen> HttpsServer::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

std::size_t HttpsServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

void HttpsServer::clear_log() {
  std::lock_guard<std::mutex> g(mu_);
  seen_.clear();
}

// The body sits behind a shared pointer because the handler is copied for each request; the copies
// then share one buffer.
HttpsServer::Handler HttpsServer::bytes(std::string body) {
  auto shared = std::make_shared<std::string>(std::move(body));
  return [shared](const httplib::Request&, httplib::Response& res) {
    res.set_content(*shared, "application/octet-stream");
  };
}

// Sends no Content-Length, so the client cannot know the total in advance.
HttpsServer::Handler HttpsServer::chunked(std::string body) {
  auto shared = std::make_shared<std::string>(std::move(body));
  return [shared](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [shared](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= shared->size()) {
        sink.done();
        return true;
      }
      // `offset` counts the bytes sent so far. A body of 700000 bytes goes out as 300000, 300000
      // and 100000, and the next call ends the stream; an empty body ends at once.
      std::size_t n = std::min<std::size_t>(300000, shared->size() - offset);
      return sink.write(shared->data() + offset, n);
    });
  };
}

// Announces more than it sends. With 5000 and "abc", the first call writes 3 bytes and the second,
// at offset 3, returns false.
HttpsServer::Handler HttpsServer::short_body(std::size_t announced, std::string body) {
  auto shared = std::make_shared<std::string>(std::move(body));
  return [announced, shared](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(announced, "application/octet-stream",
                             [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < shared->size()) return sink.write(shared->data() + offset, shared->size() - offset);
                               return false;  // drops the connection mid-body
                             });
  };
}

// Streams zeros up to the announced size from one 64 KiB block, so a body of many gigabytes costs
// no memory. `std::min` keeps the last write within the announced length.
HttpsServer::Handler HttpsServer::huge(std::uint64_t announced) {
  return [announced](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<std::size_t>(announced), "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               static const std::string zeros(65536, '\0');
                               return sink.write(zeros.data(), std::min(length, zeros.size()));
                             });
  };
}

// Sends `first` bytes and then goes quiet with the connection open, for testing timeouts and
// cancellation in mid-body. The handler holds a copy of the stop flag's pointer rather than
// `this`.
HttpsServer::Handler HttpsServer::stall(std::size_t announced, std::size_t first) {
  auto stopping = stopping_;
  return [stopping, announced, first](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(announced, "application/octet-stream",
                             [stopping, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < first) {
                                 // Built from what is still missing, so the count stays right if
                                 // the provider is called again before `first` is reached.
                                 std::string part(first - offset, 'x');
                                 return sink.write(part.data(), part.size());
                               }
                               return wait_or_stop(*stopping, sink, std::chrono::seconds(20));
                             });
  };
}

// The wait takes place in the handler itself, before the response is written, so the client does
// not even receive headers until it ends.
HttpsServer::Handler HttpsServer::silent() {
  auto stopping = stopping_;
  return [stopping](const httplib::Request&, httplib::Response& res) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopping->load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.status = 500;
  };
}

HttpsServer::Handler HttpsServer::redirect(std::string location, int status) {
  return [location, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(location, status); };
}

HttpsServer::Handler HttpsServer::status(int code) {
  return [code](const httplib::Request&, httplib::Response& res) {
    res.status = code;
    res.set_content("no", "text/plain");
  };
}

HttpsServer::Handler HttpsServer::file(stdfs::path path) {
  return [path](const httplib::Request&, httplib::Response& res) {
    auto size = static_cast<std::size_t>(stdfs::file_size(path));
    // The stream and the buffer are made per request, so parallel downloads of one file do not
    // disturb each other's read position. The 1 MiB buffer bounds the memory used however large
    // the file is.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    auto buf = std::make_shared<std::vector<char>>(1 << 20);
    res.set_content_provider(size, "application/octet-stream",
                             [in, buf](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf->data(), static_cast<std::streamsize>(std::min(length, buf->size())));
                               auto n = static_cast<std::size_t>(in->gcount());
                               // Reading nothing, for instance because the file shrank after its
                               // size was announced, drops the connection instead of calling the
                               // provider forever.
                               return n > 0 && sink.write(buf->data(), n);
                             });
  };
}

// Answers every GET and counts it, so a test can tell whether a client ever reached plain HTTP.
PlainServer::PlainServer() {
  server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++hits_;
    res.set_content("plain", "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// No stop flag is needed, because the handler never waits. `stop` has to precede the join, since
// the thread returns only when listening ends.
PlainServer::~PlainServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string PlainServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // `old_` stays empty when the variable was not set. That differs from a variable set to an empty
  // string, and the destructor relies on it to choose between restoring and removing.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  if (old_) set_env(name_, *old_);
  else unset_env(name_);
}

// Writes the entries in the given order, replacing any file at `path`. A name ending in a slash
// becomes a directory entry and its content is ignored.
void write_zip(const stdfs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(platform::path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      if (zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error(zip_strerror(za));
      continue;
    }
    // libzip reads the buffer at zip_close; keep a copy alive until then.
    char* copy = static_cast<char*>(std::malloc(content.size() ? content.size() : 1));
    std::copy(content.begin(), content.end(), copy);
    // The final 1 hands the buffer to libzip, which releases it with `free`; that is why it comes
    // from `malloc` and not from `new`.
    zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
    // With the overwrite flag, a repeated name replaces the earlier entry, so this helper cannot
    // produce two members of the same name.
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error(zip_strerror(za));
  }
  // libzip writes the archive only here, so errors in creating the file may first show up at this
  // call.
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
}

// Builds a small package in memory. An empty `folder` gives the usual name, such as en_de, and a
// non-null `metadata` is written as it stands, so a test can supply text that contradicts the pair
// or is not a JSON object.
std::string package_bytes(const std::string& from, const std::string& to, const std::string& version,
                          const std::string& folder, const std::string* metadata) {
  std::string dir = folder.empty() ? from + "_" + to : folder;
  std::string meta = metadata ? *metadata
                              : nlohmann::json{{"from_code", from}, {"to_code", to}, {"package_version", version}}.dump();
  TempDir tmp;
  write_zip(tmp / "p.zip", {{dir + "/metadata.json", meta},
                            {dir + "/model/model.bin", "weights of " + from + "-" + to},
                            {dir + "/sentencepiece.model", "spm"}});
  // The bytes are read before `tmp` is destroyed at the end of the function, so the caller does
  // not depend on the temporary file.
  return read_file(tmp / "p.zip");
}

}  // namespace zemo::test
