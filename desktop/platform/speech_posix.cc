// Read-aloud on Linux: a fresh child of our own program per utterance, fed
// the request as JSON on its standard input, speaking through
// speech-dispatcher where its daemon answers and through espeak-ng itself
// otherwise. The parent only starts, waits for and ends children.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <espeak-ng/espeak_ng.h>
#include <fcntl.h>
#include <libspeechd.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/utf8.h"
#include "desktop/platform/posix_child.h"
#include "desktop/platform/posix_children.h"
#include "desktop/platform/rules.h"
#include "desktop/platform/service_thread.h"
#include "desktop/platform/speech.h"

namespace zemo::desktop {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kNoVoice = 3;
constexpr auto kUtteranceBound = std::chrono::seconds(120);
// A child asked to stop (SIGTERM, so that speech-dispatcher is told to
// cancel) gets this long before SIGKILL.
constexpr auto kStopGrace = milliseconds(1000);

struct Utterance {
  std::shared_ptr<posix::Child> child;
  int wake[2] = {-1, -1};
  ~Utterance() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
  void end() {
    child->signal(SIGTERM);
    char b = 1;
    [[maybe_unused]] ssize_t r = ::write(wake[1], &b, 1);
  }
};

std::mutex g_lock;
std::shared_ptr<Utterance> g_active;

}  // namespace

namespace speech {

void speak(std::string_view text, std::string_view language, bool toggle, std::optional<std::string> culture) {
  if (utf8::strip(text).empty()) return;
  std::string lang = normalise_speech_language(language);
  auto mine = std::make_shared<Utterance>();
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_active && !g_active->child->exited()) {
      g_active->end();
      g_active.reset();
      if (toggle) return;
    }
    if (::pipe2(mine->wake, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    posix::SpawnOptions o;
    o.args = {"speech", std::to_string(::getpid())};
    o.stdin_pipe = true;
    mine->child = posix::Child::spawn(posix::self_program(), o);
    g_active = mine;
  }
  // From here on, every way out forgets the utterance if it is still ours.
  struct Forget {
    std::shared_ptr<Utterance>& u;
    ~Forget() {
      std::lock_guard<std::mutex> g(g_lock);
      if (g_active == u) g_active.reset();
    }
  } forget{mine};

  nlohmann::ordered_json request;
  request["text"] = std::string(text);
  request["language"] = lang;
  request["culture"] = culture.value_or("");
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  posix::write_all(mine->child->stdin_fd(), body.data(), body.size());
  mine->child->close_stdin();

  auto status = mine->child->wait_until(Clock::now() + kUtteranceBound, mine->wake[0]);
  bool replaced;
  {
    std::lock_guard<std::mutex> g(g_lock);
    replaced = g_active != mine;
  }
  if (replaced) {
    // Stopped or replaced: end it for good, report nothing.
    if (!mine->child->wait_until(Clock::now() + kStopGrace)) mine->child->kill_and_reap(milliseconds(300));
    return;
  }
  if (!status) {
    mine->child->kill_and_reap(milliseconds(1000));
    throw std::runtime_error("朗读超时。");
  }
  if (*status == kNoVoice)
    throw std::runtime_error("本机未安装此语言的语音，请安装 espeak-ng（或 speech-dispatcher 及其语音模块）后再试。");
  if (*status != 0) throw std::runtime_error("系统朗读未完成。");
}

void stop() {
  std::shared_ptr<Utterance> taken;
  {
    std::lock_guard<std::mutex> g(g_lock);
    taken.swap(g_active);
  }
  if (taken && !taken->child->exited()) taken->end();
}

std::optional<long> active_process_id() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_active) return std::nullopt;
  return static_cast<long>(g_active->child->pid());
}

}  // namespace speech

