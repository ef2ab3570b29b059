// Printf-style formatting with Go's verbs, decided at run time, so that error
// texts and log lines can be written exactly as they read:
//
//   text::Sprintf("proxy %q not found", name)
//   text::Errorf("read %s: %w", what, err)   // err stays reachable through Is()
//
// Arguments are captured by reference into a small tagged value (no C
// varargs), so a wrong verb prints Go's "%!d(string=x)" instead of crashing.
// Supported: %v %+v %s %q %d %b %o %O %x %X %c %U %t %f %F %e %E %g %G %p %T
// %w %%, flags "+-# 0", widths and precisions (also "*"), explicit argument
// indexes ("%[2]d %[1]d", "%[2]*[1]d"; a bad one prints "%!d(BADINDEX)").
// Floats also take %b ("4503599627370496p-52") and %x %X ("0x1.8p+01").
// %#v prints Go syntax ("[]int{1, 2}", "0x7", "\"a\"",
// "map[string]int{\"a\":1}"); %+v prints numbers without a sign.
//
// Types describe themselves through GoFormatter<T> (a specialisation with
// `static void Format(State&, const T&, char verb)` and
// `static std::string TypeName()`) or, failing that, through a String() or
// ToString() member (Go's Stringer). Sequences print as "[a b]", maps as
// "map[k:v]" with sorted keys, null pointers and nullptr as "<nil>".
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::text {

class Arg;

// The flags, width and precision of one verb. With %v the '+' and '#'
// flags move to plus_v and sharp_v, as in Go: they ask for field names and
// Go syntax ("%#v" of 7u is "0x7"), not for a sign or an alternate form
// ("%+v" of 5 is "5").
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

// Where a verb prints to; custom formatters receive it.
class State {
 public:
  State(std::string& out, Spec spec) : out_(out), spec_(spec) {}
  const Spec& spec() const { return spec_; }
  std::string& out() { return out_; }
  // Writes s padded to the width.
  void Pad(std::string_view s);
  // Prints one argument with a verb under this state's flags.
  void Print(const Arg& a, char verb);
  // Prints text with a string verb (%s %v %q %x %X); other verbs are bad.
  void String(std::string_view s, char verb);
  // Go's "%!d(type=value)" for the argument being printed.
  void BadVerb(char verb);
  // The same for a, with any verb (also one outside ASCII).
  void PrintBad(const Arg& a, char32_t verb);
  // Go syntax is asked for (%#v).
  bool GoSyntax() const { return spec_.sharp_v; }

 private:
  void PrintInteger(uint64_t u, bool negative, int base, char verb, bool upper);
  void PrintHex0x(uint64_t u);
  void PrintIntArg(const Arg& a, char verb);
  void PrintError(const Arg& a, char verb);
  void ErrorStruct(const Arg& a);
  void BadVerbRune(char32_t verb);
  void PrintFloat(double v, int bits, char verb);
  void PrintHexString(std::string_view s, bool upper);
  void WritePadding(int n);

  std::string& out_;
  Spec spec_;
  const Arg* current_ = nullptr;
};

template <class T, class Enable = void>
struct GoFormatter;  // specialise to make T printable

// C++ name of a type (demangled), used where a type has no Go name.
std::string DemangledName(const std::type_info& t);

namespace detail {
template <class T>
concept HasGoFormatter = requires(State& s, const T& v) {
  GoFormatter<T>::Format(s, v, 'v');
  { GoFormatter<T>::TypeName() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDynamicTypeName = requires(const T& v) {
  { GoFormatter<T>::DynamicTypeName(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
} && std::ranges::range<T>;
template <class T>
concept SeqLike = std::ranges::range<T> && !StringLike<T> && !MapLike<T>;
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The Go name of a C++ type: "int", "string", "[]string",
// "map[string]interface {}" ...
template <class T>
std::string GoTypeName();

// One captured argument.
class Arg {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kError, kDuration, kPointer, kCustom };
  // How integers print with %c and %q and what %v of a byte is.
  enum class IntFlavor : uint8_t { kPlain, kRune };

  struct VTable {
    void (*format)(State&, const void*, char verb);
    std::string (*type_name)(const void*);
  };

  Arg() = default;

  Kind kind() const { return kind_; }
  std::string TypeName() const;

  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  int float_bits() const { return bits_; }
  int int_bits() const { return bits_; }
  std::string_view s() const { return s_; }
  const Error& error() const { return *err_; }
  const void* pointer() const { return p_; }
  bool is_rune() const { return flavor_ == IntFlavor::kRune; }

  template <class T>
  static Arg Of(const T& v);

 private:
  Kind kind_ = Kind::kNil;
  IntFlavor flavor_ = IntFlavor::kPlain;
  uint8_t bits_ = 64;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
  const void* p_ = nullptr;
  const VTable* vt_ = nullptr;
  std::string_view type_;  // static name for the built-in kinds

  template <class T>
  static const VTable* CustomVTable();
  friend class State;
};

// Formatting with a list of captured arguments.
std::string Format(std::string_view format, std::span<const Arg> args);
// Errorf's core: the %w operands are collected into causes.
std::string Format(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const Arg captured[] = {Arg::Of(args)..., Arg()};
  return Format(format, std::span<const Arg>(captured, sizeof...(Args)));
}

// fmt.Sprint: operands printed with %v; a blank goes between two operands
// when neither is a string.
std::string Sprint(std::span<const Arg> args);
template <class... Args>
std::string Sprint(const Args&... args) {
  const Arg captured[] = {Arg::Of(args)..., Arg()};
  return Sprint(std::span<const Arg>(captured, sizeof...(Args)));
}

// fmt.Sprintln without the final line break: operands with %v separated by
// blanks.
std::string SprintJoined(std::span<const Arg> args);
template <class... Args>
std::string Sprintln(const Args&... args) {
  const Arg captured[] = {Arg::Of(args)..., Arg()};
  return SprintJoined(std::span<const Arg>(captured, sizeof...(Args))) + "\n";
}

// fmt.Errorf: %w prints the error's text and keeps it as a wrapped cause
// (Is() finds it); %v and %s print the text without wrapping.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Arg captured[] = {Arg::Of(args)..., Arg()};
  std::vector<Error> causes;
  std::string text = Format(format, std::span<const Arg>(captured, sizeof...(Args)), &causes);
  return Error::Wrapping(std::move(text), std::move(causes));
}
// A literal format binds exactly here, so an unqualified call from inside
// namespace zarvo picks this one over zarvo::Errorf (found by ADL through an
// Error argument).
template <size_t N, class... Args>
Error Errorf(const char (&format)[N], Args&&... args) {
  return text::Errorf(std::string_view(format, N - 1), args...);
}

// ---------------------------------------------------------------------------
// Implementation of argument capture.

namespace detail {
std::string DurationString(int64_t ns);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, signed char>)
    return "int8";
  else if constexpr (std::is_same_v<T, char32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, char16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, unsigned>)
    return "uint";
  else if constexpr (std::is_signed_v<T>)
    return sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  else
    return sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
}

// Prints a sequence the Go way: "[a b c]", the verb applied to each element;
// with %#v in Go syntax: "[]int{1, 2}", "[]byte{0x1, 0x2}".
template <class R>
void FormatSeq(State& st, const R& r, char verb) {
  using E = std::remove_cvref_t<decltype(*std::begin(r))>;
  constexpr bool kBytes =
      std::is_same_v<E, uint8_t> || std::is_same_v<E, char> || std::is_same_v<E, std::byte>;
  if constexpr (kBytes) {
    // Byte slices print as text with %s %q %x %X.
    if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
      std::string bytes;
      for (auto c : r) bytes.push_back(static_cast<char>(c));
      st.String(bytes, verb);
      return;
    }
  }
  const bool go_syntax = st.GoSyntax() && verb == 'v';
  if (go_syntax) {
    st.out() += kBytes ? std::string("[]byte") : GoTypeName<R>();
    st.out() += '{';
  } else {
    st.out() += '[';
  }
  bool first = true;
  for (const auto& e : r) {
    if (!first) st.out() += go_syntax ? ", " : " ";
    first = false;
    if constexpr (std::is_same_v<E, std::byte>)
      st.Print(Arg::Of(static_cast<uint8_t>(e)), verb);
    else
      st.Print(Arg::Of(e), verb);
  }
  st.out() += go_syntax ? '}' : ']';
}

void SortMapEntries(std::vector<std::pair<Arg, Arg>>& entries);

template <class M>
void FormatMap(State& st, const M& m, char verb) {
  std::vector<std::pair<Arg, Arg>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(Arg::Of(k), Arg::Of(v));
  SortMapEntries(entries);
  // %#v: map[string]int{"a":1, "b":2}.
  const bool go_syntax = st.GoSyntax() && verb == 'v';
  st.out() += go_syntax ? GoTypeName<M>() + "{" : std::string("map[");
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) st.out() += go_syntax ? ", " : " ";
    first = false;
    st.Print(k, verb);
    st.out() += ':';
    st.Print(v, verb);
  }
  st.out() += go_syntax ? '}' : ']';
}
}  // namespace detail

