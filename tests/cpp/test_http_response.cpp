// The HTTP/1.1 response parser on byte strings: framings, interim answers, refusals, limits and
// the end of the connection. Every case is also fed one byte at a time, which must not change
// the outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/http_response.hpp"

using namespace ivra;
using namespace std::string_literals;
using http::ResponseError;
using http::ResponseParser;
using K = ResponseError::Kind;

namespace {

// What one run leaves behind. A failure returns early, so then just `error` and `used` have been
// filled in, and `status`, `complete` and `body` keep these defaults. `ok` without `complete`
// means that nothing was refused but the response has not ended yet.
struct Outcome {
  bool ok = false;
  ResponseError error{K::Malformed, {}};
  size_t used = 0;
  bool complete = false;
  int status = 0;
  std::string body;
};

// Feeds `bytes` whole (piece = 0) or in pieces of that size, then the end of the stream when
// `close` is set.
Outcome run(std::string_view bytes, bool close, size_t piece = 0, ResponseParser::Limits limits = {},
            bool head_only = false) {
  ResponseParser p(limits, head_only);
  Outcome o;
  // The loop ends as soon as the parser is complete, so bytewise feeding offers no byte beyond the
  // response, while whole feeding relies on the count that `feed` returns.
  for (size_t at = 0; at < bytes.size() && !p.complete();) {
    // With `piece` 0 the first round passes everything and ends the loop. Empty input skips the
    // loop, so the parser sees no `feed` call at all before `finish`.
    const size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    auto used = p.feed(bytes.substr(at, n));
    if (!used) {
      o.error = used.error();
      return o;
    }
    o.used += *used;
    // Advances by what was offered, not by what was taken. A call that takes less must therefore
    // be the one that completes the response; otherwise bytes would be skipped and `used` would
    // fall short of the input size.
    at += n;
  }
  // `finish` is called even when the response is already complete and must accept that. A body
  // without a length or chunks becomes complete only here.
  if (close) {
    if (auto done = p.finish(); !done) {
      o.error = done.error();
      return o;
    }
  }
  o.ok = true;
  o.complete = p.complete();
  o.status = p.status();
  o.body = p.body();
  return o;
}

// Both ways of feeding agree; returns the whole-input outcome.
Outcome run_both(std::string_view bytes, bool close, ResponseParser::Limits limits = {}, bool head_only = false) {
  const Outcome whole = run(bytes, close, 0, limits, head_only);
  const Outcome bytewise = run(bytes, close, 1, limits, head_only);
  EXPECT_EQ(whole.ok, bytewise.ok) << bytes;
  EXPECT_EQ(whole.error, bytewise.error) << bytes;
  // On a refusal the counts differ by design: whole feeding fails in its first call and leaves
  // `used` at 0, while bytewise feeding has added up what was taken before the offending byte.
  if (whole.ok) {
    EXPECT_EQ(whole.used, bytewise.used) << bytes;
  }
  // After a refusal both bodies are empty, because `run` returns before copying them.
  EXPECT_EQ(whole.body, bytewise.body) << bytes;
  return whole;
}

}  // namespace

