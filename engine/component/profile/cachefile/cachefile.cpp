/*
 * Keeps key-value buckets in one LMDB file, with a background thread that commits queued changes
 * in batches. Put, Delete and DropBucket number a change, note it in an in-memory overlay and
 * queue it; Get asks the overlay before the file, so a change is seen before it is on disk. After
 * each batch the writer removes from the overlay what it handled. The file is locked and checked
 * before LMDB maps it, and a damaged one is replaced by an empty one. The fake-IP store and the
 * process-wide instance sit on top.
 */
#include "engine/component/profile/cachefile/cachefile.h"

#include <lmdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/common/text/format.h"
#include "engine/component/profile/profile.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"
#include "platform/fileio.h"

namespace zarvo::cachefile {

namespace fs = std::filesystem;

namespace {

// The cache holds the user's selections and fake-IP mappings: theirs only.
constexpr unsigned kFileMode = 0600;
// LMDB must be told this before the environment is opened; opening a bucket beyond it fails with
// MDB_DBS_FULL.
constexpr unsigned kMaxBuckets = 32;

Error MdbError(int rc) { return Error(mdb_strerror(rc)); }

// Codes that say the file is not a sound database of ours: it is replaced.
bool IsInvalidFile(int rc) {
  // Other failures, such as a refused permission, say nothing about the content, so OpenEnv
  // reports them and leaves the file alone.
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND;
}

// Goes from the highest byte down, shifting as it goes: the bytes DE C0 EF BE give 0xBEEFC0DE.
// With n up to 8 the value fits.
uint64_t ReadLE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// LMDB maps the file and trusts its meta pages: a file cut short would fault
// on the first read past its end. So before opening, the meta pages are read
// with ordinary I/O and the file must be as long as the newer one says.
// Layout (64-bit builds): a 16-byte page header, then magic (4), version
// (4), address (8), map size (8), two 48-byte database records (the first
// one's leading 4 bytes hold the page size), last page (8), transaction id (8).
enum class FileCheck { kOk, kInvalid, kVersion, kTruncated };

FileCheck CheckFile(const std::string& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  if (ec || size == 0) return FileCheck::kOk;  // missing or new: LMDB sets it up
  std::ifstream f(path, std::ios::binary);
  // The offsets used below follow from the layout: the page size is at 16 + 4 + 4 + 8 + 8 = 40,
  // the last page at 40 + 2 * 48 = 136.
  constexpr size_t kMetaLen = 16 + 136 + 16;
  unsigned char m0[kMetaLen];
  if (!f.read(reinterpret_cast<char*>(m0), kMetaLen)) return FileCheck::kInvalid;
  if (ReadLE(m0 + 16, 4) != 0xBEEFC0DE) return FileCheck::kInvalid;
  if (ReadLE(m0 + 20, 4) != 1) return FileCheck::kVersion;
  uint64_t psize = ReadLE(m0 + 40, 4);
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6000 & 5999 is not.
  // The check comes first because the size is used below as a seek offset and a divisor.
  if (psize < 512 || psize > (1u << 16) || (psize & (psize - 1)) != 0) return FileCheck::kInvalid;
  if (size < 2 * psize) return FileCheck::kTruncated;
  unsigned char m1[kMetaLen];
  f.seekg(static_cast<std::streamoff>(psize));
  if (!f.read(reinterpret_cast<char*>(m1), kMetaLen)) return FileCheck::kTruncated;
  // LMDB may pick either meta page: both must fit.
  uint64_t last = ReadLE(m0 + 136, 8);
  // A second page without the magic number is left out of the comparison; otherwise the larger
  // page number decides how long the file must be.
  if (ReadLE(m1 + 16, 4) == 0xBEEFC0DE) last = std::max(last, ReadLE(m1 + 136, 8));
  // Pages count from 0, so a last page of 9 with 4096-byte pages needs 10 * 4096 = 40960 bytes.
  // The first test rejects numbers for which that product would wrap around and look small.
  if (last > (UINT64_MAX / psize) - 1 || (last + 1) * psize > size) return FileCheck::kTruncated;
  return FileCheck::kOk;
}

struct Entry {
  std::optional<std::string> value;  // none: deleted
  // Number of the newest change to this key; the entry stays until a batch reaching that number is
  // finished.
  uint64_t seq = 0;
};

// Changes to one bucket that the file may not hold yet. While cleared_seq is not 0, a key without
// an entry counts as absent, whatever the file says.
struct Overlay {
  std::unordered_map<std::string, Entry> entries;
  uint64_t cleared_seq = 0;  // a pending drop of the whole bucket
};

// One queued change. Enqueue gives it its number; done is set when a caller waits for the outcome
// and is null otherwise.
struct Op {
  enum Kind { kPut, kDel, kDrop } kind;
  std::string bucket, key, value;
  uint64_t seq = 0;
  std::shared_ptr<std::promise<Result<void>>> done;
};

}  // namespace

// The locks nest in the order env_mu, dbi_mu, mu. MarkCorrupt takes mu while a reader may hold the
// other two, so code holding mu must release it before touching env_mu, or the two could wait for
// each other.
struct CacheFile::Impl {
  std::string path;
  Options opt;
  std::unique_ptr<platform::FileLock> lock;