template <class T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasGoFormatter<U>)
    return GoFormatter<U>::TypeName();
  else if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<U> || std::is_same_v<U, char8_t>)
    return std::string(detail::IntName<U>());
  else if constexpr (std::is_same_v<U, double>)
    return "float64";
  else if constexpr (std::is_same_v<U, float>)
    return "float32";
  else if constexpr (detail::StringLike<U>)
    return "string";
  else if constexpr (std::is_same_v<U, Error>)
    return "*errors.errorString";
  else if constexpr (detail::IsDuration<U>::value)
    return "time.Duration";
  else if constexpr (detail::IsOptional<U>::value)
    return "*" + GoTypeName<typename U::value_type>();
  else if constexpr (std::is_same_v<U, std::nullptr_t>)
    return "<nil>";
  else if constexpr (std::is_pointer_v<U>)
    return "*" + GoTypeName<std::remove_pointer_t<U>>();
  else if constexpr (std::is_void_v<U>)
    return "unsafe.Pointer";
  else if constexpr (detail::MapLike<U>)
    return "map[" + GoTypeName<typename U::key_type>() + "]" + GoTypeName<typename U::mapped_type>();
  else if constexpr (detail::SeqLike<U>)
    return "[]" + GoTypeName<std::ranges::range_value_t<U>>();
  else if constexpr (std::is_enum_v<U>)
    return DemangledName(typeid(U));
  else
    return DemangledName(typeid(U));
}

