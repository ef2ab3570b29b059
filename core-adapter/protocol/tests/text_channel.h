// A channel over a fixed text for line protocol tests.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "platform/localipc.h"

namespace zarvo::coreadapter::protocol {

// A channel over a fixed text, handed out in small reads.
class TextChannel final : public platform::ByteChannel {
 public:
  explicit TextChannel(std::string text, size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    max_read_ = std::max(max_read_, buf.size());
    return n;
  }
  Result<void> WriteAll(std::string_view b) override {
    written_ += b;
    return {};
  }
  void Close() override {}
  std::string written_;
  size_t max_read_ = 0;

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace zarvo::coreadapter::protocol
