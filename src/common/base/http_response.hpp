#pragma once
// Reading one HTTP/1.1 response from the bytes of a connection, without doing any I/O: the status
// line, the header fields, and a body delimited by Content-Length, by chunked transfer coding or
// by the end of the connection. Interim 1xx answers are skipped. Every part has a limit
// (limits::kHttpResponse*); past it, or on anything that is not HTTP/1.x, the parser fails and
// stays failed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/expected.hpp"
#include "common/base/limits.hpp"

namespace ivra::http {

struct ResponseError {
  enum class Kind {
    Malformed,  // not an HTTP/1.x response
    TooLarge,   // the head or the body is over its limit
    Truncated,  // the connection ended before the response did
  };
  Kind kind;
  std::string detail;
  bool operator==(const ResponseError&) const = default;
};

class ResponseParser {
 public:
  struct Limits {
    size_t head = limits::kHttpResponseHead;
    size_t chunk_line = limits::kHttpChunkLine;
    size_t body = limits::kHttpResponseBody;
  };
  using Header = std::pair<std::string, std::string>;

  // `head_only`: the answer to CONNECT, which ends after its header fields when it is a success
  // (a tunnel follows); other statuses are read with their bodies as usual.
  explicit ResponseParser(Limits limits, bool head_only = false) : limits_(limits), head_only_(head_only) {}
  ResponseParser() : ResponseParser(Limits{}) {}

  // Consumes received bytes. Returns how many belong to the response: all of them until it is
  // complete, fewer when it ends inside `data` (the rest is whatever follows, e.g. tunnelled
  // bytes after a CONNECT answer). Calls after completion consume nothing.
  expected<size_t, ResponseError> feed(std::string_view data);
  // The peer closed the connection: completes a body read to the end of the connection, fails
  // any other unfinished response.
  expected<void, ResponseError> finish();

  bool complete() const { return state_ == State::Done; }
  // A final (non-1xx) status line has been read.
  bool has_status() const { return status_ != 0; }
  int status() const { return status_; }
  int minor_version() const { return minor_version_; }
  const std::string& reason() const { return reason_; }
  // The final response's header fields in order, names as sent, values without surrounding blanks.
  const std::vector<Header>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  enum class State { StatusLine, Headers, Body, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers, Done, Failed };

  expected<size_t, ResponseError> step(std::string_view data);
  // Collects one line into line_; true once it is whole (line_ then holds it without CR LF).
  expected<bool, ResponseError> take_line(std::string_view data, size_t& used, size_t limit, bool head);
  expected<void, ResponseError> on_status_line();
  expected<void, ResponseError> on_header_line();
  expected<void, ResponseError> on_head_end();
  expected<void, ResponseError> on_chunk_size();
  expected<void, ResponseError> append_body(std::string_view bytes);
  unexpected<ResponseError> fail(ResponseError::Kind kind, std::string detail);

  Limits limits_;
  bool head_only_;
  State state_ = State::StatusLine;
  std::string line_;
  size_t head_bytes_ = 0;  // status lines, header and trailer lines so far
  int status_ = 0;
  int line_status_ = 0;  // of the status line read last (maybe an interim 1xx answer)
  int minor_version_ = 0;
  std::string reason_;
  std::vector<Header> headers_;
  uint64_t remaining_ = 0;  // of the Content-Length body or of the current chunk
  std::string body_;
};

}  // namespace ivra::http