  // Shared by every transaction; taken alone to resize, recover or close.
  mutable std::shared_mutex env_mu;
  MDB_env* env = nullptr;
  size_t map_size = 0;
  std::mutex dbi_mu;  // opening database handles is one at a time
  // Handles belong to the open environment, so CloseEnv empties this map along with it.
  std::unordered_map<std::string, MDB_dbi> dbis;

  // The overlay and the queue.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, Overlay> overlay;
  std::vector<Op> queue;
  uint64_t next_seq = 0;
  // Highest number the writer is done with. It moves on after a failed commit too, so Sync does
  // not wait for lost changes; last_error tells how the batch went.
  uint64_t committed_seq = 0;
  std::optional<Error> last_error;
  bool stopping = false;
  // Set while a batch is out of the queue but not yet finished, when an empty queue alone would
  // look like idleness.
  bool writer_busy = false;
  std::atomic<bool> corrupt{false};
  std::thread writer;

  ~Impl() { CloseEnv(); }

  // ---- opening ----

  int OpenEnvOnce() {
    MDB_env* e = nullptr;
    int rc = mdb_env_create(&e);
    if (rc != 0) return rc;
    mdb_env_set_maxdbs(e, kMaxBuckets);
    mdb_env_set_mapsize(e, map_size);
    // MDB_NOSUBDIR makes path the data file itself, with its lock file beside it as path plus
    // "-lock", the name RemoveFile deletes. MDB_NOTLS ties a reader slot to the transaction and
    // not to the thread.
    rc = mdb_env_open(e, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, kFileMode);
    if (rc != 0) {
      // LMDB wants the handle closed even when opening it failed.
      mdb_env_close(e);
      return rc;
    }
    MDB_envinfo info;
    // A file that grew in an earlier run can have a larger map than asked for; Commit must double
    // from the real size.
    if (mdb_env_info(e, &info) == 0 && info.me_mapsize > map_size) map_size = info.me_mapsize;
    env = e;
    return 0;
  }

  // Steps 2 to 4 of opening: lock, check, replace an invalid file, open.
  std::optional<Error> OpenEnv() {
    map_size = opt.initial_map_size;
    // The lock comes before the check, so another holder of it cannot change the file between the
    // check and the mapping.
    if (!lock) {
      auto l = platform::FileLock::Acquire(path, kFileMode, opt.lock_wait);
      if (!l) return l.error();
      lock = std::move(*l);
    }
    int rc = 0;
    // Findings become the matching LMDB codes, so a file refused here and one refused by LMDB take
    // the same path to replacement.
    switch (CheckFile(path)) {
      case FileCheck::kOk: rc = OpenEnvOnce(); break;
      case FileCheck::kInvalid: rc = MDB_INVALID; break;
      case FileCheck::kVersion: rc = MDB_VERSION_MISMATCH; break;
      case FileCheck::kTruncated: rc = MDB_CORRUPTED; break;
    }
    if (rc == 0) return std::nullopt;
    if (!IsInvalidFile(rc)) return MdbError(rc);
    if (auto err = RemoveFile()) {
      log::Warnln("[CacheFile] remove invalid cache file error: %s", err->Text());
      return err;
    }
    log::Infoln("[CacheFile] remove invalid cache file and create new one");
    map_size = opt.initial_map_size;
    rc = OpenEnvOnce();
    if (rc != 0) return MdbError(rc);
    return std::nullopt;
  }

