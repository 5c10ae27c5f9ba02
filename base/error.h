// Error values and Result<T>: failures travel as values, each layer wrapping
// the cause behind a short description ("failed to prepare work directory: ...").
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace harbell {

// A sentinel that errors can carry so callers can ask what happened without
// matching message text. Compare by address: define each kind once.
struct ErrorKind {
  std::string_view name;
};

// A failure: its full message and, when it wraps one, the cause it wraps.
// Cheap to copy; immutable once made.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error of a kind; the message defaults to the kind's name.
  explicit Error(const ErrorKind& kind) : message_(kind.name), kind_(&kind) {}
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}
  // An error whose message was built around its cause (the cause stays
  // reachable through cause() and is()).
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }
  const Error* cause() const noexcept { return cause_.get(); }
  const ErrorKind* kind() const noexcept { return kind_; }

  // The same error, now also of kind k (kinds of the causes stay visible).
  Error with_kind(const ErrorKind& k) const {
    Error e = *this;
    e.kind_ = &k;
    return e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline Status ok() { return {}; }

// "context: cause", with the cause kept reachable.
inline Error wrap(Error cause, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return Error(std::move(msg), std::move(cause));
}

// A new error from a format string (fmt syntax).
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// wrapf(cause, "git ruleset {}", q) reads "git ruleset ...: <cause>".
template <class... A>
Error wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  return wrap(std::move(cause), fmt::format(f, std::forward<A>(args)...));
}

// True when err or any error it wraps is of kind k.
inline bool is(const Error& err, const ErrorKind& k) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &k) return true;
  }
  return false;
}

// Kinds shared across components.
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kTimeout{"deadline exceeded"};
inline constexpr ErrorKind kNotFound{"not found"};

}  // namespace harbell

template <>
struct fmt::formatter<harbell::Error> : fmt::formatter<std::string_view> {
  auto format(const harbell::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Early returns for Result-returning functions.
#define HB_CONCAT_INNER(a, b) a##b
#define HB_CONCAT(a, b) HB_CONCAT_INNER(a, b)

// HB_TRY(expr): return the error of a Status/Result expression.
#define HB_TRY(expr)                                           \
  do {                                                         \
    auto&& hb_try_result_ = (expr);                            \
    if (!hb_try_result_) return ::harbell::fail(std::move(hb_try_result_).error()); \
  } while (0)

// HB_ASSIGN_OR_RETURN(auto x, expr): bind the value or return the error.
#define HB_ASSIGN_OR_RETURN(lhs, expr) HB_ASSIGN_OR_RETURN_IMPL(HB_CONCAT(hb_aor_, __LINE__), lhs, expr)
#define HB_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                           \
  if (!tmp) return ::harbell::fail(std::move(tmp).error());    \
  lhs = std::move(*tmp)
