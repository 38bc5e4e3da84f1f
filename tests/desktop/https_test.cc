// The default transport against a local HTTPS server with a certificate made
// for the test, and the look-ups end to end through it.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/core/context.h"
#include "desktop/core/lookup.h"
#include "tests/support/support.h"

namespace zemo::desktop {
namespace {

using zemo::test::TempDir;

// A self-signed certificate for 127.0.0.1 and localhost that is its own CA.
void make_certificate(const std::string& cert_path, const std::string& key_path, const char* common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  FILE* f = std::fopen(cert_path.c_str(), "wb");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

const char* const COMMUNITY_ANSWER =
    R"([{"word": "test", "phonetic": "/tɛst/", "meanings": [{"partOfSpeech": "noun",
        "definitions": [{"definition": "trial", "example": "a trial"}]}]}])";
const char* const OXFORD_ANSWER =
    R"({"results": [{"lexicalEntries": [{"entries": [{"pronunciations": [{"phoneticSpelling": "tɛst"}],
        "senses": [{"definitions": ["a procedure"], "examples": [{"text": "a blood test"}],
        "subsenses": [{"definitions": ["an exam"]}]}]}]}]}]})";

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    make_certificate((dir_->path() / "cert.pem").string(), (dir_->path() / "key.pem").string(), "zemo test");
    make_certificate((dir_->path() / "other.pem").string(), (dir_->path() / "other-key.pem").string(), "other");
    server_ = new httplib::SSLServer((dir_->path() / "cert.pem").c_str(), (dir_->path() / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    auto& s = *server_;
    s.Get("/api/v2/entries/en/test", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("User-Agent") != USER_AGENT) res.status = 400;
      else res.set_content(COMMUNITY_ANSWER, "application/json");
    });
    s.Get("/api/v2/entries/en-us/test", [](const httplib::Request& req, httplib::Response& res) {
      bool authorised = req.get_header_value("app_id") == "id" && req.get_header_value("app_key") == "key" &&
                        req.get_header_value("Accept") == "application/json" &&
                        req.get_param_value("strictMatch") == "false";
      if (!authorised) res.status = 403;
      else res.set_content(OXFORD_ANSWER, "application/json");
    });
    s.Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer sk-test") {
        res.status = 401;
        return;
      }
      auto body = nlohmann::json::parse(req.body);
      bool good = req.get_header_value("Content-Type") == "application/json" && body["model"] == "m" &&
                  body["messages"][1]["content"] == "你好";
      for (unsigned char c : req.body) good = good && c < 0x80;
      nlohmann::json answer = {{"choices", {{{"message", {{"content", good ? "解释" : "bad request"}}}}}}};
      res.set_content(answer.dump(), "application/json");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("{\"error\": \"x\"}", "application/json");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 * 1024 * 1024, 'a'), "text/plain");
    });
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(MAX_BODY, 'b'), "text/plain");
    });
    s.Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>busy</html>", "text/html");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      wait_for_stop(3);
      res.set_content("late", "text/plain");
    });
    s.Get("/stall-body", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("part", 4);
          return true;
        }
        wait_for_stop(3);
        sink.done();
        return true;
      });
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(base() + "/not-json");
    });
    s.Get("/redirect-plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/not-json");
    });
    port_ = s.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  static void TearDownTestSuite() {
    stopping_ = true;
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    delete dir_;
  }

  void SetUp() override { ::setenv("ZEMO_CA_BUNDLE", (dir_->path() / "cert.pem").c_str(), 1); }
  void TearDown() override { ::unsetenv("ZEMO_CA_BUNDLE"); }

  static void wait_for_stop(int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stopping_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static std::string base() { return "https://127.0.0.1:" + std::to_string(port_); }

  static std::string get(const std::string& path, double timeout = 5) {
    Request r;
    r.url = base() + path;
    return _fetch(r, timeout);
  }

  static std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const LookupError_& e) {
      return e.what();
    }
    return "(no LookupError_)";
  }

  // Sends the look-ups' requests to the local server, keeping path and query,
  // and records the time-out asked for while using a short one.
  static Fetch local(std::vector<double>* timeouts = nullptr) {
    return [timeouts](const Request& r, double t) {
      if (timeouts) timeouts->push_back(t);
      Request copy = r;
      auto path = copy.url.find('/', std::string("https://").size());
      copy.url = base() + copy.url.substr(path);
      return _fetch(copy, 2);
    };
  }

  static TempDir* dir_;
  static httplib::SSLServer* server_;
  static std::thread* thread_;
  static int port_;
  static std::atomic<bool> stopping_;
};

TempDir* HttpsTest::dir_ = nullptr;
httplib::SSLServer* HttpsTest::server_ = nullptr;
std::thread* HttpsTest::thread_ = nullptr;
int HttpsTest::port_ = 0;
std::atomic<bool> HttpsTest::stopping_{false};

