#include "core-adapter/diagnosis/wire.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

using enum plainHandshakePhase;

// Reply bytes a phase collects before it can be judged; 0: none.
size_t replyBytes(plainHandshakePhase p) {
  switch (p) {
    case phaseHTTPStatus:
      return 12;
    case phaseSOCKSMethod:
      return 2;
    case phaseSOCKSAuthReply:
      return 2;
    case phaseSOCKSConnect:
      return 3;
    default:
      return 0;
  }
}

bool asciiDigit(uint8_t b) { return b >= '0' && b <= '9'; }

}  // namespace

const char* socksReplyText(uint8_t rep) {
  switch (rep) {
    case 0x01:
      return "一般性错误";
    case 0x02:
      return "规则禁止连接";
    case 0x03:
      return "网络不可达";
    case 0x04:
      return "主机不可达";
    case 0x05:
      return "连接被拒绝";
    case 0x06:
      return "TTL 超时";
    case 0x07:
      return "不支持该命令";
    case 0x08:
      return "不支持该地址类型";
    default:
      return "未知错误";
  }
}

void plainHandshakeWire::event(const char* id, const char* status, std::string message) {
  emitEvent(emit_, now_, id, status, std::move(message));
}

void plainHandshakeWire::inspect(bool sent, std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::lock_guard lock(mu_);
  if (phase_ == phaseAccepted || phase_ == phaseDone) return;
  if (sent) {
    this->sent(data);
    return;
  }
  const size_t n = replyBytes(phase_);
  if (n == 0 || size_ >= n) return;  // a status line that was not one stays unparsed
  const size_t take = std::min(data.size(), n - size_);
  std::copy_n(data.begin(), take, prefix_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += take;
  if (size_ < n) return;
  reply();
}

void plainHandshakeWire::reply() {
  const auto& p = prefix_;
  switch (phase_) {
    case phaseHTTPStatus: {
      // "HTTP/1.x NNN": the minor version may be any byte.
      if (std::string_view(reinterpret_cast<const char*>(p.data()), 7) != "HTTP/1." || p[8] != ' ' ||
          !asciiDigit(p[9]) || !asciiDigit(p[10]) || !asciiDigit(p[11]))
        return;
      const int code = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
      if (code == 200) {
        phase_ = phaseAccepted;
        event("protocol", "running", "HTTP 代理已返回 200，内核正在读取 CONNECT 应答头");
      } else if (code == 407) {
        phase_ = phaseDone;
        event("authentication", "error", "HTTP 代理返回 407，要求代理身份验证");
      } else {
        phase_ = phaseDone;
        event("protocol", "error", fmt::format("HTTP CONNECT 被拒绝，代理返回 {}", code));
      }
      return;
    }
    case phaseSOCKSMethod:
      if (p[0] != 5) {
        phase_ = phaseDone;
        event("protocol", "error", "代理应答的版本不是 SOCKS5");
      } else if (p[1] == 0x00) {
        phase_ = phaseSOCKSReady;
        event("protocol", "running", "SOCKS5 服务端选择免认证");
      } else if (p[1] == 0x02) {
        phase_ = phaseSOCKSAuth;
        event("authentication", "running", "SOCKS5 服务端选择用户名和密码认证");
      } else {
        phase_ = phaseDone;
        event("authentication", "error", fmt::format("SOCKS5 认证方法不匹配，服务端返回 0x{:02x}", p[1]));
      }
      return;
    case phaseSOCKSAuthReply:
      if (p[0] != 1) {
        phase_ = phaseDone;
        event("authentication", "error", "SOCKS5 用户名密码认证应答版本异常");
      } else if (p[1] == 0) {
        phase_ = phaseSOCKSReady;
        event("authentication", "ok", "SOCKS5 服务端已确认凭据，状态码 0x00");
      } else {
        phase_ = phaseDone;
        event("authentication", "error", fmt::format("SOCKS5 服务端拒绝凭据，状态码 0x{:02x}", p[1]));
      }
      return;
    case phaseSOCKSConnect:
      if (p[0] != 5 || p[2] != 0) {
        phase_ = phaseDone;
        event("protocol", "error", "SOCKS5 CONNECT 应答头格式错误");
      } else if (p[1] == 0) {
        phase_ = phaseAccepted;
        event("protocol", "running", "SOCKS5 CONNECT 收到 REP 0x00，内核正在读取绑定地址");
      } else {
        phase_ = phaseDone;
        event("protocol", "error",
              fmt::format("SOCKS5 CONNECT 被拒绝，REP 0x{:02x}（{}）", p[1], socksReplyText(p[1])));
      }
      return;
    default:
      return;
  }
}

void plainHandshakeWire::sent(std::span<const uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  switch (phase_) {
    case phaseStart:
      if (http_) {
        if (!text.starts_with("CONNECT ")) return;
        phase_ = phaseHTTPStatus;
        size_ = 0;
        event("protocol", "running", "已向 HTTP 代理发送 CONNECT，等待代理应答");
        // Only this write's header names count; none are trimmed.
        for (std::string_view rest = text;;) {
          const size_t eol = rest.find("\r\n");
          const std::string_view line = rest.substr(0, eol);
          if (const size_t colon = line.find(':');
              colon != std::string_view::npos &&
              text::AsciiEqualFold(line.substr(0, colon), "Proxy-Authorization")) {
            httpAuth_ = true;
            event("authentication", "running", "CONNECT 已携带代理授权头，等待代理应答");
            return;
          }
          if (eol == std::string_view::npos) return;
          rest.remove_prefix(eol + 2);
        }
      }
      if (data.size() == 3 && data[0] == 0x05 && data[1] == 0x01) {
        phase_ = phaseSOCKSMethod;
        size_ = 0;
        event("protocol", "running",
              fmt::format("已发送 SOCKS5 方法协商，提供 0x{:02x}，等待服务端选择", data[2]));
      }
      return;
    case phaseSOCKSAuth:
      if (data[0] != 0x01) return;
      phase_ = phaseSOCKSAuthReply;
      size_ = 0;
      event("authentication", "running", "已发送 SOCKS5 凭据，等待服务端认证应答");
      return;
    case phaseSOCKSReady:
      if (data.size() < 3 || data[0] != 0x05 || data[1] != 0x01 || data[2] != 0x00) return;
      phase_ = phaseSOCKSConnect;
      size_ = 0;
      event("protocol", "running", "已向 SOCKS5 服务端发送 CONNECT，等待转发应答");
      return;
    default:
      return;
  }
}

void plainHandshakeWire::finish(const Error* err) {
  std::lock_guard lock(mu_);
  const auto old = phase_;
  phase_ = phaseDone;
  if (err) {
    switch (old) {
      case phaseHTTPStatus:
      case phaseSOCKSConnect:
      case phaseAccepted:
        event("protocol", "error", "连接结束前未收到完整有效的 CONNECT 应答");
        return;
      case phaseSOCKSMethod:
        event("protocol", "error", "连接结束前未收到完整的 SOCKS5 方法选择应答");
        return;
      case phaseSOCKSAuth:
      case phaseSOCKSAuthReply:
        event("authentication", "error", "未能完成 SOCKS5 认证交换，未取得服务端的认证结论");
        return;
      default:
        return;
    }
  }
  if (old != phaseAccepted) return;
  if (!http_) {
    event("protocol", "ok", "SOCKS5 CONNECT 应答及绑定地址已完整读取，REP 0x00");
    return;
  }
  event("protocol", "ok", "HTTP CONNECT 200 应答头已完整读取");
  if (httpAuth_) event("authentication", "ok", "代理接受了本次携带授权头的 CONNECT 请求");
}

}  // namespace zarvo::coreadapter::diagnosis
