// The key store on Windows: DPAPI for the current user, the file holding
// only the protected blobs, written through ".keys-" temporaries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "desktop/platform/keystore.h"
#include "support.h"

namespace zemo::wintest {

namespace stdfs = std::filesystem;

namespace {

// Every way the key could show in the file: itself, UTF-16, Base64 of either.
void expect_absent(const std::string& file, const std::string& key) {
  EXPECT_EQ(file.find(key), std::string::npos);
  std::wstring w = widen(key);
  std::string utf16(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  EXPECT_EQ(file.find(utf16), std::string::npos);
  for (const std::string& raw : {key, utf16}) {
    DWORD n = 0;
    ::CryptBinaryToStringA(reinterpret_cast<const BYTE*>(raw.data()), static_cast<DWORD>(raw.size()),
                           CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n);
    std::string b64(n, '\0');
    ::CryptBinaryToStringA(reinterpret_cast<const BYTE*>(raw.data()), static_cast<DWORD>(raw.size()),
                           CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, b64.data(), &n);
    b64.resize(n);
    // The first 12 characters cover 9 bytes of the key.
    EXPECT_EQ(file.find(b64.substr(0, 12)), std::string::npos);
  }
}

}  // namespace

TEST(KeyStore, DpapiRoundTripAndTheFileNeverHoldsTheKey) {
  TempDir dir;
  stdfs::path file = dir.path() / "数据" / "keys.json";
  desktop::KeyStore store(file);
  const std::string oxford = "ox-4f2a9c1e77b0d35e";
  const std::string context = "sk-上下文-0123456789abcdef";
  store.save("oxford", "  " + oxford + "\n");  // stored trimmed
  store.save("context", context);
  EXPECT_EQ(store.read("oxford"), oxford);
  EXPECT_EQ(store.read("context"), context);
  EXPECT_EQ(store.read("missing"), "");

  std::string text = fs::read_file(file);
  expect_absent(text, oxford);
  expect_absent(text, context);
  auto j = nlohmann::json::parse(text);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 2u);
  EXPECT_TRUE(j["oxford"].is_string());
  EXPECT_TRUE(names_starting(file.parent_path(), L".keys-").empty());

  // Another store object (a later run) reads what was saved.
  EXPECT_EQ(desktop::KeyStore(file).read("context"), context);

  // An empty key removes its entry.
  store.save("oxford", "   ");
  EXPECT_EQ(store.read("oxford"), "");
  EXPECT_EQ(nlohmann::json::parse(fs::read_file(file)).size(), 1u);
  EXPECT_TRUE(names_starting(file.parent_path(), L".keys-").empty());
}

TEST(KeyStore, DamagedEntriesReadAsNoKey) {
  TempDir dir;
  stdfs::path file = dir.path() / "keys.json";
  desktop::KeyStore store(file);
  store.save("oxford", "secret-value");
  auto j = nlohmann::json::parse(fs::read_file(file));
  std::string blob = j["oxford"];
  blob[blob.size() / 2] = blob[blob.size() / 2] == 'A' ? 'B' : 'A';  // one flipped bit or more
  j["oxford"] = blob;
  j["context"] = "not base64 !";
  j["number"] = 5;
  fs::write_file_atomic(file, ".keys-", j.dump());
  EXPECT_EQ(store.read("oxford"), "");
  EXPECT_EQ(store.read("context"), "");
  EXPECT_EQ(store.read("number"), "");
  fs::write_file_atomic(file, ".keys-", "{not json");
  EXPECT_EQ(store.read("oxford"), "");
  // Saving over a damaged file starts afresh.
  store.save("context", "fresh");
  EXPECT_EQ(store.read("context"), "fresh");
}

TEST(KeyStore, AFailedSaveLeavesNoTemporary) {
  TempDir dir;
  stdfs::path file = dir.path() / "keys.json";
  stdfs::create_directories(file / "in-the-way");
  desktop::KeyStore store(file);
  EXPECT_THROW(store.save("oxford", "secret"), std::system_error);
  EXPECT_TRUE(names_starting(dir.path(), L".keys-").empty());
  EXPECT_TRUE(stdfs::is_directory(file / "in-the-way"));
}

}  // namespace zemo::wintest
