// The request head as the simulator's connection layer sees it before httplib does: where it
// ends in the bytes received, the Range headers taken out of it, and its first line.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "sim/request_head.hpp"

namespace {

using kavlo::sim::drop_range_headers;
using kavlo::sim::first_line;
using kavlo::sim::head_size;

constexpr std::size_t incomplete = std::string_view::npos;

TEST(SimRequestHead, EndsAtItsEmptyLineOrAtOnceAfterARequestLineWithoutCr) {
  struct Case {
    std::string_view data;
    std::size_t size;
  };
  const Case cases[] = {
      {"", incomplete},
      {"GET / HTTP/1.1", incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", incomplete},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      // Pipelined requests: the first head only.
      {"GET / HTTP/1.1\r\nA: 1\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 24},
      // httplib refuses a request line that ends in a bare LF without reading on.
      {"GET / HTTP/1.1\nHost: a\n\n", 15},
      {"\n", 1},
      {"\r\n\r\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(head_size(c.data), c.size);
  }
}

TEST(SimRequestHead, LosesEveryRangeHeaderAndNothingElse) {
  struct Case {
    std::string before;  // taken already: the head starts after it
    std::string head;
    std::string after;  // body, or a further request
    std::string kept;   // the head without its Range headers
  };
  const Case cases[] = {
      {"", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"", "GET / HTTP/1.1\r\nRange: bytes=0-1\r\nHost: a\r\n\r\n", "",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      // Any case, one after another, the last header too.
      {"", "GET / HTTP/1.1\r\nrange: bytes=0-1\r\nRANGE: bytes=2-3\r\nHost: a\r\nRaNgE:x\r\n\r\n",
       "", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      // Other headers that merely contain the word stay.
      {"", "GET / HTTP/1.1\r\nX-Range: a\r\nRanges: b\r\nAccept: range\r\n\r\n", "",
       "GET / HTTP/1.1\r\nX-Range: a\r\nRanges: b\r\nAccept: range\r\n\r\n"},
      // Neither what came before the head nor what follows it is touched.
      {"GET /old HTTP/1.1\r\nRange: a\r\n\r\n",
       "POST / HTTP/1.1\r\nRange: bytes=0-1\r\nContent-Length: 10\r\n\r\n", "Range: x\r\n",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n"},
      {"", "GET / HTTP/1.1\r\nRange: a\r\n\r\n", "GET / HTTP/1.1\r\nRange: b\r\n\r\n",
       "GET / HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    std::string input = c.before + c.head + c.after;
    EXPECT_EQ(drop_range_headers(input, c.before.size(), c.head.size()), c.kept.size());
    EXPECT_EQ(input, c.before + c.kept + c.after);
  }
}

TEST(SimRequestHead, FirstLineIsTheRequestLineWithoutItsEndEvenCutShort) {
  struct Case {
    std::string_view data;
    std::string_view line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1"},
      {"GET / HTTP/1.1\nHost: a", "GET / HTTP/1.1"},
      {"GET /partial", "GET /partial"},
      {"GET /\r", "GET /"},
      {"\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(first_line(c.data), c.line);
  }
}

}  // namespace
