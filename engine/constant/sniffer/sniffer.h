// The kinds of protocol sniffers that find a flow's destination name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zarvo::constant::sniffer {

enum class Type : uint8_t { TLS, HTTP, QUIC };

// Every kind, in the order the dispatcher runs them.
inline constexpr std::array<Type, 3> kList = {Type::TLS, Type::HTTP, Type::QUIC};

// "TLS", "HTTP", "QUIC"; "Unknown" for any other value.
constexpr std::string_view String(Type t) noexcept {
  switch (t) {
    case Type::TLS:
      return "TLS";
    case Type::HTTP:
      return "HTTP";
    case Type::QUIC:
      return "QUIC";
  }
  return "Unknown";
}

}  // namespace zarvo::constant::sniffer