namespace posix {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string primary(const std::string& tag) { return lower(tag.substr(0, tag.find_first_of("-_"))); }
std::string normal_tag(std::string tag) {
  for (auto& c : tag)
    if (c == '_') c = '-';
  return lower(tag);
}

// speech-dispatcher: the utterance's end arrives as a notification.
std::mutex g_spd_lock;
std::condition_variable g_spd_done;
std::atomic<long> g_spd_message{-1};
bool g_spd_finished = false;

void on_spd_event(size_t msg_id, size_t, SPDNotificationType) {
  std::lock_guard<std::mutex> g(g_spd_lock);
  if (static_cast<long>(msg_id) == g_spd_message.load()) {
    g_spd_finished = true;
    g_spd_done.notify_all();
  }
}

// 0 spoken, kNoVoice, 1 failed, -1 no daemon (try espeak-ng).
int speak_with_dispatcher(const std::string& text, const std::string& lang, const std::string& culture) {
  char* error = nullptr;
  SPDConnection* c = spd_open2("zemo", "read-aloud", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
  if (error) std::free(error);
  if (!c) return -1;
  SPDVoice** voices = spd_list_synthesis_voices(c);
  std::string chosen;
  if (voices) {
    if (!culture.empty())
      for (SPDVoice** v = voices; *v && chosen.empty(); ++v)
        if ((*v)->language && normal_tag((*v)->language) == normal_tag(culture)) chosen = (*v)->name;
    for (SPDVoice** v = voices; *v && chosen.empty(); ++v)
      if ((*v)->language && primary((*v)->language) == lower(lang)) chosen = (*v)->name;
    free_spd_voices(voices);
  }
  if (chosen.empty()) {
    spd_close(c);
    return kNoVoice;
  }
  c->callback_end = on_spd_event;
  c->callback_cancel = on_spd_event;
  spd_set_notification_on(c, SPD_END);
  spd_set_notification_on(c, SPD_CANCEL);
  spd_set_synthesis_voice(c, chosen.c_str());
  spd_set_voice_rate(c, -10);
  // Asked to stop (SIGTERM): cancel in the daemon, which does the speaking.
  // The listener is stopped (SIGUSR1) before the connection closes, so a
  // later SIGTERM never reaches a closed connection.
  ServiceThread listener;
  listener.start(
      "zemo-speech-stop",
      [c](const ServiceThread::Run& run) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGUSR1);
        run.ready();
        int sig;
        while (!run.stopping()) {
          if (sigwait(&s, &sig) != 0) continue;
          if (sig == SIGTERM) {
            spd_cancel(c);
            ::_exit(0);
          }
        }
      },
      milliseconds(1000));
  auto close = [&] {
    listener.stop(milliseconds(1000), [] { ::kill(::getpid(), SIGUSR1); });
    spd_close(c);
  };
  {
    std::lock_guard<std::mutex> g(g_spd_lock);
    int id = spd_say(c, SPD_TEXT, text.c_str());
    if (id < 0) {
      close();
      return 1;
    }
    g_spd_message = id;
  }
  std::unique_lock<std::mutex> g(g_spd_lock);
  bool done = g_spd_done.wait_for(g, kUtteranceBound, [] { return g_spd_finished; });
  g.unlock();
  close();
  return done ? 0 : 1;
}

int speak_with_espeak(const std::string& text, const std::string& lang, const std::string& culture) {
  espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  if (espeak_ng_Initialize(&context) != ENS_OK) {
    espeak_ng_ClearErrorContext(&context);
    return 1;
  }
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  const espeak_VOICE* chosen = nullptr;
  std::string chosen_language;
  auto scan = [&](auto accept) {
    for (const espeak_VOICE** v = voices; v && *v && !chosen; ++v) {
      // Pairs of a priority byte and a language name, ended by a zero byte.
      for (const char* p = (*v)->languages; p && *p; p += std::strlen(p + 1) + 2) {
        std::string l = p + 1;
        if (accept(l)) {
          chosen = *v;
          chosen_language = l;
          break;
        }
      }
    }
  };
  if (!culture.empty()) scan([&](const std::string& l) { return normal_tag(l) == normal_tag(culture); });
  if (!chosen) scan([&](const std::string& l) { return primary(l) == lower(lang); });
  if (!chosen) return kNoVoice;
  if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SPEAK_AUDIO, 0, nullptr) != ENS_OK) return 1;
  espeak_VOICE want{};
  want.name = chosen->name;
  want.languages = chosen_language.c_str();
  if (espeak_ng_SetVoiceByProperties(&want) != ENS_OK) return 1;
  // One step slower than the normal 175 words a minute.
  espeak_ng_SetParameter(espeakRATE, 160, 0);
  if (espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr) !=
      ENS_OK)
    return 1;
  if (espeak_ng_Synchronize() != ENS_OK) return 1;
  espeak_ng_Terminate();
  return 0;
}

}  // namespace

// args: the parent's pid. Standard input: {"text","language","culture"}.
int run_speech_child(const std::vector<std::string>& args) {
  if (!args.empty()) bind_to_parent(static_cast<pid_t>(std::atol(args[0].c_str())));
  std::string input;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(0, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    input.append(buf, static_cast<std::size_t>(r));
  }
  std::string text, lang, culture;
  try {
    auto j = nlohmann::json::parse(input);
    text = j.at("text").get<std::string>();
    lang = j.value("language", "en");
    culture = j.value("culture", "");
  } catch (const std::exception&) {
    return 1;
  }
  // Blocked before any thread starts, so only the dispatcher path's listener
  // takes SIGTERM (and SIGUSR1, its stop signal); the espeak-ng path
  // restores SIGTERM's default below.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t both = term;
  sigaddset(&both, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);
  int rc = speak_with_dispatcher(text, lang, culture);
  if (rc == 0) return 0;
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  int fallback = speak_with_espeak(text, lang, culture);
  // The dispatcher's answer stands when espeak-ng has no voice either.
  return fallback == kNoVoice && rc == 1 ? 1 : fallback;
}

}  // namespace posix
}  // namespace zemo::desktop
