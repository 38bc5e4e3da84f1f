/*
 * Carries out one JSON request by comparing its "op" text with the known operations and calling
 * the engine or a package function. Failures leave as exceptions, which the child's serving loop
 * turns into "error" replies. Only "download" makes use of progress and cancel.
 */
#include "offline/dispatch.h"

#include <string>

#include "offline/planner.h"
#include "offline/route.h"

namespace zemo {

using Json = nlohmann::ordered_json;

namespace {

// The pointer refers into req and is valid only while req is unchanged. A member holding JSON null
// counts as present.
const Json* member(const Json& req, const char* key) {
  auto it = req.find(key);
  return it == req.end() ? nullptr : &*it;
}

// A null fallback makes the member mandatory. The fallback stands in for a missing member only:
// one that is present but not text, null included, is refused.
std::string text_member(const Json& req, const char* key, const char* fallback) {
  const Json* v = member(req, key);
  if (!v) {
    if (fallback) return fallback;
    throw std::invalid_argument(std::string("请求缺少 ") + key + " 字段。");
  }
  if (!v->is_string()) throw std::invalid_argument(std::string("请求的 ") + key + " 字段必须是文本。");
  return v->get<std::string>();
}

const Json& required(const Json& req, const char* key) {
  const Json* v = member(req, key);
  if (!v) throw std::invalid_argument(std::string("请求缺少 ") + key + " 字段。");
  return *v;
}

}  // namespace

Json dispatch(ZemoEngine& engine, const Json& req, const ProgressCallback& progress,
              const std::atomic<bool>* cancel) {
  const Json* op_value = member(req, "op");
  // A missing or non-text "op" becomes an empty string, which matches no branch and ends at the
  // final throw.
  std::string op = op_value && op_value->is_string() ? op_value->get<std::string>() : std::string();

  if (op == "translate") {
    std::string source = text_member(req, "source", "auto");
    std::string text = text_member(req, "text", "");
    // The detected code replaces "auto", so the reply's "source" tells the caller which language
    // was used.
    if (source == "auto") source = engine.detect(text, text_member(req, "fallback", "en"));
    std::string target = text_member(req, "target", "zh");
    std::string translation = engine.translate(text, source, target);
    Json r = Json::object();
    r["translation"] = translation;
    r["source"] = source;
    r["target"] = target;
    return r;
  }
  if (op == "detect") {
    Json r = Json::object();
    r["source"] = engine.detect(text_member(req, "text", ""), text_member(req, "fallback", "en"));
    return r;
  }
  if (op == "availability") {
    const Json& s = required(req, "source");
    const Json& t = required(req, "target");
    bool available;
    try {
      std::string source = code_value(s), target = code_value(t);
      // The route itself is discarded; what counts is whether a ModelError is thrown. A refused
      // code such as "auto" therefore answers false, while a non-text code raises CodeTypeError,
      // which is not a ModelError and reaches the caller as an error.
      route(engine.installed_pairs(), source, target);
      available = true;
    } catch (const ModelError&) {
      available = false;
    }
    Json r = Json::object();
    r["available"] = available;
    return r;
  }
  if (op == "list") {
    Json r = Json::array();
    for (const auto& p : engine.installed_pairs()) r.push_back(to_json(p));
    return r;
  }
  if (op == "catalog") {
    Json r = Json::array();
    for (auto& e : latest_catalog()) r.push_back(std::move(e));
    return r;
  }
  if (op == "download") {
    const Json& s = required(req, "source");
    const Json& t = required(req, "target");
    if (!s.is_string() || !t.is_string()) throw CodeTypeError();
    DownloadPairOptions options;
    options.cancel = cancel;
    // The lambda refers to this call's progress argument, so it must not be kept after dispatch()
    // returns.
    if (progress) options.progress = [&](const DownloadProgress& p) { progress(to_json(p)); };
    return to_json(download_pair(engine, s.get<std::string>(), t.get<std::string>(), options));
  }
  if (op == "install") {
    // "path" has no default and must be given, whereas a missing "sha256" is passed on as empty
    // text.
    std::string path = text_member(req, "path", nullptr);
    std::string sha = text_member(req, "sha256", "");
    return to_json(engine.install_package(path, sha));
  }
  if (op == "remove") {
    const Json& s = required(req, "source");
    const Json& t = required(req, "target");
    engine.remove_package(code_value(s), code_value(t));
    Json r = Json::object();
    r["removed"] = true;
    return r;
  }
  throw ModelError("未知操作。");
}

}  // namespace zemo