  // Removes the data file and its lock file, and takes the lock on the new
  // (empty) data file.
  std::optional<Error> RemoveFile() {
    std::error_code ec;
    // No environment may have the file open at this point: Recover closes it first, and during
    // opening a refused file has none left.
    fs::remove(path, ec);
    if (ec) return Error::FromCode(ec, "remove " + path);
    fs::remove(path + "-lock", ec);
    // The old lock belongs to the file just removed and would not protect the new one of the same
    // name.
    lock.reset();
    auto l = platform::FileLock::Acquire(path, kFileMode, opt.lock_wait);
    if (!l) return l.error();
    lock = std::move(*l);
    return std::nullopt;
  }

  // May be called repeatedly. Once other threads can use the object, the caller must hold env_mu
  // alone, since closing unmaps memory that readers look at.
  void CloseEnv() {
    if (env) mdb_env_close(env);
    env = nullptr;
    dbis.clear();
  }

  // ---- transactions (env_mu held shared) ----

  // The handle of an existing bucket, for reading.
  std::optional<MDB_dbi> Dbi(const std::string& bucket) {
    std::lock_guard lk(dbi_mu);
    if (auto it = dbis.find(bucket); it != dbis.end()) return it->second;
    MDB_dbi dbi;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return std::nullopt;
    // Without MDB_CREATE a missing bucket is an error, so reading from one that was never written
    // gives nothing and creates nothing.
    int rc = mdb_dbi_open(txn, bucket.c_str(), 0, &dbi);
    if (rc != 0) {
      mdb_txn_abort(txn);
      if (IsInvalidFile(rc)) MarkCorrupt();
      return std::nullopt;
    }
    // Committed although it only read: LMDB keeps a newly opened handle for later transactions on
    // commit and discards it on abort.
    if (mdb_txn_commit(txn) != 0) return std::nullopt;
    dbis.emplace(bucket, dbi);
    return dbi;
  }

  void MarkCorrupt() {
    // Only the call that sets the flag wakes the writer. Taking mu first closes the gap between
    // the writer's test of the flag and its sleep, in which a notification would be lost.
    if (!corrupt.exchange(true)) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }

  std::optional<std::string> DbGet(const std::string& bucket, std::string_view key) {
    std::shared_lock lk(env_mu);
    if (!env) return std::nullopt;
    auto dbi = Dbi(bucket);
    if (!dbi) return std::nullopt;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return std::nullopt;
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    // LMDB refuses empty keys with an error, so such a lookup is answered as not found without
    // asking.
    int rc = key.empty() ? MDB_NOTFOUND : mdb_get(txn, *dbi, &k, &v);
    std::optional<std::string> out;
    // The value points into the mapped file and is valid only until the transaction ends, so it is
    // copied first.
    if (rc == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    if (IsInvalidFile(rc)) MarkCorrupt();
    return out;
  }

  std::map<std::string, std::string> DbAll(const std::string& bucket) {
    std::map<std::string, std::string> out;
    std::shared_lock lk(env_mu);
    if (!env) return out;
    auto dbi = Dbi(bucket);
    if (!dbi) return out;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return out;
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn, *dbi, &cur) == 0) {
      MDB_val k, v;
      int rc;
      // On a fresh cursor MDB_NEXT starts at the first record. The loop ends with MDB_NOTFOUND
      // after the last one, or with an error, which is examined below.
      while ((rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) == 0) {
        out.emplace(std::string(static_cast<const char*>(k.mv_data), k.mv_size),
                    std::string(static_cast<const char*>(v.mv_data), v.mv_size));
      }
      if (IsInvalidFile(rc)) MarkCorrupt();
      mdb_cursor_close(cur);
    }
    mdb_txn_abort(txn);
    return out;
  }

