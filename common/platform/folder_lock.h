// A lock on a folder that says "a live process is using this". The system
// drops it when the holder ends, however it ends (SIGKILL, a power cut
// leaves no process at all), so a folder nobody can lock is in use and one
// that can be locked was abandoned. flock on POSIX; on Windows an open
// handle that shares neither writing nor deleting.
//
// Locks are per lock object, not per process: a second FolderLock of the
// same process on a held folder fails too. Child processes never inherit
// one.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zemo::platform {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FolderLock& operator=(FolderLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock on `folder` without waiting. Not held when someone holds
  // it already, when there is no folder there (any more), or when the folder
  // was removed while the lock was being taken.
  static FolderLock try_lock(const std::filesystem::path& folder);

  bool held() const { return handle_ != kNone; }
  void release() noexcept;

  // Removes `folder` (the locked one) with everything in it and releases
  // the lock, in the order that lets nobody else take the folder over
  // meanwhile. False, the lock released all the same, when something could
  // not be removed.
  bool remove_and_release(const std::filesystem::path& folder) noexcept;

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

}  // namespace zemo::platform
