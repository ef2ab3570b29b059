/*
 * Reads and writes the zstd-compressed binary form of domain and IP-CIDR rule sets. For reading,
 * RulesHrsParse puts an istream over ZstdInBuf, and ReadHrs checks the header before the strategy
 * loads the body. ConvertToHrs parses its input into a new strategy, then lists HRS input as text
 * or writes other input as header and body through ZstdOutBuf. Both buffers keep their first
 * error, because a stream by itself tells only that it failed, not why.
 */
#include "engine/rules/provider/hrs.h"

#include <zstd.h>

#include <array>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>

#include "engine/common/text/format.h"
#include "engine/component/trie/bin.h"

namespace zarvo::rules::provider {
namespace {

namespace bin = trie::bin;

constexpr std::array<uint8_t, 4> kMagic = {'H', 'R', 'S', 0x01};

const Error& ErrInvalidFormat() {
  static const Error e("invalid format");
  return e;
}

Error ZstdError(size_t code) { return text::Errorf("zstd: %s", ZSTD_getErrorName(code)); }

// Decompresses in slices as the reader asks for bytes. A failure ends the
// stream and is kept: the read reports it instead of a plain end of data.
class ZstdInBuf final : public std::streambuf {
 public:
  // The source bytes are not copied, so they must outlive the buffer. A failed context allocation
  // leaves ctx_ null and is reported by the first underflow.
  explicit ZstdInBuf(std::string_view src) : ctx_(ZSTD_createDCtx()), in_{src.data(), src.size(), 0} {}
  ~ZstdInBuf() override { ZSTD_freeDCtx(ctx_); }
  const std::optional<Error>& error() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Loops because a decompress call may consume input, such as a frame header, without yielding
    // a byte, and returning then would look like the end of data.
    while (!err_) {
      if (!ctx_) {
        err_ = Error("zstd: out of memory");
        break;
      }
      // Both conditions are needed: input left after a finished frame starts another frame, and an
      // unfinished frame may still hold output once the input is used up.
      if (in_.pos == in_.size && frame_done_) break;
      const size_t before = in_.pos;
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      size_t r = ZSTD_decompressStream(ctx_, &out, &in_);
      if (ZSTD_isError(r)) {
        err_ = ZstdError(r);
        break;
      }
      frame_done_ = r == 0;
      if (out.pos == 0 && in_.pos == before && !frame_done_) {
        // The input ended inside a frame.
        err_ = errs::UnexpectedEOF();
        break;
      }
      if (out.pos > 0) {
        // Each slice overwrites the one before, so the stream can only be read forwards.
        setg(buf_.data(), buf_.data(), buf_.data() + out.pos);
        return traits_type::to_int_type(*gptr());
      }
    }
    return traits_type::eof();
  }

 private:
  ZSTD_DCtx* ctx_;
  ZSTD_inBuffer in_;
  bool frame_done_ = true;  // empty input holds no frame to finish
  std::array<char, 64 * 1024> buf_;
  std::optional<Error> err_;
};

// Compresses everything written into one frame on the destination stream.
class ZstdOutBuf final : public std::streambuf {
 public:
  explicit ZstdOutBuf(std::ostream& dst) : dst_(dst), ctx_(ZSTD_createCCtx()) { setp(buf_.data(), buf_.data() + buf_.size()); }
  // Freeing the context does not end the frame; bytes still buffered are lost unless Close ran
  // first.
  ~ZstdOutBuf() override { ZSTD_freeCCtx(ctx_); }

  // Flushes and ends the frame; the first error of the whole stream.
  Result<void> Close() {
    // The flag keeps a second Close from writing another, empty frame, while a stored error is
    // still returned each time.
    if (!closed_) {
      closed_ = true;
      Pump(ZSTD_e_end);
    }
    if (err_) return Fail(*err_);
    return {};
  }

