// Owners of what Win32 calls hand out, shared by the Win32 files here.
#pragma once

#include <windows.h>

#include <memory>

namespace zarvo::desktop {

// Frees what LocalAlloc-style Win32 calls return.
struct LocalFreer {
  void operator()(void* p) const {
    if (p) LocalFree(p);
  }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreer>;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace zarvo::desktop
