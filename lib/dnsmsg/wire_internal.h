// The packer shared by Pack and Truncate (not part of the package's API).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "lib/dnsmsg/msg.h"

namespace zarvo::dnsmsg::detail {

class Packer {
 public:
  explicit Packer(bool compress) : compress_(compress) {}

  void Header(const MsgHdr& h, size_t qd, size_t an, size_t ns, size_t ar, int low_rcode);
  Result<void> Question(const dnsmsg::Question& q);
  // ttl_override replaces the record's TTL (the OPT record's extended rcode).
  Result<void> Record(const RR& rr, std::optional<uint32_t> ttl_override = std::nullopt);

  size_t Size() const { return buf_.size(); }
  std::vector<uint8_t> Take() { return std::move(buf_); }

  Result<void> Name(std::string_view name, bool may_compress);
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void Bytes(std::string_view b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

 private:
  Result<void> RData(const RR& rr);
  Result<void> Svcb(const SvcbData& d);
  Result<void> Opt(const OPT& o);

  bool compress_;
  std::vector<uint8_t> buf_;
  // Wire form of a name suffix -> offset where it was written.
  std::unordered_map<std::string, uint16_t> table_;
};

// The uncompressed wire length of one record (0 when it cannot be packed).
size_t RecordLen(const RR& rr);

}  // namespace zarvo::dnsmsg::detail