  // One write transaction for the ops; MDB_MAP_FULL comes back to the caller.
  int Apply(const std::vector<Op>& ops, std::vector<std::pair<std::string, MDB_dbi>>& opened) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return rc;
    for (const Op& op : ops) {
      std::optional<MDB_dbi> dbi;
      {
        std::lock_guard lk(dbi_mu);
        if (auto it = dbis.find(op.bucket); it != dbis.end()) dbi = it->second;
      }
      if (!dbi) {
        // Buckets opened earlier in this same transaction are not in dbis yet: their handles
        // become valid for others only if it commits, so Commit publishes them afterwards.
        for (auto& [name, d] : opened) {
          if (name == op.bucket) dbi = d;
        }
      }
      if (!dbi) {
        MDB_dbi d;
        {
          std::lock_guard lk(dbi_mu);
          rc = mdb_dbi_open(txn, op.bucket.c_str(), MDB_CREATE, &d);
        }
        if (rc != 0) break;
        dbi = d;
        opened.emplace_back(op.bucket, d);
      }
      MDB_val k{op.key.size(), const_cast<char*>(op.key.data())};
      if (op.kind == Op::kPut) {
        if (op.key.empty()) continue;  // LMDB refuses empty keys; nothing reads them
        MDB_val v{op.value.size(), const_cast<char*>(op.value.data())};
        rc = mdb_put(txn, *dbi, &k, &v, 0);
      } else if (op.kind == Op::kDel) {
        rc = op.key.empty() ? MDB_NOTFOUND : mdb_del(txn, *dbi, &k, nullptr);
        // Deleting what is not there counts as done; otherwise one such key would abort the whole
        // batch.
        if (rc == MDB_NOTFOUND) rc = 0;
      } else {
        // The 0 empties the bucket and keeps its handle. With 1 LMDB would delete the bucket and
        // close the handle that dbis still holds.
        rc = mdb_drop(txn, *dbi, 0);
      }
      if (rc != 0) break;
    }
    if (rc != 0) {
      // Either all changes of the batch reach the file or none does.
      mdb_txn_abort(txn);
      return rc;
    }
    return mdb_txn_commit(txn);
  }

  Result<void> Commit(const std::vector<Op>& ops) {
    for (int attempt = 0;; attempt++) {
      int rc;
      std::vector<std::pair<std::string, MDB_dbi>> opened;
      {
        std::shared_lock lk(env_mu);
        if (!env) return {};
        rc = Apply(ops, opened);
        if (rc == 0) {
          std::lock_guard dlk(dbi_mu);
          for (auto& [name, d] : opened) dbis.emplace(name, d);
        }
      }
      if (rc == 0) return {};
      // The map is doubled at most eight times, to 256 times its size at the start: 1 MiB could
      // grow to 256 MiB. The aborted batch is then applied again from its first change.
      if (rc == MDB_MAP_FULL && attempt < 8) {
        // LMDB allows resizing only while this process has no transaction active, which holding
        // env_mu alone ensures.
        std::unique_lock lk(env_mu);
        map_size *= 2;
        rc = mdb_env_set_mapsize(env, map_size);
        if (rc == 0) continue;
      }
      if (IsInvalidFile(rc)) MarkCorrupt();
      return Fail(MdbError(rc));
    }
  }

  // A corruption met while running: start again with an empty file.
  void Recover() {
    std::unique_lock lk(env_mu);
    // The flag is cleared before the work, so damage met in the new file is noticed again. Waiting
    // for env_mu has let all running reads finish.
    if (!corrupt.exchange(false) || !env) return;
    CloseEnv();
    std::optional<Error> err;
    if (auto e = RemoveFile()) {
      log::Warnln("[CacheFile] remove invalid cache file error: %s", e->Text());
      err = e;
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      map_size = opt.initial_map_size;
      if (int rc = OpenEnvOnce(); rc != 0) err = MdbError(rc);
    }
    // After a failure env stays null: HasDB turns false and the cache goes on without storage.
    if (err) log::Warnln("[CacheFile] can't open cache file: %s", err->Text());
  }

  void WriterLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !queue.empty() || corrupt.load(); });
      // Recovery comes before the queue, so waiting changes go into the new file. It needs env_mu,
      // hence mu is released around it.
      if (corrupt.load()) {
        lk.unlock();
        Recover();
        lk.lock();
        continue;
      }
      // Stopping takes effect only once the queue is empty, so changes queued before Close are
      // still attempted.
      if (queue.empty() && stopping) return;
      std::vector<Op> ops;
      // The whole queue becomes one transaction, and callers can queue more while it is committed
      // without mu.
      ops.swap(queue);
      writer_busy = true;
      lk.unlock();
      auto r = Commit(ops);
      if (!r) log::Warnln("[CacheFile] write cache to %s failed: %s", path, r.error().Text());
      lk.lock();
      writer_busy = false;
      // The queue is in number order and not empty here, so its last change has the highest
      // number. If a key was put as 5 in this batch and again as 6 during the commit, hi is 5 and
      // the entry with 6 stays in the overlay.
      uint64_t hi = ops.back().seq;
      committed_seq = hi;
      if (!r) {
        last_error = r.error();
      } else {
        last_error.reset();
      }
      // The committed (or lost) writes leave the overlay, unless written again.
      for (const Op& op : ops) {
        auto it = overlay.find(op.bucket);
        if (it == overlay.end()) continue;
        if (op.kind == Op::kDrop) {
          if (it->second.cleared_seq <= hi) it->second.cleared_seq = 0;
        } else if (auto e = it->second.entries.find(op.key); e != it->second.entries.end() && e->second.seq <= hi) {
          it->second.entries.erase(e);
        }
        if (it->second.entries.empty() && it->second.cleared_seq == 0) overlay.erase(it);
      }
      for (Op& op : ops) {
        if (op.done) op.done->set_value(r);
      }
      cv.notify_all();
    }
  }

  // ---- front ----

  void Enqueue(Op op) {
    // Number, overlay and queue change under one lock, so the queue order, the numbers and what
    // readers see agree.
    std::lock_guard lk(mu);
    if (stopping) {
      // The waiting caller must get an answer, as no writer will take this change and DropBucket
      // would block forever.
      if (op.done) op.done->set_value({});
      return;
    }
    op.seq = ++next_seq;
    Overlay& o = overlay[op.bucket];
    if (op.kind == Op::kDrop) {
      // Earlier pending changes are overtaken by the drop. Entries added later stand beside
      // cleared_seq and are found first.
      o.entries.clear();
      o.cleared_seq = op.seq;
    } else {
      Entry& e = o.entries[op.key];
      e.seq = op.seq;
      if (op.kind == Op::kPut) {
        e.value = op.value;
      } else {
        // An entry without a value hides the one still in the file until the deletion is
        // committed.
        e.value.reset();
      }
    }
    queue.push_back(std::move(op));
    cv.notify_all();
  }

  std::optional<std::string> Get(const std::string& bucket, std::string_view key) {
    {
      std::lock_guard lk(mu);
      if (auto it = overlay.find(bucket); it != overlay.end()) {
        // An entry settles the question even when it has no value: that is a pending deletion, and
        // the file must not be asked.
        if (auto e = it->second.entries.find(std::string(key)); e != it->second.entries.end()) return e->second.value;
        if (it->second.cleared_seq != 0) return std::nullopt;
      }
    }
    // mu is released by now. The writer removes an entry only after its commit, so a key gone from
    // the overlay can be looked for in the file.
    return DbGet(bucket, key);
  }
};