template <class T>
const Arg::VTable* Arg::CustomVTable() {
  static const VTable vt{
      [](State& st, const void* p, char verb) {
        const T& v = *static_cast<const T*>(p);
        if constexpr (detail::HasGoFormatter<T>) {
          GoFormatter<T>::Format(st, v, verb);
        } else if constexpr (detail::HasString<T>) {
          std::string s(v.String());
          st.String(s, verb);
        } else if constexpr (detail::HasToString<T>) {
          std::string s = v.ToString();
          st.String(s, verb);
        } else if constexpr (detail::MapLike<T>) {
          detail::FormatMap(st, v, verb);
        } else {
          detail::FormatSeq(st, v, verb);
        }
      },
      [](const void* p) {
        if constexpr (detail::HasDynamicTypeName<T>)
          return GoFormatter<T>::DynamicTypeName(*static_cast<const T*>(p));
        else
          return GoTypeName<T>();
      },
  };
  return &vt;
}

template <class T>
Arg Arg::Of(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (detail::HasGoFormatter<U>) {
    a.kind_ = Kind::kCustom;
    a.p_ = &v;
    a.vt_ = CustomVTable<U>();
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind_ = Kind::kBool;
    a.b_ = v;
    a.type_ = "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    // A char is a byte (Go's uint8): %v prints its number, %c and %q the
    // character it stands for in Latin-1.
    a.type_ = "uint8";
    a.bits_ = 8;
    a.kind_ = Kind::kUint;
    a.u_ = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<U> || std::is_same_v<U, char8_t>) {
    a.type_ = detail::IntName<U>();
    a.bits_ = static_cast<uint8_t>(sizeof(U) * 8);
    if constexpr (std::is_same_v<U, char32_t>) a.flavor_ = IntFlavor::kRune;
    if constexpr (std::is_signed_v<U>) {
      a.kind_ = Kind::kInt;
      a.i_ = v;
    } else {
      a.kind_ = Kind::kUint;
      a.u_ = v;
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind_ = Kind::kFloat;
    a.f_ = static_cast<double>(v);
    a.bits_ = sizeof(U) == 4 ? 32 : 64;
    a.type_ = sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind_ = Kind::kNil;
  } else if constexpr (detail::StringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return a;  // a null C string prints as <nil>
    }
    a.kind_ = Kind::kString;
    a.s_ = std::string_view(v);
    a.type_ = "string";
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind_ = Kind::kError;
    a.err_ = &v;
    a.type_ = "*errors.errorString";
  } else if constexpr (detail::IsDuration<U>::value) {
    a.kind_ = Kind::kDuration;
    a.i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_ = "time.Duration";
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v) return Of(*v);
    return a;
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return a;
    a.kind_ = Kind::kPointer;
    a.p_ = static_cast<const void*>(v);
    a.type_ = "unsafe.Pointer";
  } else if constexpr (std::is_enum_v<U>) {
    return Of(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (detail::HasString<U> || detail::HasToString<U> || detail::MapLike<U> ||
                       detail::SeqLike<U>) {
    a.kind_ = Kind::kCustom;
    a.p_ = &v;
    a.vt_ = CustomVTable<U>();
  } else {
    static_assert(sizeof(U) == 0, "text::Sprintf: this type cannot be printed; specialise GoFormatter<T>");
  }
  return a;
}

// A rune (Unicode code point) argument: prints as a character with %c and
// %q, as its number with %v and %d (Go's rune).
inline char32_t Rune(uint32_t r) { return static_cast<char32_t>(r); }

}  // namespace zarvo::text
