/*
 * Checks download() against local servers: what it returns and reports, which error each failure
 * gives, and that a failure leaves the destination as it was. Most failing cases go through
 * expect_refused or expect_client_error, which put an old file in place, run the download and
 * compare the directory afterwards. The first is for refusals by the downloader itself
 * (ModelError), the second for errors of the HTTPS client (HttpsError). Limits, time-out and the
 * free-space probe are replaced through the global download_tuning settings, which are reset after
 * each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sha256.h"
#include "offline/catalog.h"
#include "offline/codes.h"
#include "tests/download/server.h"

namespace zemo {
namespace {

using test::HttpsServer;
using test::list_dir;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::uint64_t MiB = 1048576;

// The same length always gives the same bytes, so the expected digest can be computed from a
// second call. Neighbouring bytes differ, starting 0, 187, 119, so a lost or swapped block changes
// the digest, which a text of one repeated letter could hide.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  // The settings outlive a test. A free-space hook left in place would affect later tests and
  // refer to a local variable that is gone.
  void TearDown() override { download_tuning::reset(); }

  // Runs a download that must fail with exactly `message` (a ModelError)
  // and leave the destination as it was and nothing else behind.
  void expect_refused(const std::string& url, const std::string& message, const DownloadOptions& opt = {}) {
    write_file(dir / "pkg.bin", "old");
    try {
      download(url, dir / "pkg.bin", opt);
      ADD_FAILURE() << "no error for " << url;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.what(), message) << url;
    }
    EXPECT_EQ(read_file(dir / "pkg.bin"), "old");
    // A work file left behind would appear here as a second name.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"pkg.bin"});
  }
  // The same for failures of the HTTPS client, which keep their own kind.
  std::string expect_client_error(const std::string& url, const DownloadOptions& opt = {}) {
    write_file(dir / "pkg.bin", "old");
    std::string what;
    try {
      download(url, dir / "pkg.bin", opt);
      ADD_FAILURE() << "no error for " << url;
    } catch (const ModelError& e) {
      // Caught separately so that a refusal in place of a client error fails with its message
      // instead of ending the test as an unexpected exception.
      ADD_FAILURE() << "engine refusal instead of a client error: " << e.what();
    } catch (const HttpsError& e) {
      what = e.what();
    }
    EXPECT_EQ(read_file(dir / "pkg.bin"), "old");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"pkg.bin"});
    // Handed back so that callers can look for a status number or "timed out" in it; the full text
    // is not fixed here.
    return what;
  }

  test::ScopedEnv ca{"ZEMO_CA_BUNDLE", test::certificates().ca.string()};
  HttpsServer server;
  // Downloads that succeed before a later refusal check go to `elsewhere`, because the helpers
  // require pkg.bin to be the only file in `dir`.
  TempDir dir, elsewhere;
};

TEST_F(DownloadTest, StreamsVerifiesAndReplacesAtomically) {
  const std::string body = pattern(2 * MiB + MiB / 2);
  server.route("/p", HttpsServer::bytes(body));
  write_file(dir / "pkg.bin", "an older file");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  DownloadOptions opt;
  opt.expected_sha256 = sha256_hex(body);
  for (char& c : opt.expected_sha256) c = static_cast<char>(std::toupper(c));  // either case
  opt.progress = [&](std::uint64_t b, std::uint64_t t) { reports.emplace_back(b, t); };

  // The returned digest is in the form sha256_hex gives, even though the expected one was passed
  // in capitals.
  EXPECT_EQ(download(server.url("/p"), dir / "pkg.bin", opt), sha256_hex(body));
  EXPECT_EQ(read_file(dir / "pkg.bin"), body);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"pkg.bin"});
  const std::uint64_t total = body.size();
  // One report for each full MiB and one for the rest: 2.5 MiB gives 1, 2 and 2.5 MiB, each with
  // the announced length as total.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{MiB, total}, {2 * MiB, total}, {total, total}}));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].user_agent, "ZemoNext/0.1 model-downloader");
}

TEST_F(DownloadTest, CreatesMissingDirectoriesAndFollowsHttpsRedirects) {
  server.route("/p", HttpsServer::bytes("payload"));
  server.route("/relative", HttpsServer::redirect("/p", 301));
  // Two hops, one with a full address and one with only a path, which has to be resolved against
  // the server that sent it.
  server.route("/absolute", HttpsServer::redirect(server.url("/relative"), 307));
  auto dest = dir / "a" / "b" / "pkg.bin";
  EXPECT_EQ(download(server.url("/absolute"), dest), sha256_hex("payload"));
  EXPECT_EQ(read_file(dest), "payload");
  EXPECT_EQ(list_dir(dir / "a" / "b"), std::vector<std::string>{"pkg.bin"});
}

TEST_F(DownloadTest, PlainHttpAddressIsRefusedBeforeAnythingIsCreated) {
  for (const char* url : {"http://127.0.0.1:1/p", "ftp://x/p", "file:///etc/passwd", "127.0.0.1/p", ""}) {
    try {
      // "new" does not exist, so the empty listing after the loop shows that the address is
      // checked before any directory is made.
      download(url, dir / "new" / "pkg.bin");
      ADD_FAILURE() << url;
    } catch (const ModelError& e) {
      EXPECT_STREQ(e.what(), "模型下载仅支持 HTTPS。") << url;
    }
  }
  EXPECT_TRUE(list_dir(dir.path()).empty());
  // The scheme is compared without regard to case.
  server.route("/p", HttpsServer::bytes("ok"));
  std::string upper = server.url("/p");
  upper.replace(0, 5, "HTTPS");
  EXPECT_EQ(download(upper, dir / "pkg.bin"), sha256_hex("ok"));
}

TEST_F(DownloadTest, RedirectToPlainHttpFailsBeforeAnyHopIsFetched) {
  test::PlainServer plain;
  server.route("/to-http", HttpsServer::redirect(plain.url("/p")));
  // Reaches plain HTTP only at the second hop, so checking just the first redirect would not be
  // enough.
  server.route("/hop", HttpsServer::redirect(server.url("/to-http")));
  server.route("/to-http-upper", HttpsServer::redirect("HTTP://127.0.0.1:9/p"));
  for (const char* path : {"/to-http", "/hop", "/to-http-upper"})
    expect_refused(server.url(path), "下载重定向不是 HTTPS。");
  // The error alone could also come after a request; the counter shows that the plain server was
  // never contacted.
  EXPECT_EQ(plain.hits(), 0);
}

TEST_F(DownloadTest, RefusalsLeaveNothingBehind) {
  // Announces 1000 bytes but sends 900, so the count falls short of the length.
  server.route("/short", HttpsServer::short_body(1000, std::string(900, 'x')));
  // One byte more than 2147483648, the largest package allowed.
  server.route("/huge", HttpsServer::huge(2147483649ULL));
  server.route("/ok", HttpsServer::bytes("payload"));
  DownloadOptions wrong_digest;
  wrong_digest.expected_sha256 = std::string(64, '0');
  DownloadOptions digest_with_space;
  digest_with_space.expected_sha256 = " " + sha256_hex("payload");  // not trimmed

  expect_refused(server.url("/short"), "模型下载不完整。");
  expect_refused(server.url("/huge"), "下载空间不足或模型包过大。");
  expect_refused(server.url("/ok"), "模型 SHA-256 校验失败。", wrong_digest);
  expect_refused(server.url("/ok"), "模型 SHA-256 校验失败。", digest_with_space);
}

TEST_F(DownloadTest, HugeAnnouncedLengthIsRefusedBeforeTheBodyIsRead) {
  server.route("/huge", HttpsServer::huge(2147483649ULL));
  std::uint64_t reports = 0;
  DownloadOptions opt;
  opt.progress = [&](std::uint64_t, std::uint64_t) { ++reports; };
  expect_refused(server.url("/huge"), "下载空间不足或模型包过大。", opt);
  // With no progress report, no chunk of the body was taken: the announced length alone decides.
  EXPECT_EQ(reports, 0u);
}

TEST_F(DownloadTest, FreeSpaceMustCoverTheFileAndTheHeadroom) {
  const std::uint64_t headroom = 67108864;
  std::uint64_t free_bytes = 0;
  // Captures free_bytes by reference, so each assignment below changes the answer without a new
  // hook.
  download_tuning::settings().free_space = [&](const std::filesystem::path&) { return free_bytes; };
  server.route("/known", HttpsServer::bytes(std::string(1000, 'k')));
  server.route("/unknown", HttpsServer::chunked(std::string(1000, 'u')));

  // One byte short: 1000 + 67108864 - 1 = 67109863. The next step adds that byte, and exactly
  // enough is accepted.
  free_bytes = 1000 + headroom - 1;
  expect_refused(server.url("/known"), "下载空间不足或模型包过大。");
  free_bytes = 1000 + headroom;
  EXPECT_NO_THROW(download(server.url("/known"), elsewhere / "k.bin"));

  // Without a length the largest allowed package must fit.
  free_bytes = 2147483648ULL + headroom - 1;
  expect_refused(server.url("/unknown"), "下载空间不足或模型包过大。");
  free_bytes = 2147483648ULL + headroom;
  std::vector<std::uint64_t> totals;
  DownloadOptions opt;
  opt.progress = [&](std::uint64_t, std::uint64_t t) { totals.push_back(t); };
  EXPECT_EQ(download(server.url("/unknown"), elsewhere / "u.bin", opt), sha256_hex(std::string(1000, 'u')));
  // An unknown length is reported as a total of 0, so progress code must not divide by it.
  EXPECT_EQ(totals, std::vector<std::uint64_t>{0});
}

TEST_F(DownloadTest, WithoutLengthTheCapEndsTheDownloadBeforeTheCrossingChunk) {
  // A small cap lets the test cross it with 3 MiB of data. The free space is set far higher so
  // that only the cap can refuse.
  download_tuning::settings().max_bytes = 3 * MiB;
  download_tuning::settings().free_space = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  server.route("/over", HttpsServer::chunked(pattern(3 * MiB + 1)));
  server.route("/at", HttpsServer::chunked(pattern(3 * MiB)));
  std::vector<std::uint64_t> seen;
  DownloadOptions opt;
  opt.progress = [&](std::uint64_t b, std::uint64_t) { seen.push_back(b); };
  expect_refused(server.url("/over"), "下载超过体积上限。", opt);
  // The body is 3 MiB + 1 byte. Three full chunks are reported, then the last byte would cross the
  // cap and is refused without a report. Exactly 3 MiB passes below, so the cap itself is allowed.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{MiB, 2 * MiB, 3 * MiB}));
  seen.clear();
  EXPECT_EQ(download(server.url("/at"), elsewhere / "at.bin", opt), sha256_hex(pattern(3 * MiB)));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{MiB, 2 * MiB, 3 * MiB}));
}

TEST_F(DownloadTest, ChunkedBodyCutShortIsIncomplete) {
  // A chunked stream that breaks off has no announced length, but it is
  // still not the whole file.
  auto body = std::make_shared<std::string>(std::string(5000, 'c'));
  server.route("/broken", [body](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
      // The first call sends all 5000 bytes. The next comes with a later offset and returns false,
      // which breaks the stream off without its closing chunk.
      if (offset == 0) return sink.write(body->data(), body->size());
      return false;
    });
  });
  expect_refused(server.url("/broken"), "模型下载不完整。");
}

TEST_F(DownloadTest, CancellationBeforeTheFirstReadAndBetweenChunks) {
  server.route("/p", HttpsServer::bytes(pattern(3 * MiB)));
  std::atomic<bool> cancel{true};
  DownloadOptions opt;
  opt.cancel = &cancel;
  expect_refused(server.url("/p"), "下载已取消。", opt);
  EXPECT_EQ(server.hits("/p"), 1u);  // the connection was opened first

  cancel = false;
  std::vector<std::uint64_t> seen;
  // The flag is raised inside the first report, so the next look at it comes before the second
  // chunk: one report, then the cancellation.
  opt.progress = [&](std::uint64_t b, std::uint64_t) {
    seen.push_back(b);
    cancel = true;
  };
  expect_refused(server.url("/p"), "下载已取消。", opt);
  EXPECT_EQ(seen, std::vector<std::uint64_t>{MiB});

  // Set during the last chunk's report: the final read never happens.
  cancel = false;
  seen.clear();
  opt.progress = [&](std::uint64_t b, std::uint64_t) {
    seen.push_back(b);
    if (b == 3 * MiB) cancel = true;
  };
  // All the bytes had arrived by then, yet the old file stays: a cancellation counts until the end
  // of the body has been read.
  expect_refused(server.url("/p"), "下载已取消。", opt);
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(DownloadTest, CancellationFromAnotherThreadStopsAStalledDownload) {
  // The worker's termination handler sets the flag while a read waits.
  server.route("/stall", server.stall(10000, 100));
  // Atomic because one thread writes it while the download reads it in another.
  std::atomic<bool> cancel{false};
  DownloadOptions opt;
  opt.cancel = &cancel;
  std::thread t([&] {
    // The delay gives the download time to receive its first bytes and wait for more, so the flag
    // has to be noticed during the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  expect_refused(server.url("/stall"), "下载已取消。", opt);
  // The thread holds a reference to the local `cancel`, so it must finish before the test returns.
  t.join();
}

TEST_F(DownloadTest, StalledServerTimesOutPerRead) {
  download_tuning::settings().timeout = std::chrono::milliseconds(500);
  // One route stops in the middle of the body and the other sends no headers at all, so the limit
  // must cover both waits.
  server.route("/stall-body", server.stall(10000, 100));
  server.route("/stall-headers", server.silent());
  // Without a per-read time-out these would wait for the server to give up
  // and then fail as incomplete or as an error status.
  for (const char* path : {"/stall-body", "/stall-headers"}) {
    std::string what = expect_client_error(server.url(path));
    EXPECT_NE(what.find("timed out"), std::string::npos) << path << ": " << what;
  }
}

TEST_F(DownloadTest, ClientFailuresPassThroughWithTheirOwnKind) {
  server.route("/missing", HttpsServer::status(404));
  server.route("/boom", HttpsServer::status(500));
  server.route("/bad-length", [](const httplib::Request&, httplib::Response& res) {
    // Not a number as a whole; the response must fail rather than be read as 12 bytes.
    res.set_header("Content-Length", "12abc");
    res.body = "twelve bytes";
  });
  EXPECT_NE(expect_client_error(server.url("/missing")).find("404"), std::string::npos);
  EXPECT_NE(expect_client_error(server.url("/boom")).find("500"), std::string::npos);
  expect_client_error(server.url("/bad-length"));
  expect_client_error("https://127.0.0.1:1/refused");
  {
    // Trusts a different authority inside this block only. The fixture's bundle is back
    // afterwards, which the last download needs.
    test::ScopedEnv untrusted("ZEMO_CA_BUNDLE", test::certificates().other_ca.string());
    server.route("/ok", HttpsServer::bytes("payload"));
    expect_client_error(server.url("/ok"));
  }
  // Host verification: a trusted certificate for another name is refused.
  HttpsServer misnamed(true);
  misnamed.route("/ok", HttpsServer::bytes("payload"));
  expect_client_error(misnamed.url("/ok"));
  // The same route works once the right authority is trusted, so the failure inside the block came
  // from the certificate and not from the route.
  EXPECT_EQ(download(server.url("/ok"), dir / "fine.bin"), sha256_hex("payload"));
}

}  // namespace
}  // namespace zemo
