// The padding scheme: a key-value text that says how the preamble and the
// first carrier writes of each session are cut and padded, its factory, and
// the atomically replaceable reference a client or a server listener shares
// with all its sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::anytls {

// Key-value text: "key=value" lines joined by line feeds. Nothing is
// trimmed; a later key wins; lines without "=" are ignored.
using StringMap = std::map<std::string, std::string>;
std::string ToBytes(const StringMap& m);
StringMap StringMapFromBytes(std::string_view text);

// MD5 of a text, 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);

// The stop-if-done mark in a size list.
inline constexpr int64_t kCheckMark = -1;

// The default scheme, 137 bytes, the same for clients and servers.
std::string_view DefaultPaddingScheme();

class PaddingFactory {
 public:
  // Nothing for a text without entries or without a decimal "stop".
  static std::shared_ptr<const PaddingFactory> New(std::string_view scheme);

  // The sizes for packet p: drawn sizes, and kCheckMark for "c"; empty when
  // the scheme has no line for p.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;

  const std::string& RawScheme() const { return raw_; }
  uint32_t Stop() const { return stop_; }
  // MD5 of the raw text, 32 lower-case hexadecimal digits.
  const std::string& Md5() const { return md5_; }

 private:
  PaddingFactory() = default;
  StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// One owner's current scheme, read and replaced atomically.
class PaddingRef {
 public:
  PaddingRef();  // the default scheme
  PaddingFactoryPtr Load() const { return cur_.load(std::memory_order_acquire); }
  void Store(PaddingFactoryPtr f) { cur_.store(std::move(f), std::memory_order_release); }

 private:
  std::atomic<PaddingFactoryPtr> cur_;
};
using PaddingRefPtr = std::shared_ptr<PaddingRef>;

// Installs the scheme when it makes a factory; false leaves ref unchanged.
bool UpdatePaddingScheme(std::string_view scheme, PaddingRef& ref);

// The preamble's padding length for a scheme: the first entry of packet 0
// when it is a positive size, else 0; never more than the room a 16 KiB
// preamble buffer leaves after the 34-byte header.
inline constexpr size_t kMaxPreamblePadding = 16384 - 34;
size_t PreamblePadding(const PaddingFactory& f);

}  // namespace zarvo::anytls
