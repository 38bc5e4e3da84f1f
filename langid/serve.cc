#include "langid/serve.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "common/json_write.h"
#include "common/platform/socket.h"
#include "common/utf8.h"
#include "langid/serve_page.h"

namespace zemo::langid {

namespace {

using zemo::json::Json;

std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// The listening socket is a protected member of the library's server.
class LocalServer : public httplib::Server {
 public:
  int listening_socket() const { return svr_sock_; }
};

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(zemo::json::dump_line(body) + "\n", "application/json; charset=utf-8");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, Json{{"error", message}});
}

Json result(const Result& r) { return Json{{"language", r.first}, {"confidence", r.second}}; }

// The first field `name` of a form body (name=value&…, "+" for a space,
// %XX for a byte), or nothing.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  auto decode = [&](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    const std::size_t eq = field.find('=');
    if (decode(field.substr(0, eq)) == name) return decode(eq == std::string_view::npos ? "" : field.substr(eq + 1));
  }
  return std::nullopt;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

int serve(const LanguageIdentifier& id, const ServeOptions& o) {
  LocalServer server;
  const std::string limit = std::to_string(o.max_request);
  const std::string page = replace_all(
      replace_all(replace_all(std::string(serve_page()), "__LANGUAGES__", std::to_string(id.nb_classes().size())),
                  "__RAW__", id.norm_probs() ? "false" : "true"),
      "__LIMIT__", limit);

  auto respond = [&id, &o, limit](httplib::Response& res, const std::optional<std::string>& text, bool whole) {
    if (!text) return refuse(res, 400, "no text: give it as q=TEXT or as the body of a POST");
    if (text->size() > o.max_request) return refuse(res, 413, "the text is longer than " + limit + " bytes");
    if (!zemo::utf8::valid(*text)) return refuse(res, 400, "the text is not valid UTF-8");
    if (!whole) return answer(res, 200, result(id.classify(*text)));
    Json ranking = Json::array();
    for (const auto& r : id.rank(*text)) ranking.push_back(result(r));
    answer(res, 200, Json{{"ranking", std::move(ranking)}});
  };
  auto get = [respond](bool whole) {
    return [respond, whole](const httplib::Request& req, httplib::Response& res) {
      respond(res, req.has_param("q") ? std::optional(req.get_param_value("q")) : std::nullopt, whole);
    };
  };
  // The body is read here rather than by the library, which would refuse
  // form bodies (curl's default for --data) beyond 8 KiB.
  auto post = [respond, &o](bool whole) {
    return [respond, &o, whole](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
      if (req.is_multipart_form_data())
        return refuse(res, 415, "send the text as the body, or as q=TEXT in a form");
      std::string body;
      bool over = false;
      const bool whole_body = reader([&](const char* data, std::size_t n) {
        if (body.size() + n > o.max_request) {
          over = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      // The library stops before the first byte of a body that announces
      // more than the bound, and leaves its status at 413.
      if (over || res.status == 413)
        return refuse(res, 413, "the request is larger than " + std::to_string(o.max_request) + " bytes");
      if (!whole_body) return refuse(res, 400, "the body ended before its announced length");
      std::optional<std::string> text;
      if (req.has_param("q")) {
        text = req.get_param_value("q");
      } else if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        text = form_field(body, "q");
        if (!text) text = std::move(body);  // curl --data-binary @file.txt: the text itself
      } else {
        text = std::move(body);
      }
      respond(res, text, whole);
    };
  };
  server.Get("/", [&page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  for (const char* path : {"/detect", "/rank"}) {
    const bool whole = std::string(path) == "/rank";
    server.Get(path, get(whole));
    server.Post(path, post(whole));
  }
  // The library's own refusals (no such page, too large, a bad request
  // line) answer in JSON too.
  server.set_error_handler(httplib::Server::HandlerWithResponse([limit](const httplib::Request&,
                                                                        httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    switch (res.status) {
      case 404: refuse(res, 404, "no such page; try / or /detect?q=TEXT"); break;
      case 413: refuse(res, 413, "the request is larger than " + limit + " bytes"); break;
      case 414: refuse(res, 414, "the address is too long; send a long text as the body of a POST"); break;
      default: refuse(res, res.status, "the request was not understood"); break;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "the request failed inside the server");
  });
  server.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  server.set_payload_max_length(o.max_request);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(2);  // an idle connection holds a thread; let it go soon
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  server.set_tcp_nodelay(true);      // small answers go out at once
  // A connection holds a thread while it is open, and threads mostly wait
  // on theirs: many more of them than cores, so that a few slow or idle
  // clients leave room for the quick ones.
  const unsigned threads = std::max(32u, 4 * std::thread::hardware_concurrency());
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_socket_options([](int socket) { zemo::platform::reuse_address_exclusively(socket); });

  int port = o.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "zemo-langid: cannot listen on 127.0.0.1:%d (is the port in use?)\n", o.port);
    return 1;
  }
  // The library listens with a queue of five: a burst of connections would
  // see most of theirs dropped and tried again a second later.
  zemo::platform::widen_listen_backlog(server.listening_socket(), 4096);

  stop_requested.store(false);
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!stop_requested.load() && !finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
  });
  std::fprintf(stderr, "zemo-langid: serving http://127.0.0.1:%d/ (Ctrl-C stops)\n", port);
  std::fflush(stderr);
  const bool listened = server.listen_after_bind();
  finished.store(true);
  watcher.join();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (!listened && !stop_requested.load()) {
    std::fprintf(stderr, "zemo-langid: the server stopped unexpectedly\n");
    return 1;
  }
  return 0;
}

}  // namespace zemo::langid