CacheFile::CacheFile() : impl_(std::make_unique<Impl>()) {}

// Close joins the writer, which must happen before impl_ and the mutexes it uses are destroyed.
CacheFile::~CacheFile() { (void)Close(); }

std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path, Options opt) {
  std::shared_ptr<CacheFile> c(new CacheFile());
  Impl& d = *c->impl_;
  d.path = path;
  d.opt = opt;
  if (auto err = d.OpenEnv()) {
    log::Warnln("[CacheFile] can't open cache file: %s", err->Text());
    d.CloseEnv();
    d.lock.reset();
    // The caller gets an object even when opening failed; it has no database, so reads find
    // nothing and writes do nothing.
    return c;
  }
  // The reference stays valid because Impl lives on the heap and Close joins the thread before it
  // is destroyed.
  d.writer = std::thread([&d] { d.WriterLoop(); });
  return c;
}

bool CacheFile::HasDB() const {
  std::shared_lock lk(impl_->env_mu);
  return impl_->env != nullptr;
}

const std::string& CacheFile::Path() const { return impl_->path; }

std::optional<std::string> CacheFile::Get(std::string_view bucket, std::string_view key) {
  if (!HasDB()) return std::nullopt;
  return impl_->Get(std::string(bucket), key);
}

void CacheFile::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  if (!HasDB()) return;
  impl_->Enqueue(Op{Op::kPut, std::string(bucket), std::string(key), std::string(value), 0, nullptr});
}

