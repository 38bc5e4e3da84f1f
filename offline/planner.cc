/*
 * Works out which language packages are needed to get from one language to another, then
 * downloads, checks and installs them. The raw index is first reduced to the newest usable entry
 * for each language pair. download_pair tries the installed packages alone; if they don't connect
 * the languages, it routes over installed and catalogue edges together and handles the catalogue
 * steps of that route one by one. Each step is installed before the next begins, so a later
 * failure or cancellation leaves the earlier ones in place.
 */
#include "offline/planner.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/fsutil.h"
#include "common/platform/files.h"
#include "offline/catalog.h"
#include "offline/pep440.h"
#include "offline/route.h"
#include "offline/store.h"

namespace zemo {

namespace {

constexpr const char* kCancelledKept = "下载已取消。已安装完成的语言包会保留。";
constexpr const char* kCancelled = "下载已取消。";
constexpr const char* kNoHttpsLink = "此模型没有 HTTPS 下载源。";
constexpr const char* kBadMetadata = "模型元数据异常。";
constexpr const char* kWrongPair = "下载模型的语言与所选语言不符。";

using Json = nlohmann::ordered_json;

bool is_https_link(const Json& link) {
  return link.is_string() && link.get_ref<const std::string&>().rfind("https://", 0) == 0;
}

// The result points into entry, so the entry must outlive it. Null covers a non-object, a missing
// or non-array "links", and a list without an HTTPS link.
const Json* first_https_link(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("links");
  if (it == entry.end() || !it->is_array()) return nullptr;
  for (const auto& link : *it)
    if (is_https_link(link)) return &link;
  return nullptr;
}

// slot is an index into the result list, not a pointer, because that list reallocates as it grows.
struct Kept {
  std::size_t slot;
  Version version;
};

// The metadata of a downloaded package must name exactly the step's pair.
void check_archive_pair(const std::filesystem::path& file, const std::string& source, const std::string& target) {
  // Opened by the platform and handed over as a descriptor: a path string
  // would reach the library in Windows' ANSI code page, which cannot hold
  // every folder name (a Chinese user name).
  int fd = platform::open_for_reading(file);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read archive");
  int err = 0;
  // The archive is just read, so zip_discard closes it without writing anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_fdopen(fd, 0, &err), &zip_discard);
  // On success the archive owns the descriptor and closes it itself. On failure it still belongs
  // to this function and has to be closed here.
  if (!za) platform::close_file(fd);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    // The message is copied before zip_error_fini, which releases the text that the error object
    // holds.
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw ArchiveError(msg);
  }
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  zip_int64_t found = -1;
  int matches = 0;
  const std::string_view suffix = "/metadata.json";
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) throw ArchiveError(zip_strerror(za.get()));
    std::string_view s(name);
    // Exactly one slash means the file sits directly in a top-level folder: "pkg/metadata.json"
    // counts, while "metadata.json" and "pkg/sub/metadata.json" do not.
    if (std::count(s.begin(), s.end(), '/') == 1 && s.size() >= suffix.size() &&
        s.substr(s.size() - suffix.size()) == suffix) {
      ++matches;
      found = i;
    }
  }
  // Two candidates are refused as well as none, since it would be unclear which one describes the
  // package.
  if (matches != 1) throw ModelError(kBadMetadata);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(found), 0, &st) != 0)
    throw ArchiveError(zip_strerror(za.get()));
  // The size is checked before the buffer is allocated, so an entry that declares a huge size
  // costs no memory.
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > MAX_METADATA) throw ModelError(kBadMetadata);

  // Declared after the archive handle, so it is closed before the archive is.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(found), 0),
                                                       &zip_fclose);
  if (!f) throw ArchiveError(zip_strerror(za.get()));
  std::string text(static_cast<std::size_t>(st.size), '\0');
  std::size_t got = 0;
  // zip_fread may return fewer bytes than asked for, so reading goes on until the buffer is full
  // or the entry ends; the buffer is then cut to what arrived.
  while (got < text.size()) {
    zip_int64_t r = zip_fread(f.get(), text.data() + got, text.size() - got);
    if (r < 0) throw ArchiveError(zip_file_strerror(f.get()));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);

  nlohmann::json meta = nlohmann::json::parse(text);
  auto is = [&](const char* key, const std::string& want) {
    // A document that is not an object, a missing key and a non-string value all count as a
    // mismatch and end in the same error.
    if (!meta.is_object()) return false;
    auto it = meta.find(key);
    return it != meta.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!is("from_code", source) || !is("to_code", target)) throw ModelError(kWrongPair);
}

}  // namespace