 protected:
  int_type overflow(int_type ch) override {
    // Pump must empty the buffer first, as ch has no room until the put pointers are reset.
    if (!Pump(ZSTD_e_continue)) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  // A flush makes everything written so far decodable but leaves the frame open; only Close ends
  // it.
  int sync() override { return Pump(ZSTD_e_flush) ? 0 : -1; }

 private:
  bool Pump(ZSTD_EndDirective mode) {
    if (err_) return false;
    if (!ctx_) {
      err_ = Error("zstd: out of memory");
      return false;
    }
    ZSTD_inBuffer in{buf_.data(), static_cast<size_t>(pptr() - pbase()), 0};
    for (;;) {
      std::array<char, 16 * 1024> out;
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      size_t left = ZSTD_compressStream2(ctx_, &o, &in, mode);
      if (ZSTD_isError(left)) {
        err_ = ZstdError(left);
        return false;
      }
      dst_.write(out.data(), static_cast<std::streamsize>(o.pos));
      if (!dst_) {
        err_ = Error("short write");
        return false;
      }
      // When continuing, it is enough that zstd took the input, which it may hold back. A flush or
      // end must repeat until zero bytes remain inside: 65536 incompressible bytes need at least
      // four rounds of 16384.
      bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
      if (done) break;
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }

  std::ostream& dst_;
  ZSTD_CCtx* ctx_;
  std::array<char, 64 * 1024> buf_;
  std::optional<Error> err_;
  bool closed_ = false;
};

// These values are stored in files, so changing one makes existing files fail the behaviour check
// in ReadHrs.
uint8_t BehaviorByte(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain:
      return 0;
    case RuleBehavior::IPCIDR:
      return 1;
    case RuleBehavior::Classical:
      return 2;
  }
  return 255;
}

Result<void> ReadHrs(std::istream& in, HrsRuleStrategy& s) {
  static const Error bad_magic("invalid HrsMagic bytes");
  static const Error bad_behavior("invalid behavior");
  std::array<uint8_t, 4> magic;
  if (auto r = bin::ReadFull(in, magic); !r) return r;
  if (magic != kMagic) return Fail(bad_magic);
  auto behavior = bin::ReadByte(in);
  if (!behavior) return Fail(behavior.error());
  // Keeps a file from loading into the wrong kind of strategy: a domain file holds 0, while an
  // IP-CIDR strategy expects 1.
  if (*behavior != BehaviorByte(s.Behavior())) return Fail(bad_behavior);
  auto count = bin::ReadI64(in);
  if (!count) return Fail(count.error());
  auto extra = bin::ReadI64(in);
  if (!extra) return Fail(extra.error());
  // Must come before the cast, which would turn -1 into a skip of 2^64-1 bytes.
  if (*extra < 0) return Fail(bin::ErrLength());
  if (auto r = bin::Skip(in, static_cast<uint64_t>(*extra)); !r) return r;
  return s.FromHrs(in, *count);
}

}  // namespace

Result<void> RulesHrsParse(std::string_view content, RuleStrategy& s) {
  auto* hrs = dynamic_cast<HrsRuleStrategy*>(&s);
  if (!hrs) return Fail(ErrInvalidFormat());
  ZstdInBuf buf(content);
  std::istream in(&buf);
  auto r = ReadHrs(in, *hrs);
  // A read that ran dry because the stream was damaged reports why.
  if (!r && buf.error()) return Fail(*buf.error());
  return r;
}

Result<void> ConvertToHrs(std::string_view content, RuleBehavior behavior, RuleFormat format, std::ostream& out) {
  if (behavior == RuleBehavior::Classical) return Fail(ErrInvalidFormat());
  auto s = NewStrategy(behavior, nullptr);
  if (!s) return Fail(ErrInvalidFormat());
  if (auto r = RulesParse(content, *s, format); !r) return r;
  // Nothing has been written to out yet, so input without a usable rule leaves it untouched.
  if (s->Count() == 0) {
    static const Error e("empty rule");
    return Fail(e);
  }
  // The cast is unchecked and relies on NewStrategy giving an HrsRuleStrategy for both behaviours
  // that get this far.
  auto& hrs = static_cast<HrsRuleStrategy&>(*s);
  if (format == RuleFormat::HrsRule) {
    hrs.DumpHrs([&](std::string_view entry) {
      out << entry << '\n';
      return static_cast<bool>(out);
    });
    return {};
  }
  ZstdOutBuf zbuf(out);
  std::ostream z(&zbuf);
  z.write(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  z.put(static_cast<char>(BehaviorByte(behavior)));
  // Count, then a zero extra length, in the order ReadHrs expects; the header is 4 + 1 + 8 + 8 =
  // 21 bytes before compression.
  bin::PutU64(z, static_cast<uint64_t>(s->Count()));
  bin::PutU64(z, 0);
  Result<void> r = hrs.WriteHrs(z);
  z.flush();
  // Runs even if WriteHrs failed. The header writes above go unchecked, so their errors surface
  // here, though a WriteHrs error takes precedence. On failure out may already hold part of a
  // file.
  Result<void> closed = zbuf.Close();
  if (!r) return r;
  return closed;
}

}  // namespace zarvo::rules::provider
