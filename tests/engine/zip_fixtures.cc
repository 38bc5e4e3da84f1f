/*
 * Builds ZIP archives for tests in two ways. write_zip passes names and bytes to libzip, and
 * package_files supplies a file list in the form it takes. craft_zip lays out the bytes itself, so
 * a header can disagree with its data: local headers and contents gather in one string, central
 * directory records in a second, and both are joined before the end record.
 */
#include "tests/engine/zip_fixtures.h"

#include <stdexcept>

#include "common/platform/utf8_path.h"

#include <zip.h>
#include <zlib.h>

namespace zemo::test {

void write_zip(const std::filesystem::path& path, const std::vector<ZipFile>& files) {
  int err = 0;
  zip_t* za = zip_open(platform::path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& f : files) {
    zip_int64_t idx;
    if (!f.name.empty() && f.name.back() == '/') {
      idx = zip_dir_add(za, f.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the pointer until zip_close; the vector outlives it.
      zip_source_t* src = zip_source_buffer(za, f.data.data(), f.data.size(), 0);
      idx = src ? zip_file_add(za, f.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      // zip_file_add takes ownership of the source only on success; after a failure it is still
      // ours to free.
      if (idx < 0 && src) zip_source_free(src);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    // The upper 16 bits of the attributes hold the Unix mode: 0120000 is the link type, 0777 its
    // permissions. The entry's data then serves as the link target.
    if (f.symlink &&
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0120777u << 16) != 0)
      throw std::runtime_error("zip attributes failed");
  }
  // libzip reads the buffers and writes the archive here, so compression and disk errors surface
  // at this call.
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
}

std::vector<ZipFile> package_files(const std::string& from, const std::string& to, const std::string& version,
                                   const std::string& folder) {
  std::string meta = "{\"package_version\": \"" + version + "\", \"from_code\": \"" + from + "\", \"to_code\": \"" +
                     to + "\", \"name\": \"test\"}";
  return {
      {folder + "/", ""},
      {folder + "/metadata.json", meta},
      {folder + "/model/", ""},
      {folder + "/model/model.bin", "weights"},
      {folder + "/model/config.json", "{}"},
      {folder + "/sentencepiece.model", "pieces"},
      {folder + "/README.md", "about"},
  };
}

std::uint32_t crc32_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace {

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first gives little-endian order: 0x04034b50 becomes the bytes 50 4B 03 04.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

std::string raw_deflate(const std::string& in) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib header or checksum, the form ZIP
  // method 8 needs.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound leaves room for the whole result, so a single Z_FINISH call can reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string craft_zip(const std::vector<RawEntry>& entries) {
  std::string body, cd;
  for (const auto& e : entries) {
    const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
    // Taken over the uncompressed bytes, so it stays correct when `declared` overrides the size.
    const std::uint32_t crc = crc32_of(e.data);
    const std::uint32_t usize = e.declared ? *e.declared : static_cast<std::uint32_t>(e.data.size());
    // Must be read before this entry is appended. After a first entry "a" storing 3 bytes, the
    // second starts at 30 + 1 + 3 = 34.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    const std::uint32_t method = e.deflate ? 8 : 0;
    const std::uint32_t flags = 0x0800;  // names are UTF-8

    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, flags);
    put16(body, method);
    put16(body, 0);       // time
    put16(body, 0x5021);  // date
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(stored.size()));
    put32(body, usize);
    put16(body, static_cast<std::uint32_t>(e.name.size()));
    put16(body, 0);
    body += e.name;
    body += stored;

    put32(cd, 0x02014b50);
    // Host 3 in the high byte tells readers to take the upper half of `external` as a Unix mode.
    put16(cd, (3u << 8) | 20);  // made by Unix
    put16(cd, 20);
    put16(cd, flags);
    put16(cd, method);
    put16(cd, 0);
    put16(cd, 0x5021);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(stored.size()));
    put32(cd, usize);
    put16(cd, static_cast<std::uint32_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, e.external);
    put32(cd, offset);
    cd += e.name;
  }
  std::string out = body + cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // put16 keeps 16 bits, so the count is exact up to 65,535 entries.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  // The directory directly follows the body, so the body's length is its offset.
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

}  // namespace zemo::test