std::vector<CatalogEntry> latest_catalog(const Json& index) {
  std::vector<CatalogEntry> kept;
  if (!index.is_array()) return kept;
  std::map<std::pair<std::string, std::string>, Kept> seen;
  for (const auto& entry : index) {
    if (!entry.is_object()) continue;
    auto from = entry.find("from_code");
    auto to = entry.find("to_code");
    auto ver = entry.find("package_version");
    if (from == entry.end() || to == entry.end() || ver == entry.end()) continue;
    std::pair<std::string, std::string> key;
    try {
      key = {code_value(*from), code_value(*to)};
    } catch (const std::invalid_argument&) {
      // One malformed entry is skipped so that the rest of the catalogue stays usable.
      continue;
    }
    if (!ver->is_string()) continue;
    auto version = Version::parse(ver->get_ref<const std::string&>());
    if (!version) continue;
    if (auto links = entry.find("links"); links != entry.end() && !links->is_array()) continue;
    // Checked before versions are compared, so a newer entry without an HTTPS link cannot displace
    // an older one that can be downloaded.
    if (!first_https_link(entry)) continue;

    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(key, Kept{kept.size(), *version});
      kept.push_back(entry);
    } else if (*version > it->second.version) {
      // The newer entry takes over the slot of the older one. "1.10" replaces "1.9" because
      // numbers are compared by value; an equal version, such as "1.0.0" after "1.0", leaves the
      // first in place.
      kept[it->second.slot] = entry;
      it->second.version = *version;
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    const auto& af = a["from_code"].get_ref<const std::string&>();
    const auto& bf = b["from_code"].get_ref<const std::string&>();
    if (af != bf) return af < bf;
    return a["to_code"].get_ref<const std::string&>() < b["to_code"].get_ref<const std::string&>();
  });
  return kept;
}

std::vector<CatalogEntry> latest_catalog() { return latest_catalog(catalog()); }

Json to_json(const DownloadProgress& p) {
  // ordered_json keeps insertion order, so the keys are written out in the order they are set
  // here.
  Json j = Json::object();
  j["source"] = p.source;
  j["target"] = p.target;
  j["bytes"] = p.bytes;
  j["total"] = p.total;
  return j;
}

Json to_json(const PlanResult& r) {
  Json installed = Json::array();
  for (const auto& i : r.installed) installed.push_back(to_json(i));
  Json j = Json::object();
  j["installed"] = std::move(installed);
  j["already_available"] = r.already_available;
  return j;
}

PlanResult download_pair(ZemoEngine& engine, std::string_view source, std::string_view target,
                         const DownloadPairOptions& options) {
  const std::string s = code(source);
  const std::string t = code(target);
  // Without a cancel flag this is false throughout.
  auto cancelled = [&] { return options.cancel && options.cancel->load(std::memory_order_acquire); };

  remove_abandoned_work(engine.root);
  std::vector<PairRecord> installed = engine.installed_pairs();
  try {
    // Called just to see whether it throws. If a route exists, the function returns without
    // fetching the catalogue.
    route(installed, s, t);
    return PlanResult{{}, true};
  } catch (const ModelError&) {
    // Not reachable yet: plan over the catalogue as well.
  }

  // Gives a freshly fetched catalogue an owner for as long as entries refers to it. Nothing is
  // fetched when the caller supplies entries.
  std::vector<CatalogEntry> fetched;
  const std::vector<CatalogEntry>& entries = options.entries ? *options.entries : (fetched = latest_catalog());

  std::vector<PlanEdge> edges;
  edges.reserve(installed.size() + entries.size());
  // The records are moved out, so installed must not be read after this loop.
  for (auto& p : installed) edges.emplace_back(std::move(p));
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto from = e.find("from_code");
    auto to = e.find("to_code");
    if (from == e.end() || to == e.end() || !from->is_string() || !to->is_string()) continue;
    edges.emplace_back(CatalogEdge{from->get<std::string>(), to->get<std::string>(), e});
  }

  PlanResult result;
  for (const PlanEdge& step : route(edges, s, t)) {
    const auto* edge = std::get_if<CatalogEdge>(&step);
    if (!edge) continue;  // already installed
    // Earlier steps of the route may already be installed at this point, which is why this message
    // says that finished packages are kept.
    if (cancelled()) throw ModelError(kCancelledKept);
    const Json* link = first_https_link(edge->entry);
    if (!link) throw ModelError(kNoHttpsLink);

    // Each step gets its own directory under the engine root, so the fixed file name below does
    // not clash with another step's archive.
    fs::WorkingDir fetch_dir(engine.root, FETCH_PREFIX);
    const std::filesystem::path file = fetch_dir.path() / "model.argosmodel";
    DownloadOptions dl;
    dl.cancel = options.cancel;
    if (options.progress) {
      dl.progress = [&](std::uint64_t bytes, std::uint64_t total) {
        options.progress(DownloadProgress{edge->source, edge->target, bytes, total});
      };
    }
    download(link->get<std::string>(), file, dl);
    // Catches a cancellation that arrives as the download finishes, before anything is installed.
    if (cancelled()) throw ModelError(kCancelled);
    // Must come before installing: the catalogue's claim about the languages is compared with the
    // package's own metadata, and a mismatch throws while the archive is still just a downloaded
    // file.
    check_archive_pair(file, edge->source, edge->target);
    result.installed.push_back(engine.install_package(file));
  }
  result.already_available = false;
  return result;
}

}  // namespace zemo
