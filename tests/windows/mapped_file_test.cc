// The memory-mapped model file on Windows.
#include <gtest/gtest.h>

#include <fstream>

#include "common/platform/mapped_file.h"
#include "common/platform/self.h"
#include "support.h"

namespace zemo::wintest {

namespace stdfs = std::filesystem;

TEST(MappedFile, MapsTheWholeFileOnANonAsciiPath) {
  TempDir dir;
  stdfs::path p = dir.path() / "模型.bin";
  std::string bytes(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) ^ (i >> 8));
  std::ofstream(p, std::ios::binary) << bytes;
  platform::MappedFile m(narrow(p.wstring()));
  ASSERT_EQ(m.size(), bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), bytes);

  // While mapped nobody rewrites the file under the view.
  HANDLE w = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
  EXPECT_FALSE(m.changed());

  // The store can take the package away under the view, folder and file
  // (a removal renames the folder first): the view keeps the content.
  stdfs::path package = dir.path() / L"读者 名";
  stdfs::create_directory(package);
  ASSERT_TRUE(::MoveFileExW(p.c_str(), (package / "model.bin").c_str(), 0)) << ::GetLastError();
  ASSERT_TRUE(::MoveFileExW(package.c_str(), (dir.path() / L".remove-包").c_str(), 0)) << ::GetLastError();
  p = dir.path() / L".remove-包" / "model.bin";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), bytes);

  // Moving keeps the one view; the moved-from object holds nothing.
  platform::MappedFile moved(std::move(m));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(moved.size(), bytes.size());
  EXPECT_EQ(moved.data()[100], static_cast<std::uint8_t>(bytes[100]));
  platform::MappedFile assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data()[bytes.size() - 1], static_cast<std::uint8_t>(bytes.back()));
  assigned = platform::MappedFile();
  // Everything released: the file can go.
  EXPECT_TRUE(stdfs::remove(p));
}

TEST(MappedFile, EmptyMissingAndFolderPaths) {
  TempDir dir;
  stdfs::path empty = dir.path() / "empty.bin";
  std::ofstream(empty, std::ios::binary).close();
  platform::MappedFile m(narrow(empty.wstring()));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_THROW(platform::MappedFile(narrow((dir.path() / "missing.bin").wstring())), std::runtime_error);
  EXPECT_THROW(platform::MappedFile(narrow(dir.path().wstring())), std::runtime_error);
  EXPECT_THROW(platform::MappedFile(std::string("bad\xff.bin")), std::runtime_error);
}

// Values that hold paths come through in UTF-8 whatever the ANSI code page.
TEST(Environment, ValuesInUtf8) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZEMO_TEST_PATH", L"C:\\Users\\读者 名\\ca.pem"));
  EXPECT_EQ(platform::environment_utf8("ZEMO_TEST_PATH"), "C:\\Users\\\xe8\xaf\xbb\xe8\x80\x85 \xe5\x90\x8d\\ca.pem");
  std::wstring long_value(5000, L'\x00e9');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZEMO_TEST_PATH", long_value.c_str()));
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(platform::environment_utf8("ZEMO_TEST_PATH"), expected);
  ::SetEnvironmentVariableW(L"ZEMO_TEST_PATH", nullptr);
  EXPECT_EQ(platform::environment_utf8("ZEMO_TEST_PATH"), "");
}

}  // namespace zemo::wintest
