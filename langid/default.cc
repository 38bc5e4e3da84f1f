// The embedded model and the process-wide default identifier.
#include <memory>

#include "langid/identifier.h"

extern "C" {
// Generated into the build tree from langid/model/.
extern const char zemo_langid_model_text[];
// Counts the model's bytes without the literal's closing NUL, since langid/embed.cc writes
// text.size() here.
extern const unsigned long zemo_langid_model_size;
}

namespace zemo::langid {

namespace {

// Null until load_model() first succeeds; every function below shares this one slot.
std::unique_ptr<LanguageIdentifier>& default_identifier() {
  static std::unique_ptr<LanguageIdentifier> id;
  return id;
}

// If loading throws, the slot stays empty and the next call tries again. The reference dies with
// the next load_model().
LanguageIdentifier& get_default() {
  auto& id = default_identifier();
  if (!id) load_model();
  return *id;
}

}  // namespace

std::string_view model() { return {zemo_langid_model_text, static_cast<std::size_t>(zemo_langid_model_size)}; }

Result classify(std::string_view text) { return get_default().classify(text); }
Ranking rank(std::string_view text) { return get_default().rank(text); }
// The restriction stays on the shared identifier for later calls, until it is set again or
// load_model() replaces the identifier.
void set_languages(const std::optional<std::vector<std::string>>& langs) { get_default().set_languages(langs); }
std::pair<std::filesystem::path, Result> cl_path(const std::filesystem::path& path) {
  return get_default().cl_path(path);
}
std::pair<std::filesystem::path, Ranking> rank_path(const std::filesystem::path& path) {
  return get_default().rank_path(path);
}

void load_model(const std::optional<std::filesystem::path>& path) {
  log_info("initializing identifier");
  // Built completely before the slot is touched, so an unreadable or malformed model throws and
  // leaves the previous identifier in force.
  auto id = std::make_unique<LanguageIdentifier>(path ? LanguageIdentifier::from_modelpath(*path, NORM_PROBS)
                                                      : LanguageIdentifier::from_modelstring(model(), NORM_PROBS));
  default_identifier() = std::move(id);
}

}  // namespace zemo::langid
