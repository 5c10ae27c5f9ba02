// Plain HTTP/1.1 message parts shared by the server, the outbound client and
// the reverse proxy: header sets, URLs and streamed bodies. Beast stays out
// of this header so that handlers can include it cheaply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace harbell::http {

// Header names compare without regard to case; values keep their order.
// Not safe for concurrent mutation.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of name, or empty.
  std::string get(std::string_view name) const;
  // The same value as a view into the set, valid until the set changes.
  std::string_view get_view(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of name by value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Takes a field over without copying its text.
  void add(Field field);
  // Room for n fields, so that filling a set from a parsed message makes
  // one allocation instead of one per doubling.
  void reserve(std::size_t n) { fields_.reserve(n); }
  // Hands every field over and leaves the set empty.
  std::vector<Field> release() { return std::exchange(fields_, {}); }
  // Removes every value of name.
  void del(std::string_view name);
  // Removes every field pred holds for, keeping the others' order.
  template <class Pred>
  void del_if(Pred pred) {
    std::erase_if(fields_, pred);
  }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// The hop-by-hop headers of a message (the fixed list and every name listed
// in its Connection header) removed, as a proxy must before forwarding.
void remove_hop_by_hop(Headers& h);
// Appends to `to` the fields of `from` that a proxy forwards: neither
// hop-by-hop (as remove_hop_by_hop drops them) nor named in also_dropped;
// in one pass, where a copy and then a pass per removal took each kept
// field twice.
void copy_forwardable(const Headers& from, Headers& to, std::initializer_list<std::string_view> also_dropped);

// A body read piece by piece. read() returns 0 at the end of the body;
// a failure ends the body. One reader at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Reads from a string it does not own.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string_view s) : s_(s) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string_view s_;
};

// Reads a whole body into a string; more than limit bytes is an error.
Result<std::string> read_all(BodyReader& body, std::size_t limit);

// An absolute http or https URL taken apart. Parsing is strict about the
// scheme and the authority and leaves the path as sent (not decoded).
struct Url {
  std::string scheme;    // "http" or "https" (lower case)
  std::string userinfo;  // as written, without "@"
  std::string host;      // without brackets for IPv6
  std::string port;      // empty when absent
  std::string path;      // raw, "" when absent
  std::string query;     // raw, without "?"
  bool has_query = false;
  std::string fragment;

  // host[:port] as the Host header writes it (IPv6 in brackets).
  std::string authority() const;
  // port, or the scheme's default.
  std::string port_or_default() const;
  // path (or "/") and "?query": the request target of an origin-form request.
  std::string request_target() const;
  std::string text() const;
};

Result<Url> parse_url(std::string_view text);

// Percent-decoding of one path segment ("%2F" becomes "/"); a malformed
// escape is an error.
Result<std::string> percent_decode(std::string_view s);
// Percent-encoding of a text as one URL path segment.
std::string escape_path_segment(std::string_view s);

}  // namespace harbell::http