void CacheFile::Delete(std::string_view bucket, std::string_view key) {
  if (!HasDB()) return;
  impl_->Enqueue(Op{Op::kDel, std::string(bucket), std::string(key), {}, 0, nullptr});
}

Result<void> CacheFile::DropBucket(std::string_view bucket) {
  if (!HasDB()) return {};
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto f = done->get_future();
  impl_->Enqueue(Op{Op::kDrop, std::string(bucket), {}, {}, 0, done});
  // Blocks until the writer has handled the drop, together with everything queued before it, so
  // the writer thread itself must not call this.
  return f.get();
}

Result<void> CacheFile::Sync() {
  if (!HasDB()) return {};
  std::unique_lock lk(impl_->mu);
  // Fixes the goal at the moment of the call; changes queued later by other threads do not prolong
  // the wait.
  uint64_t want = impl_->next_seq;
  impl_->cv.wait(lk, [&] { return impl_->committed_seq >= want || (impl_->stopping && impl_->queue.empty() && !impl_->writer_busy); });
  // Holds the outcome of the latest batch, since a later success clears an earlier error.
  if (impl_->last_error) return Fail(*impl_->last_error);
  return {};
}

// Commits in the calling thread, past queue and overlay. A pending change to the same key still
// wins in Get and is written over this value later.
Result<void> CacheFile::PutOneTransaction(std::string_view bucket, std::string_view key, std::string_view value) {
  if (!HasDB()) return {};
  std::vector<Op> ops{Op{Op::kPut, std::string(bucket), std::string(key), std::string(value), 0, nullptr}};
  return impl_->Commit(ops);
}

Result<void> CacheFile::Close() {
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.mu);
    d.stopping = true;
    d.cv.notify_all();
  }
  // Joined without holding mu, which the writer needs to finish its last batch.
  if (d.writer.joinable()) d.writer.join();
  std::unique_lock lk(d.env_mu);
  // The file is closed before its lock is given up, so the next holder does not meet it still open
  // here. A second Close finds nothing to do.
  d.CloseEnv();
  d.lock.reset();
  return {};
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected.load() || !HasDB()) return std::nullopt;
  std::string bucket(kBucketSelected);
  auto m = impl_->DbAll(bucket);
  std::lock_guard lk(impl_->mu);
  if (auto it = impl_->overlay.find(bucket); it != impl_->overlay.end()) {
    // A pending drop voids what was read from the file; the entries hold only what was changed
    // after it, so they are applied next.
    if (it->second.cleared_seq != 0) m.clear();
    for (auto& [k, e] : it->second.entries) {
      if (e.value) {
        m[k] = *e.value;
      } else {
        m.erase(k);
      }
    }
  }
  return m;
}

void CacheFile::SetETagWithHash(std::string_view url, const utils::HashType& hash, std::string_view etag,
                                const text::Time& time) {
  Put(kBucketETag, url, EncodeEtagWithHash(EtagWithHash{hash, std::string(etag), time}));
}

// An unknown address gives a default-constructed result, not an error.
EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  EtagWithHash out;
  if (auto v = Get(kBucketETag, url)) (void)DecodeEtagWithHash(*v, out);
  return out;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  Put(kBucketSubscriptionInfo, name, info);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  return Get(kBucketSubscriptionInfo, name).value_or(std::string());
}

// ---- fake-IP view ----

