#include <windows.h>

#include <system_error>

#include "common/platform/files.h"
#include "common/platform/folder_lock.h"

namespace zemo::platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

void FolderLock::release() noexcept {
  if (handle_ == kNone) return;
  ::CloseHandle(as_handle(handle_));
  handle_ = kNone;
}

FolderLock FolderLock::try_lock(const std::filesystem::path& folder) {
  // The right to add files, which nobody else's open may share, and the
  // right to list, shared for reading only: a second lock (asking the same)
  // fails with a sharing violation, and so does every opener asking for
  // write or delete access, so the folder can be neither removed nor renamed
  // nor locked again; listing it (read access, everything shared) works.
  // Files inside it are opened without opening the folder and stay usable.
  // Not inheritable (no security attributes).
  HANDLE h = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FolderLock();
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(h);
    return FolderLock();
  }
  return FolderLock(reinterpret_cast<std::intptr_t>(h));
}

bool FolderLock::remove_and_release(const std::filesystem::path& folder) noexcept {
  if (handle_ == kNone) return false;
  // Our own handle does not share deleting, so it has to go first. Nobody
  // takes the folder over in the gap: a folder is only ever locked anew just
  // after it was made, empty, under a fresh name; a sweep that locks this
  // one in the gap removes it too.
  release();
  return remove_tree(folder);
}

}  // namespace zemo::platform
