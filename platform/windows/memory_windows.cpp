#include <windows.h>

#include <cstring>
#include <system_error>

#include "platform/memory.h"

namespace zarvo::platform {

namespace {

// The 72-byte counters block of the process status library.
struct MemoryCounters {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
static_assert(sizeof(void*) != 8 || sizeof(MemoryCounters) == 72);

using GetProcessMemoryInfoFn = BOOL(WINAPI*)(HANDLE, MemoryCounters*, DWORD);

Error LastError() {
  return Error::FromCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

// Looked up once, from the system folder only.
const Result<GetProcessMemoryInfoFn>& Api() {
  static const Result<GetProcessMemoryInfoFn> api = []() -> Result<GetProcessMemoryInfoFn> {
    HMODULE dll = ::LoadLibraryExW(L"psapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return Fail(Errorf("LoadLibrary psapi.dll failed: {}", LastError()));
    FARPROC p = ::GetProcAddress(dll, "GetProcessMemoryInfo");
    if (!p) return Fail(Errorf("GetProcAddress of GetProcessMemoryInfo failed: {}", LastError()));
    return reinterpret_cast<GetProcessMemoryInfoFn>(reinterpret_cast<void*>(p));
  }();
  return api;
}

}  // namespace

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  const auto& api = Api();
  if (!api) return Fail(api.error());
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return Fail(LastError());
  MemoryCounters mc{};
  mc.cb = sizeof(mc);
  const BOOL ok = (*api)(h, &mc, sizeof(mc));
  const DWORD code = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return Fail(Error::FromCode(std::error_code(static_cast<int>(code), std::system_category())));
  return MemoryInfoStat{static_cast<uint64_t>(mc.WorkingSetSize), static_cast<uint64_t>(mc.PagefileUsage)};
}

int32_t CurrentPid() { return static_cast<int32_t>(::GetCurrentProcessId()); }

// The Windows heap has no such switches; its low-fragmentation heap
// already keeps freed blocks for reuse.
void TuneAllocatorForServer() {}

// The process heap's figures would need a walk of the whole heap; the
// releaser stays idle.
std::optional<HeapUsage> GetHeapUsage() { return std::nullopt; }

void ReleaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

struct FreedMemoryReleaser::State {};

FreedMemoryReleaser::FreedMemoryReleaser(Options) : st_(std::make_unique<State>()) {}

FreedMemoryReleaser::~FreedMemoryReleaser() = default;

size_t PageRound(size_t bytes) {
  static const size_t page = [] {
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    return static_cast<size_t>(si.dwPageSize);
  }();
  return (bytes + page - 1) / page * page;
}

void* MapPages(size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void* RemapPages(void* p, size_t old_bytes, size_t new_bytes) {
  void* q = MapPages(new_bytes);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old_bytes < new_bytes ? old_bytes : new_bytes);
  UnmapPages(p, old_bytes);
  return q;
}

void UnmapPages(void* p, size_t) { ::VirtualFree(p, 0, MEM_RELEASE); }

Result<void> LimitDataSize(uint64_t bytes) {
  // The job is never closed: it lives as long as the process in it.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return Fail(Errorf("CreateJobObject: error {}", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  info.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess()))
    return Fail(Errorf("job memory limit: error {}", ::GetLastError()));
  return {};
}

}  // namespace zarvo::platform
