// The key store on Linux: the Secret Service (GNOME Keyring, KWallet) through
// libsecret, items with the attributes app=zemo and name=<key name>. No key
// is ever written to a file of ours. Every call has a firm bound, since a
// keyring may prompt, hang or be missing; the client calls from its worker
// threads, never from the GUI thread.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <libsecret/secret.h>

#include "common/utf8.h"
#include "desktop/core/preferences.h"
#include "desktop/platform/keystore.h"

namespace zemo::desktop {

namespace {

constexpr auto kReadBound = std::chrono::seconds(5);
// Long enough for the reader to answer an unlock prompt of the keyring.
constexpr auto kSaveBound = std::chrono::seconds(30);

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.zemo.ServiceKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct Outcome {
  bool ok = false;
  std::string value;
  std::string error;
};

// Runs `op` on a helper thread and waits at most `bound`; past it the
// operation is cancelled and left to finish on its own.
std::optional<Outcome> bounded(std::function<Outcome(GCancellable*)> op, std::chrono::seconds bound) {
  struct State {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    Outcome outcome;
    GCancellable* cancellable = g_cancellable_new();
    ~State() { g_object_unref(cancellable); }
  };
  auto st = std::make_shared<State>();
  std::thread([st, op = std::move(op)] {
    Outcome o = op(st->cancellable);
    // Nothing of the service is kept between calls: a keyring restarted
    // meanwhile numbers its items anew, and a cached view would act on the
    // wrong ones.
    secret_service_disconnect();
    std::lock_guard<std::mutex> g(st->lock);
    st->outcome = std::move(o);
    st->done = true;
    st->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(st->lock);
  if (!st->done_cv.wait_for(g, bound, [&] { return st->done; })) {
    g_cancellable_cancel(st->cancellable);
    return std::nullopt;
  }
  return st->outcome;
}

Outcome lookup_secret(const std::string& name, GCancellable* c) {
  GError* error = nullptr;
  gchar* v = secret_password_lookup_sync(schema(), c, &error, "app", "zemo", "name", name.c_str(), nullptr);
  Outcome o;
  if (error) {
    o.error = error->message ? error->message : "";
    g_error_free(error);
    return o;
  }
  o.ok = true;
  if (v) {
    o.value = v;
    secret_password_free(v);
  }
  return o;
}

[[noreturn]] void fail(const std::string& what, const std::optional<Outcome>& o) {
  if (!o) throw std::runtime_error("系统密钥环（Secret Service）没有及时响应，密钥" + what + "。");
  std::string detail = o->error.empty() ? "" : "（" + o->error + "）";
  throw std::runtime_error("没有可用的系统密钥环（Secret Service），密钥" + what +
                           "；请确认 GNOME 密钥环或 KWallet 正在运行并已解锁" + detail + "。");
}

}  // namespace

KeyStore::KeyStore(std::optional<std::filesystem::path> path) : path_(path ? *path : data_dir() / "keys.json") {}

std::string KeyStore::read(std::string_view name) const { return lookup(name).value_or(""); }

std::optional<std::string> KeyStore::lookup(std::string_view name) const {
  auto o = bounded([n = std::string(name)](GCancellable* c) { return lookup_secret(n, c); }, kReadBound);
  if (!o || !o->ok) return std::nullopt;
  // A damaged value reads as no key.
  if (!utf8::valid(o->value)) return std::string();
  return o->value;
}

void KeyStore::save(std::string_view name, std::string_view secret) const {
  std::string n(name);
  std::string value(utf8::strip(secret));
  if (value.empty()) {
    // Nothing stored (or no keyring at all): nothing to remove. A keyring
    // that does not answer may still hold the key, which is then a failure.
    auto held = bounded([n](GCancellable* c) { return lookup_secret(n, c); }, kReadBound);
    if (!held) fail("未删除", held);
    if (!held->ok || held->value.empty()) return;
    auto o = bounded(
        [n](GCancellable* c) {
          GError* error = nullptr;
          secret_password_clear_sync(schema(), c, &error, "app", "zemo", "name", n.c_str(), nullptr);
          Outcome r;
          r.ok = error == nullptr;
          if (error) {
            r.error = error->message ? error->message : "";
            g_error_free(error);
          }
          return r;
        },
        kSaveBound);
    if (!o || !o->ok) fail("未删除", o);
    return;
  }
  auto o = bounded(
      [n, value](GCancellable* c) {
        GError* error = nullptr;
        std::string label = "zemo 服务密钥（" + n + "）";
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c,
                                                 &error, "app", "zemo", "name", n.c_str(), nullptr);
        Outcome r;
        r.ok = ok && !error;
        if (error) {
          r.error = error->message ? error->message : "";
          g_error_free(error);
        }
        return r;
      },
      kSaveBound);
  if (!o || !o->ok) fail("未保存", o);
}

}  // namespace zemo::desktop