TEST_F(HttpsTest, CommunityAndOxfordEndToEnd) {
  std::vector<double> timeouts;
  auto e = community("Test", local(&timeouts));
  EXPECT_EQ(e.definitions, std::vector<std::string>{"noun · trial"});
  EXPECT_EQ(e.phonetic, "/tɛst/");
  auto o = oxford("TEST", "id", "key", local(&timeouts));
  EXPECT_EQ(o.definitions, (std::vector<std::string>{"a procedure", "an exam"}));
  EXPECT_EQ(o.examples, std::vector<std::string>{"a blood test"});
  EXPECT_EQ(timeouts, (std::vector<double>{15, 18}));
  EXPECT_EQ(error_of([&] { oxford("test", "id", "wrong", local()); }), http_message(403));
  EXPECT_EQ(error_of([&] { community("unknown", local()); }), "该来源未找到这个词条。");
}

TEST_F(HttpsTest, ContextEndToEnd) {
  std::vector<double> timeouts;
  EXPECT_EQ(context("你好", "https://api.example.com/v1/", "m", "sk-test", local(&timeouts)), "解释");
  EXPECT_EQ(timeouts, std::vector<double>{40});
  std::string message = error_of([&] { context("你好", "https://api.example.com/v1", "m", "sk-wrong", local()); });
  EXPECT_EQ(message, http_message(401));
  EXPECT_EQ(message.find("sk-wrong"), std::string::npos);
}

TEST_F(HttpsTest, StatusesBecomeSentences) {
  for (int status : {401, 403, 404, 429, 500, 503, 418})
    EXPECT_EQ(error_of([&] { get("/status/" + std::to_string(status)); }), http_message(status)) << status;
  EXPECT_EQ(get("/status/204"), "");
  EXPECT_EQ(get("/empty"), "");
}

TEST_F(HttpsTest, BodyIsCutAtTheCap) {
  std::string big = get("/big");
  EXPECT_EQ(big.size(), MAX_BODY);
  EXPECT_EQ(big, std::string(MAX_BODY, 'a'));
  EXPECT_EQ(get("/exact").size(), MAX_BODY);
  // A cut body is no JSON: the parser's error, not a look-up error.
  Request r;
  r.url = base() + "/big";
  Fetch to_big = [&](const Request&, double) { return _fetch(r, 5); };
  EXPECT_THROW(community("x", to_big), nlohmann::json::parse_error);
}

TEST_F(HttpsTest, AnswerThatIsNotJson) {
  Request r;
  r.url = base() + "/not-json";
  Fetch f = [&](const Request&, double) { return _fetch(r, 5); };
  EXPECT_THROW(community("x", f), nlohmann::json::parse_error);
  EXPECT_THROW(oxford("x", "i", "k", f), nlohmann::json::parse_error);
  EXPECT_THROW(context("x", "https://h/v1", "m", "k", f), nlohmann::json::parse_error);
  r.url = base() + "/empty";
  EXPECT_EQ(error_of([&] { community("x", f); }), EMPTY);
}

TEST_F(HttpsTest, StallsTimeOut) {
  for (const char* path : {"/stall", "/stall-body"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { get(path, 0.5); }), NETWORK_FAILURE) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2800)) << path;
  }
}

TEST_F(HttpsTest, RedirectsAreFollowedOverHttpsOnly) {
  EXPECT_EQ(get("/redirect"), "<html>busy</html>");
  EXPECT_EQ(error_of([&] { get("/redirect-plain"); }), NETWORK_FAILURE);
}

TEST_F(HttpsTest, NetworkFailures) {
  // Verification is always on: another CA, or the system's, does not trust the server.
  ::setenv("ZEMO_CA_BUNDLE", (dir_->path() / "other.pem").c_str(), 1);
  EXPECT_EQ(error_of([&] { get("/api/v2/entries/en/test"); }), NETWORK_FAILURE);
  ::unsetenv("ZEMO_CA_BUNDLE");
  EXPECT_EQ(error_of([&] { get("/api/v2/entries/en/test"); }), NETWORK_FAILURE);
  ::setenv("ZEMO_CA_BUNDLE", (dir_->path() / "cert.pem").c_str(), 1);

  // Plain HTTP is never spoken, even to a listening port.
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v2/entries/en/test";
  EXPECT_EQ(error_of([&] { _fetch(r, 2); }), NETWORK_FAILURE);
  // A port that accepts connections but never answers the handshake.
  httplib::Server silent;
  int silent_port = silent.bind_to_any_port("127.0.0.1");
  r.url = "https://127.0.0.1:" + std::to_string(silent_port) + "/";
  EXPECT_EQ(error_of([&] { _fetch(r, 0.3); }), NETWORK_FAILURE);
  // Nothing listens here: the port of a socket that was bound and closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  r.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_EQ(error_of([&] { _fetch(r, 2); }), NETWORK_FAILURE);
  r.url = "not a url";
  EXPECT_EQ(error_of([&] { _fetch(r, 2); }), NETWORK_FAILURE);
}

TEST_F(HttpsTest, HeadersWithLineBreaksAreRefused) {
  Request r;
  r.url = base() + "/api/v2/entries/en/test";
  r.headers = {{"User-Agent", std::string(USER_AGENT)}, {"app_key", "k\r\nX-Injected: 1"}};
  EXPECT_EQ(error_of([&] { _fetch(r, 2); }), INVALID_HEADER);
  // The same through the context explanation: the key is refused, never echoed.
  std::string message = error_of([&] { context("t", base() + "/v1", "m", "sk\nX-Injected: 1"); });
  EXPECT_EQ(message, INVALID_HEADER);
}

}  // namespace
}  // namespace zemo::desktop
