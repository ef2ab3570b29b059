/*
 * Builds error values on shared nodes and searches the trees of causes they form. FromCode() and
 * Join() end in Wrapping(), which makes a node and fills it before any Error refers to it. Is()
 * and Code() look at an error first and then go through its causes depth first, in order. Matching
 * against another Error compares nodes rather than texts, so two errors with equal text stay
 * distinct.
 */
#include "engine/common/errors/errors.h"

#include <cctype>
#include <cstring>

namespace zarvo {

struct Error::Node {
  std::string text;
  std::vector<Error> causes;
  std::error_code code;
  std::shared_ptr<const void> payload;
  // Starts as void, so PayloadAs<T>() can always compare types and finds no object type on an
  // error without a payload.
  const std::type_info* payload_type = &typeid(void);
};

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

namespace {

// Lowers a leading capital unless a second one follows: "Connection refused" becomes "connection
// refused", while a text starting with "EOF" stays as it is.
std::string GoStyle(std::string msg) {
  if (!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0])) &&
      !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1]))))
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

}  // namespace

namespace {

// Asio's end of stream (misc error 2, "asio.misc"), recognised by its
// category's name so that this package need not link Asio: a Boost error
// code converted to std::error_code keeps the Boost category's name.
bool IsAsioEof(std::error_code code) { return code.value() == 2 && std::strcmp(code.category().name(), "asio.misc") == 0; }

}  // namespace

Error Error::FromCode(std::error_code code) {
  // Returning the sentinel itself keeps its node, so Is(err, errs::EOF_()) holds, also through the
  // wrapper that the overload with op adds.
  if (IsAsioEof(code)) return errs::EOF_();
  return Wrapping(GoStyle(code.message()), {}, code);
}

Error Error::FromErrno(int err) { return FromCode(std::error_code(err, std::system_category())); }

Error Error::FromCode(std::error_code code, std::string_view op) {
  Error base = FromCode(code);
  return Wrapping(fmt::format("{}: {}", op, base.Text()), {base}, code);
}

Error Error::Wrapping(std::string text, std::vector<Error> causes, std::error_code code) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  n->code = code;
  return Error(std::move(n));
}

const std::string& Error::Text() const noexcept { return node_->text; }

std::error_code Error::Code() const noexcept {
  // A code with value 0 tests false and counts as no code.
  if (node_->code) return node_->code;
  for (const Error& c : node_->causes)
    if (auto code = c.Code()) return code;
  return {};
}

std::span<const Error> Error::Causes() const noexcept { return node_->causes; }

void Error::SetPayload(std::shared_ptr<const void> p, const std::type_info& t) {
  node_->payload = std::move(p);
  node_->payload_type = &t;
}

const std::type_info& Error::PayloadType() const noexcept { return *node_->payload_type; }
const void* Error::PayloadPtr() const noexcept { return node_->payload.get(); }

bool Is(const Error& err, const Error& target) noexcept {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

bool Is(const Error& err, std::error_code code) noexcept {
  // Code() returns an empty code when it finds none, so without this check an empty code would
  // match errors that carry no code.
  if (!code) return false;
  if (err.Code() == code) return true;
  // Code() yields just the first code in the tree. In a joined error the second member's code is
  // found by this walk.
  for (const Error& c : err.Causes())
    if (Is(c, code)) return true;
  return false;
}

bool Is(const Error& err, std::errc cond) noexcept {
  // Comparing with a std::errc goes through the code's category, so a system code matches its
  // portable condition.
  if (auto c = err.Code(); c && c == cond) return true;
  for (const Error& c : err.Causes())
    if (Is(c, cond)) return true;
  return false;
}

std::optional<Error> Join(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].Text();
  }
  return Error::Wrapping(std::move(text), std::move(errs));
}

namespace errs {
// Never destroyed: runtime threads may still return them while the process
// runs its exit handlers.
#define ZARVO_SENTINEL(name, text)              \
  const Error& name() {                         \
    static const Error& e = *new Error{text};   \
    return e;                                   \
  }
// The local static is set up once, even with concurrent first calls, so all callers share one
// node.
ZARVO_SENTINEL(EOF_, "EOF")
ZARVO_SENTINEL(UnexpectedEOF, "unexpected EOF")
ZARVO_SENTINEL(Closed, "use of closed network connection")
ZARVO_SENTINEL(DeadlineExceeded, "i/o timeout")
ZARVO_SENTINEL(Canceled, "context canceled")
ZARVO_SENTINEL(ContextDeadline, "context deadline exceeded")
ZARVO_SENTINEL(ShortWrite, "short write")
#undef ZARVO_SENTINEL
}  // namespace errs

}  // namespace zarvo