// Accepted responses, one per way of finding the end of the body. In the chunked row the sizes 3
// and A (hexadecimal 10) give 13 bytes of body; the extension, the blank after A and the trailer
// leave no trace in it. Repeated lengths pass when they agree, as in "2, 2" plus "2".
TEST(HttpResponse, Framings) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close;  // the connection ends after the bytes
    int status;
    std::string body;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"length repeated", "HTTP/1.1 200 OK\r\ncontent-length: 2, 2\r\nContent-Length:2\r\n\r\nhi", false, 200, "hi"},
      {"zero length", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, 401, ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=\"y\"\r\nabc\r\nA \r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       false, 200, "abc0123456789"},
      {"chunked wins over length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       false, 200, "x"},
      {"until close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", true, 200, "all of it"},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", false, 200, "abc"},
      {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!",
       false, 200, "!"},
      {"no body on 204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 204, ""},
      {"no reason phrase", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", false, 503, ""},
  };
  for (const auto& c : cases) {
    const Outcome o = run_both(c.bytes, c.close);
    // Stops at the first refused row, since the fields checked below would hold mere defaults.
    ASSERT_TRUE(o.ok) << c.name << ": " << o.error.detail;
    EXPECT_TRUE(o.complete) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.body, c.body) << c.name;
    // The whole input must be used up, including the final empty line after the trailers, or a
    // following response would start at the wrong byte.
    EXPECT_EQ(o.used, c.bytes.size()) << c.name;
  }

  // Headers as sent, values without surrounding blanks.
  ResponseParser p;
  ASSERT_TRUE(p.feed("HTTP/1.1 200 Fine\r\nX-One:  a b \t\r\nx-two:\r\nContent-Length: 0\r\n\r\n").has_value());
  EXPECT_EQ(p.reason(), "Fine");
  EXPECT_EQ(p.minor_version(), 1);
  // Compares order and spelling too: `x-two` stays in lower case and an empty value is kept as a
  // header. Of the blanks in "  a b \t" just the inner one survives.
  EXPECT_EQ(p.headers(), (std::vector<ResponseParser::Header>{{"X-One", "a b"}, {"x-two", ""}, {"Content-Length", "0"}}));
}

// The response is 40 bytes long (17 + 19 + 2 for the head, 2 for the body) and 17 more follow.
// `used` must be 40 either way, so that a caller can tell where the next response begins.
TEST(HttpResponse, BytesAfterTheResponseAreNotTaken) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const Outcome o = run_both(response + "HTTP/1.1 200 OK\r\n", false);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.used, response.size());

  // A successful CONNECT answer ends with its head: the tunnel's bytes follow. Others carry a body.
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The last argument is `head_only`. Without it a 200 that announces no length would have a body
  // running until the connection closes, and the three tunnel bytes would be taken as part of it.
  const Outcome tunnel = run_both(established + "\x16\x03\x01", false, {}, true);
  ASSERT_TRUE(tunnel.ok);
  EXPECT_TRUE(tunnel.complete);
  EXPECT_EQ(tunnel.used, established.size());
  // The same flag leaves a 407 alone: its four body bytes are read by their Content-Length.
  const Outcome refused = run_both("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nauth", false, {}, true);
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.status, 407);
  EXPECT_EQ(refused.body, "auth");
}

TEST(HttpResponse, MalformedAnswersAreRefused) {
  struct Case {
    // A `std::string`, so that a row can hold a NUL. That row needs the `s` suffix, because
    // converting a plain literal would stop at the NUL and lose the rest of the line.
    std::string bytes;
    const char* detail;
  } cases[] = {
      {"HTTP/2 200\r\n\r\n", "unsupported HTTP version in response"},
      {"HTTP/1.1  200 OK\r\n\r\n", "invalid status code in response"},
      {"HTTP/1.10 200 OK\r\n\r\n", "unsupported HTTP version in response"},
      {"SSH-2.0-OpenSSH_9.2\r\n", "not an HTTP/1.x status line"},
      {"<html>hello</html>\n", "not an HTTP/1.x status line"},
      {"HTTP/1.1 2x0 OK\r\n", "invalid status code in response"},
      {"HTTP/1.1 099 Low\r\n", "invalid status code in response"},
      {"HTTP/1.1 600 High\r\n", "invalid status code in response"},
      {"HTTP/1.1 200OK\r\n", "invalid status code in response"},
      {"HTTP/1.1 200 O\rK\r\n", "response line holds a CR or NUL byte"},
      {"HTTP/1.1 200 OK\r\nA: \0\r\n"s, "response line holds a CR or NUL byte"},
      {"HTTP/1.1 200 OK\r\n folded\r\n", "folded header line in response"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n", "invalid header line in response"},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n", "invalid header line in response"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n", "invalid header name in response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", "invalid Content-Length in response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length in response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\n", "invalid Content-Length in response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "invalid Content-Length in response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "invalid Content-Length in response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer coding in response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "unsupported transfer coding in response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "unsupported transfer coding in response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk size in response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "invalid chunk size in response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 x\r\n", "invalid chunk size in response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", "chunk data is not followed by CR LF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\r\n", "chunk data is not followed by CR LF"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "unexpected protocol switch in response"},
  };
  for (const auto& c : cases) {
    // The end of the stream is not signalled, so each refusal has to come from `feed` itself. Many
    // rows stop right after the bad line, which shows that the parser does not wait for the end of
    // the header.
    const Outcome o = run_both(c.bytes, false);
    ASSERT_FALSE(o.ok) << c.bytes;
    // Kind and text must both match exactly, so rewording a message in the parser means changing
    // its row here.
    EXPECT_EQ(o.error, (ResponseError{K::Malformed, c.detail})) << c.bytes;
  }

  // A refused response stays refused.
  ResponseParser p;
  ASSERT_FALSE(p.feed("HTTP/3 200\r\n").has_value());
  // A fresh parser takes this head without complaint; here it fails because of the earlier error.
  // A new response needs a new parser.
  EXPECT_FALSE(p.feed("HTTP/1.1 200 OK\r\n\r\n").has_value());
  EXPECT_FALSE(p.finish().has_value());
  EXPECT_FALSE(p.complete());
}

