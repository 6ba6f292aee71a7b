/*
 * Parses one HTTP response incrementally. feed() passes unread bytes to step(), which consumes
 * what the current state can use and advances state_, so input may be split at any byte.
 * Line-based states gather text in line_ through take_line() and give each whole line to a
 * handler; body states copy bytes into body_, counting remaining_ down where a length is known.
 * Refusals go through fail(), after which feed() and finish() return only errors. The caller must
 * call finish() when the connection closes, because a body with neither length nor chunking
 * completes only there.
 */
#include "common/base/http_response.hpp"

#include <algorithm>
#include <cctype>

namespace ivra::http {
namespace {

using K = ResponseError::Kind;

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both. Blanks, colons
// and bytes from 0x80 up match nothing here.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Folds ASCII letters only, independent of the locale. The size comparison comes first because
// std::equal would otherwise read past the end of a shorter `b`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A Content-Length value: digits only, or a list of the same digits repeated (a field that
// occurred twice, joined by an intermediary).
std::optional<uint64_t> parse_length(std::string_view value) {
  std::optional<uint64_t> result;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum below cannot
    // overflow. An empty item, as after the comma in "5,", refuses the whole value.
    if (item.empty() || item.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Items are compared as numbers: "5, 5" gives 5, while "5, 6" is refused.
    if (result && *result != n) return std::nullopt;
    result = n;
    if (comma == std::string_view::npos) return result;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Makes the refusal permanent by setting Failed. The returned value converts to whichever expected
// type the calling method returns.
unexpected<ResponseError> ResponseParser::fail(ResponseError::Kind kind, std::string detail) {
  state_ = State::Failed;
  return unexpected(ResponseError{kind, std::move(detail)});
}

expected<size_t, ResponseError> ResponseParser::feed(std::string_view data) {
  if (state_ == State::Failed) return unexpected(ResponseError{K::Malformed, "the response was already refused"});
  size_t used = 0;
  // Each step() takes at least one byte, since Body and ChunkData are entered only with remaining_
  // above zero, so the loop ends.
  while (used < data.size() && state_ != State::Done) {
    auto n = step(data.substr(used));
    if (!n) return unexpected(std::move(n.error()));
    used += *n;
  }
  return used;
}

expected<bool, ResponseError> ResponseParser::take_line(std::string_view data, size_t& used, size_t limit, bool head) {
  const size_t end = data.find('\n');
  const size_t take = end == std::string_view::npos ? data.size() : end + 1;
  // Checked before anything is stored, so an endless line cannot grow line_ past the limit.
  // head_bytes_ is not reset between heads, so interim answers and trailers draw on the same
  // allowance as the final head.
  if (line_.size() + take > limit || (head && head_bytes_ + take > limits_.head))
    return fail(K::TooLarge, head ? "response header is larger than " + std::to_string(limits_.head) + " bytes"
                                  : "chunk size line is longer than " + std::to_string(limit) + " bytes");
  if (head) head_bytes_ += take;
  line_.append(data.substr(0, take));
  used = take;
  if (end == std::string_view::npos) return false;
  line_.pop_back();  // LF
  // Only one CR is removed and a bare LF is accepted too; a second CR stays in the line and is
  // refused below.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // The explicit length 2 is needed because the literal contains a NUL, where a plain C string
  // would end.
  if (line_.find_first_of(std::string_view("\r\0", 2)) != std::string::npos)
    return fail(K::Malformed, "response line holds a CR or NUL byte");
  return true;
}

expected<size_t, ResponseError> ResponseParser::step(std::string_view data) {
  size_t used = 0;
  switch (state_) {
    case State::StatusLine:
    case State::Headers:
    case State::Trailers: {
      auto whole = take_line(data, used, limits_.head, true);
      if (!whole) return unexpected(std::move(whole.error()));
      // The line is still partial: its bytes count as used and wait in line_ for the next call.
      if (!*whole) return used;
      expected<void, ResponseError> done{};
      if (state_ == State::StatusLine) {
        done = on_status_line();
      } else if (line_.empty()) {
        done = state_ == State::Headers ? on_head_end() : expected<void, ResponseError>{};
        // on_head_end() picks the next state itself and never picks Trailers, so this matches only
        // the blank line that ends the trailers.
        if (done && state_ == State::Trailers) state_ = State::Done;
      } else if (state_ == State::Headers) {
        done = on_header_line();
      }  // trailer fields are read and dropped
      // Cleared only after the handlers, which work on views into line_.
      line_.clear();
      if (!done) return unexpected(std::move(done.error()));
      return used;
    }
    case State::ChunkSize: {
      auto whole = take_line(data, used, limits_.chunk_line, false);
      if (!whole) return unexpected(std::move(whole.error()));
      if (!*whole) return used;
      auto done = on_chunk_size();
      // ChunkEnd relies on line_ being empty when it starts, as it uses it to remember a CR.
      line_.clear();
      if (!done) return unexpected(std::move(done.error()));
      return used;
    }
    case State::Body:
    case State::ChunkData: {
      // With remaining_ at 10 and 4 bytes of data this takes 4 and leaves 6; with 20 bytes it
      // takes 10 and the rest goes to the next state.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
      if (auto ok = append_body(data.substr(0, take)); !ok) return unexpected(std::move(ok.error()));
      remaining_ -= take;
      if (remaining_ == 0) state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
      return take;
    }
    case State::ChunkEnd: {
      // The CR LF after a chunk's data, one byte at a time (the CR is optional, as for lines).
      const char c = data[0];
      if (c == '\n') {
        state_ = State::ChunkSize;
      } else if (c != '\r' || !line_.empty()) {
        // Also reached by a second CR, since line_ then already holds the first.
        return fail(K::Malformed, "chunk data is not followed by CR LF");
      } else {
        line_.push_back('\r');  // line_ is empty here
        return 1;
      }
      line_.clear();
      return 1;
    }
    // No byte ends this state; only finish() does, and append_body() enforces the size limit.
    case State::UntilClose: {
      if (auto ok = append_body(data); !ok) return unexpected(std::move(ok.error()));
      return data.size();
    }
    case State::Done:
    case State::Failed: return data.size();
  }
  return data.size();
}

expected<void, ResponseError> ResponseParser::on_status_line() {
  // "HTTP/1.x NNN reason"; the reason phrase may be empty, and so may the space before it.
  const std::string_view l = line_;
  if (l.substr(0, 5) != "HTTP/") return fail(K::Malformed, "not an HTTP/1.x status line");
  // The size test comes first so that indexes 7 and 8 exist. In "HTTP/1.1 200 OK" the minor
  // version is at 7, the status at 9 to 11 and the reason starts at 13.
  if (l.size() < 9 || l.substr(5, 2) != "1." || l[7] < '0' || l[7] > '9' || l[8] != ' ')
    return fail(K::Malformed, "unsupported HTTP version in response");
  if (l.size() < 12 || (l.size() > 12 && l[12] != ' ')) return fail(K::Malformed, "invalid status code in response");
  int status = 0;
  for (char c : l.substr(9, 3)) {
    if (c < '0' || c > '9') return fail(K::Malformed, "invalid status code in response");
    status = status * 10 + (c - '0');
  }
  if (status < 100 || status > 599) return fail(K::Malformed, "invalid status code in response");
  minor_version_ = l[7] - '0';
  reason_ = l.size() > 13 ? std::string(l.substr(13)) : std::string();
  // Kept apart from status_, which on_head_end() sets only for a final answer, so has_status()
  // stays false through interim ones.
  line_status_ = status;
  headers_.clear();
  state_ = State::Headers;
  return {};
}

// step() calls this only with a non-empty line, which front() requires. Repeated fields stay
// separate entries in headers_.
expected<void, ResponseError> ResponseParser::on_header_line() {
  const std::string_view l = line_;
  if (l.front() == ' ' || l.front() == '\t') return fail(K::Malformed, "folded header line in response");
  const size_t colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(K::Malformed, "invalid header line in response");
  const std::string_view name = l.substr(0, colon);
  for (unsigned char c : name)
    if (!is_token_char(c)) return fail(K::Malformed, "invalid header name in response");
  headers_.emplace_back(std::string(name), std::string(trim(l.substr(colon + 1))));
  return {};
}

// Chooses how the body is delimited once the blank line arrives. The order of the tests matters:
// statuses without a body first, then chunked, then length, then end of connection.
expected<void, ResponseError> ResponseParser::on_head_end() {
  const int status = line_status_;
  if (status < 200) {
    // An interim answer: the final one follows. Switching protocols was never asked for.
    if (status == 101) return fail(K::Malformed, "unexpected protocol switch in response");
    headers_.clear();
    state_ = State::StatusLine;
    return {};
  }
  status_ = status;
  std::optional<uint64_t> length;
  bool chunked = false;
  bool saw_encoding = false;
  for (const auto& [name, value] : headers_) {
    if (iequals(name, "content-length")) {
      auto n = parse_length(value);
      // A repeated field is accepted only if it gives the same number again.
      if (!n || (length && *length != *n)) return fail(K::Malformed, "invalid Content-Length in response");
      length = n;
    } else if (iequals(name, "transfer-encoding")) {
      // Only "chunked", once: no other coding was offered.
      std::string_view rest = value;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view coding = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (coding.empty()) continue;
        // `chunked` carries over between fields, so a second "chunked" is refused whether it is in
        // the same field or another.
        if (!iequals(coding, "chunked") || chunked) return fail(K::Malformed, "unsupported transfer coding in response");
        chunked = true;
      }
      saw_encoding = true;
    }
  }
  if (saw_encoding && !chunked) return fail(K::Malformed, "unsupported transfer coding in response");
  const bool tunnel = head_only_ && status / 100 == 2;
  // Any declared length is ignored here: a 304 with Content-Length 500 completes at once with an
  // empty body.
  if (tunnel || status == 204 || status == 304) {
    state_ = State::Done;
  } else if (chunked) {
    // Transfer-Encoding wins over any Content-Length.
    state_ = State::ChunkSize;
  } else if (length) {
    if (*length > limits_.body) return fail(K::TooLarge, "response body is larger than " + std::to_string(limits_.body) + " bytes");
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::Done : State::Body;
  } else {
    state_ = State::UntilClose;
  }
  return {};
}

expected<void, ResponseError> ResponseParser::on_chunk_size() {
  // hex digits, then optional blanks and ";extensions", which are ignored.
  const std::string_view l = line_;
  size_t i = 0;
  uint64_t size = 0;
  while (i < l.size() && std::isxdigit(static_cast<unsigned char>(l[i]))) {
    // Fifteen hex digits are 60 bits, so `size` cannot overflow; a sixteenth is refused even after
    // leading zeros.
    if (i == 15) return fail(K::TooLarge, "response body is larger than " + std::to_string(limits_.body) + " bytes");
    // Lowers letters and leaves digits unchanged, as they already have that bit. "1aF" runs 1, 26,
    // 431.
    const char c = static_cast<char>(l[i] | 0x20);
    size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++i;
  }
  if (i == 0) return fail(K::Malformed, "invalid chunk size in response");
  const std::string_view rest = trim(l.substr(i));
  if (!rest.empty() && rest.front() != ';') return fail(K::Malformed, "invalid chunk size in response");
  if (size == 0) {
    state_ = State::Trailers;
    return {};
  }
  // append_body() keeps body_ within the limit, so this subtraction cannot wrap. Checking here
  // refuses an oversized chunk before its data is read.
  if (size > limits_.body - body_.size())
    return fail(K::TooLarge, "response body is larger than " + std::to_string(limits_.body) + " bytes");
  remaining_ = size;
  state_ = State::ChunkData;
  return {};
}

expected<void, ResponseError> ResponseParser::append_body(std::string_view bytes) {
  if (bytes.size() > limits_.body - body_.size())
    return fail(K::TooLarge, "response body is larger than " + std::to_string(limits_.body) + " bytes");
  body_.append(bytes);
  return {};
}

expected<void, ResponseError> ResponseParser::finish() {
  switch (state_) {
    case State::Done: return {};
    case State::UntilClose: state_ = State::Done; return {};
    case State::Failed: return unexpected(ResponseError{K::Malformed, "the response was already refused"});
    case State::StatusLine:
      // Nothing at all has arrived. After a partial line or an interim answer the count is above
      // zero and the header message applies.
      if (head_bytes_ == 0) return fail(K::Truncated, "empty reply from server");
      [[fallthrough]];
    case State::Headers: return fail(K::Truncated, "connection closed in the middle of the response header");
    case State::Body:
      return fail(K::Truncated, "transfer closed with " + std::to_string(remaining_) + " bytes remaining to read");
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkEnd:
    case State::Trailers: return fail(K::Truncated, "transfer closed with outstanding read data remaining");
  }
  return {};
}

}  // namespace ivra::http