namespace {

std::string AddrBytes(const netip::Addr& ip) {
  if (!ip.IsValid()) return {};
  if (ip.Is4()) {
    auto b = ip.As4();
    return std::string(reinterpret_cast<const char*>(b.data()), 4);
  }
  auto& b = ip.As16();
  return std::string(reinterpret_cast<const char*>(b.data()), 16);
}

// Reverse of AddrBytes: the length alone tells the family, and any length other than 4 or 16 is no
// address.
std::optional<netip::Addr> AddrFrom(std::string_view v) {
  if (v.size() == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), v.data(), 4);
    return netip::Addr::V4(b);
  }
  if (v.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), v.data(), 16);
    return netip::Addr::V6(b);
  }
  return std::nullopt;
}

// The reserved keys are not host names: a query for a name spelled like one
// must neither read nor overwrite the pool's position.
bool Reserved(std::string_view host) { return host == kKeyOffset || host == kKeyCycle; }

// Keeps both directions in one bucket, host to address bytes and address bytes to host, next to
// the pool's position under two reserved keys.
class FileFakeIpStore final : public fakeip::FakeIpStore {
 public:
  FileFakeIpStore(std::shared_ptr<CacheFile> cache, std::string bucket)
      : cache_(std::move(cache)), bucket_(std::move(bucket)) {}

  std::optional<netip::Addr> GetByHost(std::string_view host) override {
    if (Reserved(host)) return std::nullopt;
    auto v = cache_->Get(bucket_, host);
    if (!v) return std::nullopt;
    return AddrFrom(*v);
  }
  void PutByHost(std::string_view host, const netip::Addr& ip) override {
    if (Reserved(host)) return;
    cache_->Put(bucket_, host, AddrBytes(ip));
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override { return cache_->Get(bucket_, AddrBytes(ip)); }
  void PutByIP(const netip::Addr& ip, std::string_view host) override { cache_->Put(bucket_, AddrBytes(ip), host); }
  void DelByIP(const netip::Addr& ip) override {
    std::string key = AddrBytes(ip);
    // Read before the deletion, because this record is the only way from the address to its host
    // key.
    auto host = cache_->Get(bucket_, key);
    cache_->Delete(bucket_, key);
    if (host && !host->empty() && !Reserved(*host)) cache_->Delete(bucket_, *host);
  }
  // The pool's position lies in the same bucket and goes with the mappings.
  Result<void> FlushFakeIP() override { return cache_->DropBucket(bucket_); }
  std::optional<fakeip::PoolState> GetPoolState() override {
    auto off = cache_->Get(bucket_, kKeyOffset);
    if (!off) return std::nullopt;
    auto addr = AddrFrom(*off);
    if (!addr) return std::nullopt;
    // The presence of the cycle key is the flag; its value is not looked at.
    return fakeip::PoolState{*addr, cache_->Get(bucket_, kKeyCycle).has_value()};
  }
  void PutPoolState(const fakeip::PoolState& state) override {
    cache_->Put(bucket_, kKeyOffset, AddrBytes(state.offset));
    if (state.cycle) {
      cache_->Put(bucket_, kKeyCycle, AddrBytes(state.offset));
    } else {
      // Has to be deleted and not overwritten, since GetPoolState takes any value here for true.
      cache_->Delete(bucket_, kKeyCycle);
    }
  }

 private:
  std::shared_ptr<CacheFile> cache_;
  std::string bucket_;
};

}  // namespace

fakeip::FakeIpStorePtr CacheFile::FakeIpStore(std::string_view bucket) {
  // The store shares ownership, so the cache file stays open as long as a store uses it.
  return std::make_shared<FileFakeIpStore>(shared_from_this(), std::string(bucket));
}

std::shared_ptr<CacheFile> Cache() {
  // Opened by the first call, once even among several threads; the path is read then, so later
  // changes to it have no effect.
  static std::shared_ptr<CacheFile> instance = CacheFile::Open(path::Path().Cache());
  return instance;
}

void InstallFakeIpStore() {
  // The cache is reached when a store is asked for, so installing the opener does not open the
  // file.
  fakeip::SetFakeIpStoreOpener([](std::string_view bucket) { return Cache()->FakeIpStore(bucket); });
}

}  // namespace zarvo::cachefile
