// The memory-mapped model file on Windows.
#include <gtest/gtest.h>

#include <fstream>

#include "common/platform/mapped_file.h"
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

}  // namespace zemo::wintest