TEST(HttpResponse, LimitsAreKeptWhateverTheFraming) {
  // In order: 64 bytes of header, 8 of a chunk size line, 10 of body. Line ends count towards the
  // header: "head at the limit" is 17 + 26 + 19 + 2 = 64 bytes, and one more `a` makes 65. Two
  // interim answers of 25 bytes leave 14, too few for the 17 of the next status line.
  const ResponseParser::Limits small{64, 8, 10};
  const std::string ten(10, 'x');
  const std::string eleven(11, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    bool ok;
    const char* detail;  // of the TooLarge refusal
  } cases[] = {
      {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, false, true, ""},
      // Refused from the announcement, before any of the body arrives.
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false, false,
       "response body is larger than 10 bytes"},
      {"chunks at the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n", false,
       true, ""},
      {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nxxxxx\r\n6\r\n", false, false,
       "response body is larger than 10 bytes"},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", false, false,
       "chunk size line is longer than 8 bytes"},
      {"chunk size line too long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;abcdefgh\r\n", false, false,
       "chunk size line is longer than 8 bytes"},
      {"until close at the limit", "HTTP/1.1 200 OK\r\n\r\n" + ten, true, true, ""},
      {"until close over the limit", "HTTP/1.1 200 OK\r\n\r\n" + eleven, true, false, "response body is larger than 10 bytes"},
      {"head at the limit", "HTTP/1.1 200 OK\r\nA: " + std::string(21, 'a') + "\r\nContent-Length: 0\r\n\r\n", false, true, ""},
      {"head over the limit", "HTTP/1.1 200 OK\r\nA: " + std::string(22, 'a') + "\r\nContent-Length: 0\r\n\r\n", false,
       false, "response header is larger than 64 bytes"},
      {"endless header line", "HTTP/1.1 200 OK\r\nA: " + std::string(100, 'a'), false, false,
       "response header is larger than 64 bytes"},
      {"interim answers count", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true,
       false, "response header is larger than 64 bytes"},
      {"trailers count", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(20, 't') + "\r\n\r\n",
       false, false, "response header is larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    // Chunk sizes are summed before their data arrives: in "chunks over the limit" 5 + 6 = 11 is
    // refused at the second size line.
    const Outcome o = run_both(c.bytes, c.close, small);
    EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.error.detail;
    if (!c.ok) {
      EXPECT_EQ(o.error, (ResponseError{K::TooLarge, c.detail})) << c.name;
    }
  }
  // The defaults are the stated limits, and a chunk size past any limit is not read to its end.
  EXPECT_EQ(run("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limits::kHttpResponseBody + 1) + "\r\n\r\n", false)
                .error.kind,
            K::TooLarge);
  // Forty hexadecimal digits do not fit into 64 bits. The size must be refused as too large while
  // its digits are read, neither wrapping round nor being reported as a malformed number.
  EXPECT_EQ(run("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, 'f') + "\r\n", false).error,
            (ResponseError{K::TooLarge, "response body is larger than " + std::to_string(limits::kHttpResponseBody) + " bytes"}));
}

// What `finish` makes of each state in which the connection can end. With 2 of 5 announced bytes
// received, the message names the 3 remaining. An interim answer alone still counts as being
// inside the header, and a last chunk without its closing empty line is not yet an end. A body
// that runs until close may be empty.
TEST(HttpResponse, EndOfConnection) {
  struct Case {
    std::string bytes;
    bool ok;
    const char* detail;  // of the Truncated refusal
  } cases[] = {
      {"", false, "empty reply from server"},
      {"HTTP/1.1 200", false, "connection closed in the middle of the response header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, "connection closed in the middle of the response header"},
      {"HTTP/1.1 100 Continue\r\n\r\n", false, "connection closed in the middle of the response header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", false, "transfer closed with 3 bytes remaining to read"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false,
       "transfer closed with outstanding read data remaining"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", false,
       "transfer closed with outstanding read data remaining"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", true, ""},
      {"HTTP/1.1 200 OK\r\n\r\n", true, ""},
  };
  for (const auto& c : cases) {
    const Outcome o = run_both(c.bytes, true);
    EXPECT_EQ(o.ok, c.ok) << c.bytes;
    if (!c.ok) {
      EXPECT_EQ(o.error, (ResponseError{K::Truncated, c.detail})) << c.bytes;
    }
  }
}
