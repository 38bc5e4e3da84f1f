// The package store: listing installed pairs, installing a package archive
// through a fixed sequence of checks, and removing a pair.
//
// Installation never leaves a half-installed package: everything is
// extracted into a ".install-" staging directory inside the root (listing
// ignores "." names) and the package folder appears by one final rename.
// Every failure path cleans up through guards; what a killed process could
// not clean up is cleared by the next install, download or removal (the
// staging folder is locked while its process lives, so only abandoned ones
// go).
#include "offline/store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <zip.h>

#include "common/fsutil.h"
#include "common/json_write.h"
#include "common/platform/files.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "offline/engine.h"


namespace zemo {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTooLarge = "模型包超过 2 GB 上限。";
constexpr const char* kDigestMismatch = "模型 SHA-256 校验失败，未安装。";
constexpr const char* kEntries = "模型包条目过多或存在重复路径。";
constexpr const char* kSpace = "模型解压空间不足或包体积异常。";
constexpr const char* kUnsafe = "模型包包含不安全路径。";
constexpr const char* kOneFolder = "模型包应只包含一个模型目录。";
constexpr const char* kMetadataSize = "模型元数据过大。";
constexpr const char* kInstalled = "该语言对已安装；请先移除再安装新版本。";
constexpr const char* kMissingModel = "模型包缺少推理模型或分词模型。";
constexpr const char* kInUse = "该语言对的模型正被其他程序使用，暂时无法移除；请关闭正在使用它的翻译窗口后重试。";

// Unix file type bits (upper 16 bits of a ZIP entry's external attributes).
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeSymlink = 0120000;

[[noreturn]] void throw_errno(int err, const std::string& what, const stdfs::path& p) {
  throw stdfs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

stdfs::path utf8_path(const std::string& s) {
  return stdfs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string path_text(const stdfs::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string zip_code_message(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string msg = zip_error_strerror(&e);
  zip_error_fini(&e);
  return msg;
}

// ---- the archive file, opened once --------------------------------------
//
// The size check, the digest and the ZIP reader all use the same open file,
// so the bytes that were verified are the bytes that get installed even if
// someone swaps the file at its path meanwhile.
class ArchiveFile {
 public:
  explicit ArchiveFile(const stdfs::path& path) : path_(path) {
    fd_ = platform::open_for_reading(path);
    if (fd_ < 0) throw_errno(errno, "cannot open archive", path);
    platform::FileStatus st;
    if (!platform::file_status(fd_, st)) throw_errno(errno, "cannot read archive", path);
    if (st.directory) throw_errno(EISDIR, "cannot read archive", path);
    size_ = st.size;
  }
  ~ArchiveFile() {
    if (fd_ >= 0) platform::close_file(fd_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  std::uint64_t size() const { return size_; }

  std::string sha256() {
    Sha256 h;
    std::vector<char> buf(1 << 20);
    std::uint64_t off = 0;
    for (;;) {
      long n = platform::read_at(fd_, buf.data(), buf.size(), off);
      if (n < 0) throw_errno(errno, "cannot read archive", path_);
      if (n == 0) break;
      h.update(buf.data(), static_cast<std::size_t>(n));
      off += static_cast<std::uint64_t>(n);
    }
    return h.hex_digest();
  }

  // Opens the ZIP reader over a duplicate of the descriptor.
  zip_t* open_zip() {
    int dup = platform::duplicate_file(fd_);
    if (dup < 0) throw_errno(errno, "cannot read archive", path_);
    int err = 0;
    zip_t* za = zip_fdopen(dup, 0, &err);
    if (!za) {
      platform::close_file(dup);
      throw ArchiveError(zip_code_message(err));
    }
    return za;  // owns `dup` now
  }

 private:
  stdfs::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

struct Entry {
  std::string name;
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint64_t index = 0;
};

// Splits a "/"-separated name into its components: non-empty pieces other
// than ".".
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

bool unsafe_entry(zip_t* za, const Entry& e) {
  const std::string& n = e.name;
  if (!n.empty() && n.front() == '/') return true;
  if (n.find('\\') != std::string::npos || n.find(':') != std::string::npos) return true;
  std::size_t i = 0;
  while (i <= n.size()) {
    std::size_t j = n.find('/', i);
    if (j == std::string::npos) j = n.size();
    if (n.compare(i, j - i, "..") == 0) return true;
    i = j + 1;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, e.index, 0, &opsys, &attributes) != 0)
    throw ArchiveError(zip_error_strerror(zip_get_error(za)));
  return ((attributes >> 16) & kTypeMask) == kTypeSymlink;
}

// Streams an entry's data to `sink`, never more than its declared size: an
// entry that inflates past what its central-directory record says is
// refused as soon as the first extra byte appears.
template <class Sink>
void read_entry(zip_t* za, const Entry& e, Sink&& sink) {
  ZipFilePtr f(zip_fopen_index(za, e.index, 0));
  if (!f) throw ArchiveError(std::string(zip_error_strerror(zip_get_error(za))) + ": " + e.name);
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    // Ask for one byte more than may remain, so that a lie shows.
    std::uint64_t want = std::min<std::uint64_t>(buf.size(), e.size - total + 1);
    zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) throw ArchiveError(std::string(zip_error_strerror(zip_file_get_error(f.get()))) + ": " + e.name);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > e.size) throw ArchiveError("Entry is larger than its declared size: " + e.name);
    sink(buf.data(), static_cast<std::size_t>(n));
  }
  if (total != e.size) throw ArchiveError("Entry is smaller than its declared size: " + e.name);
}

// A new file that must not exist yet (and is never reached through a link).
class OutFile {
 public:
  OutFile(const stdfs::path& p, bool exclusive) : path_(p) {
    fd_ = platform::open_for_writing(p, exclusive ? platform::Create::Exclusive : platform::Create::Truncate);
    if (fd_ < 0) throw_errno(errno, "cannot create file", p);
  }
  ~OutFile() {
    if (fd_ >= 0) close_fd();
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void write(const char* data, std::size_t n) {
    if (!platform::write_all(fd_, data, n)) throw_errno(errno, "cannot write file", path_);
  }
  void close() {
    if (close_fd() != 0) throw_errno(errno, "cannot write file", path_);
  }

 private:
  int close_fd() {
    int fd = fd_;
    fd_ = -1;
    return platform::close_file(fd);
  }
  stdfs::path path_;
  int fd_ = -1;
};

// The path of an entry inside `staging`. Names were checked before, so
// this only refuses what could never be inside the staging directory.
stdfs::path entry_path(const stdfs::path& staging, const std::string& name) {
  stdfs::path rel;
  for (const auto& c : components(name)) {
    if (c == "..") throw ArchiveError("Entry escapes the extraction directory: " + name);
    rel /= utf8_path(c);
  }
  if (rel.has_root_name() || rel.has_root_directory() || rel.is_absolute())
    throw ArchiveError("Entry escapes the extraction directory: " + name);
  return rel.empty() ? stdfs::path() : staging / rel;
}

void extract(zip_t* za, const std::vector<Entry>& entries, const stdfs::path& staging) {
  for (const Entry& e : entries) {
    stdfs::path out = entry_path(staging, e.name);
    if (out.empty()) continue;
    if (!e.name.empty() && e.name.back() == '/') {
      stdfs::create_directories(out);
      continue;
    }
    stdfs::create_directories(out.parent_path());
    OutFile f(out, /*exclusive=*/true);
    read_entry(za, e, [&](const char* d, std::size_t n) { f.write(d, n); });
    f.close();
  }
}

bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() == stdfs::file_type::regular;
}

bool name_taken(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw stdfs::filesystem_error("cannot inspect", p, ec);
  return stdfs::exists(st);
}

// Moves the finished package folder into place; never replaces anything
// that appeared under the destination name meanwhile.
void rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (!platform::rename_no_replace(from, to)) throw ModelError(kInstalled);
}

std::string version_text(const nlohmann::json& meta) {
  auto it = meta.find("package_version");
  if (it == meta.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return json::dump_line(json::Json::parse(it->dump()));
}

}  // namespace

std::uint64_t free_space(const stdfs::path& dir) { return platform::free_space(dir); }

std::size_t remove_abandoned_work(const stdfs::path& root) {
  return fs::remove_abandoned(root, {INSTALL_PREFIX, FETCH_PREFIX, REMOVE_PREFIX});
}

std::vector<PairRecord> ZemoEngine::installed_pairs() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<stdfs::path> dirs;
  for (const auto& d : stdfs::directory_iterator(root)) {
    std::error_code ec;
    if (!d.is_directory(ec)) continue;
    if (d.path().filename().native().starts_with(stdfs::path::value_type('.'))) continue;
    dirs.push_back(d.path());
  }
  std::sort(dirs.begin(), dirs.end(), platform::file_name_less);
  std::vector<PairRecord> out;
  for (const auto& dir : dirs) {
    // One bad package never hides the others.
    try {
      stdfs::path meta_path = dir / "metadata.json";
      if (!stdfs::is_regular_file(meta_path)) continue;
      std::string text = fs::read_file(meta_path);
      utf8::require_valid(text);
      nlohmann::json meta = nlohmann::json::parse(text);
      if (!meta.is_object()) continue;
      PairRecord r;
      r.source = code_value(meta.at("from_code"));
      r.target = code_value(meta.at("to_code"));
      r.version = version_text(meta);
      r.path = path_text(dir);
      out.push_back(std::move(r));
    } catch (const std::exception&) {
    }
  }
  return out;
}

InstallResult ZemoEngine::install_package(const stdfs::path& path, std::string_view expected_sha256) {
  remove_abandoned_work(root);
  // 1-3: size and digest, before the lock so that hashing a large archive
  // does not hold up translation.
  ArchiveFile file(path);
  if (file.size() > MAX_ARCHIVE) throw ModelError(kTooLarge);
  const std::string digest = file.sha256();
  if (!expected_sha256.empty()) {
    std::string expected(expected_sha256);
    for (auto& c : expected)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (expected != digest) throw ModelError(kDigestMismatch);
  }

  // 4
  std::lock_guard<std::recursive_mutex> hold(lock_);
  ZipPtr za(file.open_zip());

  // 5
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) throw ArchiveError(zip_error_strerror(zip_get_error(za.get())));
  if (static_cast<std::uint64_t>(count) > MAX_ENTRIES) throw ModelError(kEntries);
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::unordered_map<std::string, std::size_t> by_name;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw ArchiveError(zip_error_strerror(zip_get_error(za.get())));
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) throw ArchiveError(zip_code_message(ZIP_ER_INCONS));
    Entry e{st.name, st.size, static_cast<std::uint64_t>(i)};
    if (!by_name.emplace(e.name, entries.size()).second) throw ModelError(kEntries);
    entries.push_back(std::move(e));
  }

  // 6: saturating, so that a forged size can never wrap the sum around.
  std::uint64_t expanded = 0;
  for (const auto& e : entries) expanded = e.size > UINT64_MAX - expanded ? UINT64_MAX : expanded + e.size;
  if (expanded > MAX_EXPANDED || expanded + SPACE_HEADROOM > free_space(root)) throw ModelError(kSpace);

  // 7
  std::set<std::string> firsts;
  for (const auto& e : entries) {
    if (unsafe_entry(za.get(), e)) throw ModelError(kUnsafe);
    auto parts = components(e.name);
    if (!parts.empty()) firsts.insert(parts.front());
  }

  // 8
  if (firsts.size() != 1) throw ModelError(kOneFolder);
  const std::string folder = *firsts.begin();

  // 9
  const std::string meta_name = folder + "/metadata.json";
  auto meta_it = by_name.find(meta_name);
  if (meta_it == by_name.end()) throw ArchiveError(zip_code_message(ZIP_ER_NOENT) + ": " + meta_name);
  const Entry& meta_entry = entries[meta_it->second];
  if (meta_entry.size > MAX_METADATA) throw ModelError(kMetadataSize);

  // 10
  std::string meta_text;
  read_entry(za.get(), meta_entry, [&](const char* d, std::size_t n) { meta_text.append(d, n); });
  nlohmann::json meta = nlohmann::json::parse(meta_text);
  const std::string source = code_value(meta.at("from_code"));
  const std::string target = code_value(meta.at("to_code"));

  // 11
  const stdfs::path dest = root / utf8_path(source + "_" + target);
  if (name_taken(dest)) throw ModelError(kInstalled);

  // 12-16: the guard removes the staging directory whatever happens.
  fs::WorkingDir staging(root, INSTALL_PREFIX);
  extract(za.get(), entries, staging.path());
  const stdfs::path package = staging.path() / utf8_path(folder);
  if (!regular_file(package / "model" / "model.bin") ||
      !(regular_file(package / "sentencepiece.model") || regular_file(package / "bpe.model")))
    throw ModelError(kMissingModel);

  json::Json record = json::Json::object();
  record["sha256"] = digest;
  record["verified_against_expected"] = !expected_sha256.empty();
  {
    OutFile f(package / INTEGRITY_FILE, /*exclusive=*/false);
    std::string line = json::dump_line(record);
    f.write(line.data(), line.size());
    f.close();
  }
  rename_no_replace(package, dest);
  staging.remove_now();

  // 17-18
  clear_model_cache_locked();
  return InstallResult{source, target, digest};
}

void ZemoEngine::remove_package(std::string_view source_in, std::string_view target_in) {
  const std::string source = code(source_in);
  const std::string target = code(target_in);
  remove_abandoned_work(root);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  clear_model_cache_locked();
  const stdfs::path dir = root / utf8_path(source + "_" + target);
  if (!name_taken(dir)) return;
  // Out of the store's sight in one rename, then deleted: a failure midway
  // never leaves half a package under the pair's name, and files another
  // process still has open (its loaded model, on Windows) go with a later
  // sweep. Where the system refuses the rename itself, nothing has changed.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const stdfs::path trash = root / (std::string(REMOVE_PREFIX) + fs::random_suffix());
    try {
      if (!platform::rename_no_replace(dir, trash)) continue;  // that name is taken
    } catch (const stdfs::filesystem_error& e) {
      if (platform::in_use_error(e.code())) throw ModelError(kInUse);
      throw;
    }
    platform::remove_tree(trash);
    return;
  }
  throw stdfs::filesystem_error("cannot remove", dir, std::make_error_code(std::errc::file_exists));
}

}  // namespace zemo
