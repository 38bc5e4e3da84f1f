// zemo-langid --serve as a real process, queried over HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace zemo::langid {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Runs the zemo-langid program in its serving mode as a child process and checks what it answers
// over loopback. Server owns the child and takes the port from its start-up message. Tests then
// talk to that port through an httplib client, through raw_request for hand-written bytes, or
// through burst for many sockets at once. The answers are held against the command line's own
// output, and the process's sockets, descriptors, threads and memory against /proc. Calling stop()
// checks the exit status; without it the destructor ends the child.
std::string tool() { return zemo::test::program("zemo-langid").string(); }

// A server on a free port, stopped by SIGTERM at the end of the test.
class Server {
 public:
  explicit Server(std::vector<std::string> extra = {}) : child_(args(std::move(extra))) {
    // The awaited text comes after the port number, so once it has been read the digits are
    // complete.
    const std::string err = child_.read_until("/ (Ctrl-C stops)\n", 60000, true);
    const std::string mark = "serving http://127.0.0.1:";
    const auto at = err.find(mark);
    // A throw here skips ~Server, since the object is not yet built; only the members, child_
    // among them, are destroyed.
    if (at == std::string::npos) throw std::runtime_error("the server did not start: " + err);
    // stoi ends at the first character that is not a digit: "40213/ (Ctrl-C" gives 40213.
    port_ = std::stoi(err.substr(at + mark.size()));
  }
  ~Server() {
    if (!stopped_) child_.stop(SIGTERM, 20000);
  }
  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // Thirty seconds without data fail the request, so a hung server cannot hang the test.
    c.set_read_timeout(30, 0);
    return c;
  }
  // The exit status after SIGTERM: 0 for a clean end.
  int stop() {
    // Set before the call, so the destructor does not stop the child a second time, even if this
    // stop throws.
    stopped_ = true;
    return child_.stop(SIGTERM, 20000);
  }

 private:
  // Static because it runs in child_'s initializer, before the Server object is complete.
  static std::vector<std::string> args(std::vector<std::string> extra) {
    // Port 0 lets the system pick a free port, which the constructor then reads back. Extra
    // arguments follow the fixed ones.
    std::vector<std::string> a = {tool(), "--serve", "--port", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  zemo::test::Child child_;
  int port_ = 0;
  bool stopped_ = false;
};

// Works byte by byte, so a UTF-8 letter becomes several escapes: "ä" gives "%C3%A4" and a space
// "%20". Escaping '&' and '=' as well keeps a text whole inside a form field.
std::string percent_encoded(const std::string& s) {
  std::string out;
  char buf[4];
  // Unsigned matters: a negative char is undefined for isalnum, and %02X would print it
  // sign-extended, too long for buf.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One request on a fresh connection, written and read by hand (chunked
// bodies, broken bytes): the status line and the body.
std::pair<std::string, std::string> raw_request(int port, const std::string& request) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return {"no connection", ""};
  }
  // send may take only part of a large request, so the loop goes on from the first unsent byte.
  for (std::size_t done = 0; done < request.size();) {
    // With MSG_NOSIGNAL a connection closed by the server ends the loop with an error instead of
    // killing the test with SIGPIPE.
    const ssize_t n = ::send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[65536];
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Reads until the server closes or 30 seconds pass without data. Requests should therefore carry
  // "Connection: close", or the call waits out the timeout.
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  // The body is returned as received, with any chunk framing left in. An empty reply gives two
  // empty strings.
  const auto head_end = reply.find("\r\n\r\n");
  return {reply.substr(0, reply.find("\r\n")), head_end == std::string::npos ? "" : reply.substr(head_end + 4)};
}

TEST(Serve, PageDetectAndRankAgreeWithTheCommandLine) {
  Server server;
  auto c = server.client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<textarea"), std::string::npos);
  EXPECT_NE(page->body.find("97 languages"), std::string::npos);
  EXPECT_NE(page->body.find("fetch(\"/rank\""), std::string::npos);

  // The third text holds '&' and '=', which would split a form if left unescaped. The last two try
  // the shortest inputs, one byte and none at all.
  const std::vector<std::string> texts = {
      "The cat sat on the mat and looked out of the window.",
      "Der Hund schläft den ganzen Tag im Garten.",
      "Ceci n'est pas une pipe, mais une phrase & un signe = égal.",
      "Съешь же ещё этих мягких французских булок, да выпей чаю.",
      "我们明天早上去公园散步吧",
      "a",
      ""};
  std::string lines;
  // The empty text becomes an empty line, which must still produce a result line, as the getline
  // below asserts.
  for (const auto& t : texts) lines += t + "\n";
  const auto cli = zemo::test::run({tool()}, [&] {
    zemo::test::RunOptions o;
    o.input = lines;
    return o;
  }());
  ASSERT_EQ(cli.status, 0) << cli.err;
  std::istringstream cli_lines(cli.out);
  for (const auto& text : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(cli_lines, line));
    const std::string code = line.substr(0, line.find('\t'));
    const double confidence = std::stod(line.substr(line.find('\t') + 1));
    std::vector<httplib::Result> answers;
    // The same text goes as a query, a plain body and a form field. For the empty text this sends
    // "q=" with no value, which must be answered with 200, unlike a request without q.
    answers.push_back(c.Get("/detect?q=" + percent_encoded(text)));
    answers.push_back(c.Post("/detect", text, "text/plain; charset=utf-8"));
    // The extra field shows that only the value of q is taken from a form.
    answers.push_back(c.Post("/detect", "q=" + percent_encoded(text) + "&other=1", "application/x-www-form-urlencoded"));
    for (auto& r : answers) {
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << text << ": " << r->body;
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
      const auto j = json::parse(r->body);
      EXPECT_EQ(j.size(), 2u);
      EXPECT_EQ(j.at("language"), code) << text;
      // Exact comparison of doubles: it holds only while both outputs print enough digits to read
      // back the same value.
      EXPECT_EQ(j.at("confidence").get<double>(), confidence) << text;
    }
    const auto ranked = c.Post("/rank", text, "text/plain");
    ASSERT_TRUE(ranked);
    ASSERT_EQ(ranked->status, 200);
    const auto ranking = json::parse(ranked->body).at("ranking");
    ASSERT_EQ(ranking.size(), 97u);
    EXPECT_EQ(ranking[0].at("language"), code);
    // last starts above any probability, so the first entry passes the descending check.
    double sum = 0, last = 2;
    for (const auto& r : ranking) {
      const double v = r.at("confidence").get<double>();
      EXPECT_LE(v, last);
      last = v;
      sum += v;
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
  // curl's --data-binary @file: a form body without q= is the text itself,
  // beyond the 8 KiB the HTTP library allows for forms.
  std::string long_text;
  while (long_text.size() < 20000) long_text += texts[1] + " ";
  // The sentence and its space take 44 bytes, so 455 copies make 20020 bytes: past 8 KiB, yet
  // under the server's bound of 65536.
  const auto form = c.Post("/detect", long_text, "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200) << form->body;
  EXPECT_EQ(json::parse(form->body).at("language"), "de");
  EXPECT_EQ(server.stop(), 0);
}

TEST(Serve, ArgumentsOfTheIdentifierApply) {
  Server server({"--languages", "en,de"});
  auto c = server.client();
  // The text is in neither allowed language, yet the ranking must hold just those two.
  const auto r = c.Get("/rank?q=Bonjour%20tout%20le%20monde");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const auto ranking = json::parse(r->body).at("ranking");
  ASSERT_EQ(ranking.size(), 2u);
  EXPECT_NE(c.Get("/")->body.find("2 languages"), std::string::npos);

  // In turn: a port without --serve, a port above 65535, a port that is no number, and two modes
  // at once. Each must end with status 2 and the usage text.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--port", "8000"}, {"--serve", "--port", "70000"}, {"--serve", "--port", "x"}, {"--serve", "--rank"}}) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    const auto u = zemo::test::run(argv);
    EXPECT_EQ(u.status, 2) << bad.back();
    EXPECT_NE(u.err.find("zemo-langid --serve [--port N]"), std::string::npos);
  }
}

TEST(Serve, RefusesBadRequestsInJson) {
  Server server;
  const int port = server.port();
  auto c = server.client();
  // send is a function so that each request goes out in the loop below, not while the table is
  // built. The lambdas hold c by reference, so it must outlive the table.
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
    int status;
    std::string error;
  };
  // One byte more than the 65536 allowed.
  const std::string over(65537, 'a');
  // In the broken texts, C3 opens a two-byte UTF-8 sequence but '(' cannot continue it; FF never
  // occurs in UTF-8.
  const std::vector<Case> cases = {
      {"no text", [&] { return c.Get("/detect"); }, 400, "no text"},
      {"broken q", [&] { return c.Get("/detect?q=caf%C3("); }, 400, "not valid UTF-8"},
      {"broken body", [&] { return c.Post("/rank", std::string("caf\xC3("), "text/plain"); }, 400, "not valid UTF-8"},
      {"broken form", [&] { return c.Post("/detect", "q=%FF", "application/x-www-form-urlencoded"); }, 400,
       "not valid UTF-8"},
      {"body over the bound", [&] { return c.Post("/detect", over, "text/plain"); }, 413, "larger than 65536 bytes"},
      {"form over the bound", [&] { return c.Post("/rank", "q=" + over, "application/x-www-form-urlencoded"); }, 413,
       "larger than 65536 bytes"},
      {"address too long", [&] { return c.Get("/detect?q=" + std::string(9000, 'a')); }, 414, "too long"},
      {"no such page", [&] { return c.Get("/detect/more"); }, 404, "no such page"},
      {"multipart", [&] { return c.Post("/detect", httplib::MultipartFormDataItems{{"q", "hello", "", ""}}); }, 415,
       "send the text as the body"},
  };
  for (const auto& k : cases) {
    // All cases share one client, so a refusal must also leave the server able to take that
    // client's next request.
    const auto r = k.send();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << k.name;
    const auto j = json::parse(r->body);
    EXPECT_NE(j.at("error").get<std::string>().find(k.error), std::string::npos) << k.name << ": " << r->body;
  }
  // A chunked body is bounded as it arrives.
  auto chunked = [](std::size_t size) {
    // No Content-Length is sent, so the server can learn the size only by counting. 60000 bytes
    // become six chunks, each headed "2710", the hexadecimal of 10000; 70000 become seven.
    std::string body;
    for (std::size_t left = size; left > 0;) {
      const std::size_t k = std::min<std::size_t>(left, 10000);
      char head[16];
      std::snprintf(head, sizeof head, "%zx\r\n", k);
      body += head + std::string(k, 'b') + "\r\n";
      left -= k;
    }
    return "POST /detect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           body + "0\r\n\r\n";
  };
  // The two sizes lie on either side of 65536, so the chunked form as such is accepted and only
  // the excess refused.
  EXPECT_EQ(raw_request(port, chunked(60000)).first, "HTTP/1.1 200 OK");
  const auto [status, body] = raw_request(port, chunked(70000));
  EXPECT_EQ(status, "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(body.find("larger than 65536 bytes"), std::string::npos) << body;
  // And it still answers.
  const auto after = c.Get("/detect?q=hello%20world");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(server.stop(), 0);
}

// Local address and port of every listening TCP socket in a /proc table.
std::vector<std::string> listening(const char* table, int port) {
  std::ifstream in(table);
  std::vector<std::string> out;
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  // /proc writes ports as four upper-case hexadecimal digits: 8000 is looked for as ":1F40".
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    // State 0A is LISTEN. Comparing only the last five characters matches the port whatever the
    // address, so a socket on another address would show up too.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) out.push_back(local);
  }
  return out;
}

TEST(Serve, ListensOnLoopbackOnlyAndAlone) {
  Server server;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", server.port());
  // Equality with a one-element list rules out a wildcard address as well as a second listener.
  EXPECT_EQ(listening("/proc/net/tcp", server.port()), std::vector<std::string>{local});
  EXPECT_TRUE(listening("/proc/net/tcp6", server.port()).empty());
  // A second server on the same port is refused rather than sharing it.
  const auto second = zemo::test::run({tool(), "--serve", "--port", std::to_string(server.port())});
  // Status 1 marks a failure at run time; bad arguments give 2.
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << second.err;
  EXPECT_EQ(server.stop(), 0);
}

// What /proc says of a process.
std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  // The error_code overloads keep a vanished or unreadable process from throwing; the count then
  // stays where it was, at 0 if the directory cannot be opened.
  for (auto it = stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != stdfs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Returns the number after "field:", or -1 if there is none. The colon keeps a longer name with
// the same start from matching, and stol skips the tab and stops before a unit such as "kB".
long status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

struct Burst {
  int answered = 0;  // 200 with a language
  int other = 0;     // anything else
};

// `count` connections opened at once: most send a request and read the
// answer, some close at once or after half a request. Bounded in time.
Burst burst(int port, int count) {
  const std::string request =
      "GET /detect?q=Ein%20kleiner%20Test%20mit%20vielen%20Verbindungen HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Each connection goes from connecting to reading to done, or straight to done if it closes at
  // once or its send fails.
  struct Conn {
    int fd = -1;
    enum { connecting, reading, done } state = connecting;
    int kind = 0;  // 0: a whole request, 1: close at once, 2: half a request then close
    std::string reply;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    Conn& k = conns[static_cast<std::size_t>(i)];
    // Of every ten connections, number 3 closes at once and number 7 sends half a request, so 1000
    // connections make 800 whole requests.
    k.kind = i % 10 == 3 ? 1 : i % 10 == 7 ? 2 : 0;
    // Non-blocking, so that all connects can be under way together; EINPROGRESS below is then the
    // normal result.
    k.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (k.fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    if (::connect(k.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<pollfd> fds;
  // Parallel to fds: which[j] is the index in conns of the socket polled at fds[j]. Both are
  // rebuilt each round, as finished connections drop out.
  std::vector<std::size_t> which;
  for (;;) {
    fds.clear();
    which.clear();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].state == Conn::done) continue;
      // A pending connect reports its end, good or bad, as writable; after that only incoming data
      // matters.
      fds.push_back({conns[i].fd, static_cast<short>(conns[i].state == Conn::connecting ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (fds.empty() || std::chrono::steady_clock::now() > deadline) break;
    // The one-second limit brings the loop back to the deadline check even when no socket stirs.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (std::size_t j = 0; j < fds.size(); ++j) {
      if (!fds[j].revents) continue;
      Conn& k = conns[which[j]];
      if (k.state == Conn::connecting) {
        if (k.kind == 1) {
          ::close(k.fd);
          // Marks the descriptor as closed, so the final loop does not close a number that may
          // since have been reused.
          k.fd = -1;
          k.state = Conn::done;
          continue;
        }
        // Twenty characters end at "GET /detect?q=Ein%20", in the middle of the request line.
        const std::string what = k.kind == 2 ? request.substr(0, 20) : request;
        // A failed connect shows up here too, as a failed send. Such a connection has no reply and
        // counts as other if it was a whole request.
        if (::send(k.fd, what.data(), what.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(what.size())) {
          k.state = Conn::done;
          continue;
        }
        // Closes only the sending side: the server sees the request end early, while this side
        // still waits for it to close.
        if (k.kind == 2) ::shutdown(k.fd, SHUT_WR);
        k.state = Conn::reading;
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(k.fd, buf, sizeof buf, 0);
      if (n > 0) {
        k.reply.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        k.state = Conn::done;
      }
    }
  }
  Burst b;
  for (auto& k : conns) {
    // Also closes connections that the deadline left unfinished.
    if (k.fd >= 0) ::close(k.fd);
    if (k.kind != 0) continue;
    if (k.reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && k.reply.find("{\"language\": \"de\"") != std::string::npos)
      ++b.answered;
    else
      ++b.other;
  }
  return b;
}

TEST(Serve, SurvivesAThousandConcurrentConnections) {
  // The server and this test each hold a thousand sockets at once.
  rlimit lim{};
  // Done before the Server starts, because a child process inherits the limit.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2100) GTEST_SKIP() << "only " << lim.rlim_cur << " descriptors per process";

  Server server;
  // Every request here closes its connection, so none is counted below.
  const std::string one = "GET /detect?q=warm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(raw_request(server.port(), one).first, "HTTP/1.1 200 OK");
  const std::size_t fds_before = open_descriptors(server.pid());
  const long threads_before = status_field(server.pid(), "Threads");
  // A count of 0 would mean /proc could not be read, and the comparisons below would say nothing.
  ASSERT_GT(fds_before, 0u);
  // Polls until the count is back at the starting level or 15 seconds are over, and returns the
  // last count either way, so a leak fails the caller's check.
  auto settled = [&] {
    // Closed connections take a moment to leave the server's table (the
    // count before may still hold the warm-up's, hence at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (open_descriptors(server.pid()) > fds_before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return open_descriptors(server.pid());
  };

  const Burst first = burst(server.port(), 1000);
  EXPECT_EQ(first.answered, 800);
  EXPECT_EQ(first.other, 0);
  EXPECT_LE(settled(), fds_before);
  // Read after settled(), with the burst's connections gone. The second burst may add less than 16
  // MiB to this value, which is in kB.
  const long rss_after_first = status_field(server.pid(), "VmRSS");

  const Burst second = burst(server.port(), 1000);
  EXPECT_EQ(second.answered, 800);
  EXPECT_EQ(second.other, 0);
  EXPECT_LE(settled(), fds_before);
  // Equality shows that no thread stays behind for a connection.
  EXPECT_EQ(status_field(server.pid(), "Threads"), threads_before);
#if !defined(__SANITIZE_ADDRESS__)
  // Memory of the first burst is used again by the second, not added to
  // (a sanitizer build holds freed memory back on purpose).
  EXPECT_LT(status_field(server.pid(), "VmRSS") - rss_after_first, 16 * 1024) << "kB";
#endif
  EXPECT_EQ(raw_request(server.port(), one).first, "HTTP/1.1 200 OK");
  EXPECT_EQ(server.stop(), 0);  // a clean end, leak checks included in sanitizer builds
}

}  // namespace
}  // namespace zemo::langid
