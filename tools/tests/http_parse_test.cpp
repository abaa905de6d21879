// The command's HTTP answer grammar and verdicts (tools/kelhash/http_parse.c)
// as a table, with no socket: each row is the header lines of one answer,
// as libcurl hands them over (redirects and 1xx answers included), the
// request it answers, and the verdict with its message and cause. The same
// answers over a real socket are rows of tests/conformance/answers.json.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "http_parse.h"

namespace {

struct Row {
    const char *name;
    int kind;
    std::int64_t offset;
    std::int64_t length;
    std::int64_t size; // for a later request: the size the first one gave
    std::vector<std::string> lines; // without line ends; the blank line is added
    int verdict;
    const char *message; // for HTTP_FAILED
    const char *detail;
    std::int64_t size_after;   // for the first request's accepted answers
    std::int64_t length_after;
};

constexpr std::int64_t kFirst = 65536;

const Row kRows[] = {
    {"first 206 of a large file", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003",
      "Content-Length: 65536"},
     HTTP_BODY, "", "", 200003, kFirst},
    {"first 206 of a small file", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-999/1000"},
     HTTP_BODY, "", "", 1000, 1000},
    {"unit in any case, header name in any case", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "CONTENT-RANGE:   ByTeS 0-0/1  "},
     HTTP_BODY, "", "", 1, 1},
    {"leading zeros", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 000-0065535/00200003"},
     HTTP_BODY, "", "", 200003, kFirst},
    {"largest total", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/9223372036854775807"},
     HTTP_BODY, "", "", INT64_MAX, kFirst},
    {"total beyond 63 bits", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/9223372036854775808"},
     HTTP_FAILED, "bad Content-Range: bytes 0-65535/9223372036854775808", "", 0, 0},
    {"first request answered off by one", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 1-65536/200003"},
     HTTP_FAILED, "bad Content-Range: bytes 1-65536/200003", "", 0, 0},
    {"first request answered with less than it could", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-999/200003"},
     HTTP_FAILED, "bad Content-Range: bytes 0-999/200003", "", 0, 0},
    {"range past the total", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-1000/1000"},
     HTTP_FAILED, "bad Content-Range: bytes 0-1000/1000", "", 0, 0},
    {"no Content-Range", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Length: 65536"},
     HTTP_FAILED, "bad Content-Range: (none)", "", 0, 0},
    {"two equal Content-Range", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003",
      "Content-Range: bytes 0-65535/200003"},
     HTTP_FAILED, "bad Content-Range: bytes 0-65535/200003, bytes 0-65535/200003", "", 0, 0},
    {"a number of 20 digits", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 00000000000000000000-65535/200003"},
     HTTP_FAILED, "bad Content-Range: bytes 00000000000000000000-65535/200003", "", 0, 0},
    {"later range exactly as asked", HTTP_LATER, 100000, 4096, 200003,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100000-104095/200003"},
     HTTP_BODY, "", "", 200003, 4096},
    {"later range of another size of file", HTTP_LATER, 100000, 4096, 200003,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100000-104095/200004"},
     HTTP_FAILED, "bad Content-Range: bytes 100000-104095/200004", "", 0, 0},
    {"later range shifted", HTTP_LATER, 100000, 4096, 200003,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100001-104096/200003"},
     HTTP_FAILED, "bad Content-Range: bytes 100001-104096/200003", "", 0, 0},
    {"empty file", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */0"},
     HTTP_EMPTY, "", "", 0, kFirst},
    {"empty file, size with a leading zero", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */00"},
     HTTP_EMPTY, "", "", 0, kFirst},
    {"416 of a file that is not empty", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */5"},
     HTTP_FAILED, "server answered HTTP 416", "", 0, 0},
    {"416 to a later request", HTTP_LATER, 100000, 4096, 200003,
     {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */0"},
     HTTP_FAILED, "server answered HTTP 416", "", 0, 0},
    {"range ignored, small file without a length", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 200 OK"},
     HTTP_BODY, "", "", -1, kFirst},
    {"range ignored, file of 64 KiB", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 200 OK", "Content-Length: 65536"},
     HTTP_BODY, "", "", -1, kFirst},
    {"range ignored, file larger than 64 KiB", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 200 OK", "Content-Length: 65537"},
     HTTP_FAILED, "server ignored the Range request", "", 0, 0},
    {"range ignored, length beyond 63 bits", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 200 OK", "Content-Length: 99999999999999999999"},
     HTTP_FAILED, "server ignored the Range request", "", 0, 0},
    {"range ignored on a later request", HTTP_LATER, 100000, 4096, 200003,
     {"HTTP/1.1 200 OK", "Content-Length: 4096"},
     HTTP_FAILED, "server ignored the Range request", "", 0, 0},
    {"invalid Content-Length", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003",
      "Content-Length: 12x"},
     HTTP_FAILED, "read error", "invalid Content-Length: 12x", 0, 0},
    {"Content-Length with a sign", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 200 OK", "Content-Length: +5"},
     HTTP_FAILED, "read error", "invalid Content-Length: +5", 0, 0},
    {"Content-Length repeated, equal", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003",
      "Content-Length: 65536", "Content-Length: 65536"},
     HTTP_BODY, "", "", 200003, kFirst},
    {"Content-Length repeated, different", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003",
      "Content-Length: 65536", "Content-Length: 65535"},
     HTTP_FAILED, "read error", "invalid Content-Length: 65535", 0, 0},
    {"Content-Length empty", HTTP_WHOLE, 0, 0, -1,
     {"HTTP/1.1 200 OK", "Content-Length:"},
     HTTP_FAILED, "read error", "invalid Content-Length: ", 0, 0},
    {"Content-Length longer than the range", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003",
      "Content-Length: 65537"},
     HTTP_FAILED, "read error", "long body: 65536 bytes asked at offset 0, 65537 announced", 0, 0},
    {"Content-Length shorter than the range", HTTP_LATER, 100000, 4096, 200003,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100000-104095/200003",
      "Content-Length: 4095"},
     HTTP_FAILED, "read error", "short body: 4096 bytes asked at offset 100000, 4095 announced", 0, 0},
    {"two spaces after the unit", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes  0-65535/200003"},
     HTTP_FAILED, "bad Content-Range: bytes  0-65535/200003", "", 0, 0},
    {"a tab after the unit", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes\t0-65535/200003"},
     HTTP_FAILED, "bad Content-Range: bytes\t0-65535/200003", "", 0, 0},
    {"19 digits", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content",
      "Content-Range: bytes 0000000000000000000-0000000000000065535/0000000000000200003"},
     HTTP_BODY, "", "", 200003, kFirst},
    {"gzip-encoded range", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003",
      "Content-Encoding: gzip"},
     HTTP_FAILED, "read error", "encoded body: Content-Encoding gzip", 0, 0},
    {"gzip-encoded whole file", HTTP_WHOLE, 0, 0, -1,
     {"HTTP/1.1 200 OK", "Content-Encoding: identity", "Content-Encoding: GZIP"},
     HTTP_FAILED, "read error", "encoded body: Content-Encoding identity, GZIP", 0, 0},
    {"identity is no encoding", HTTP_WHOLE, 0, 0, -1,
     {"HTTP/1.1 200 OK", "Content-Encoding: Identity"},
     HTTP_BODY, "", "", -1, 0},
    {"a status line among the headers is not a new answer", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/100000", "HTTP/1.1 200 OK",
      "Content-Length: 1000"},
     HTTP_FAILED, "read error", "short body: 65536 bytes asked at offset 0, 1000 announced", 0, 0},
    {"not found", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 404 Not Found", "Content-Length: 9"},
     HTTP_FAILED, "server answered HTTP 404", "", 0, 0},
    {"MD5's plain GET", HTTP_WHOLE, 0, 0, -1,
     {"HTTP/1.1 200 OK", "Content-Length: 200003"},
     HTTP_BODY, "", "", -1, 0},
    {"MD5's plain GET answered 206", HTTP_WHOLE, 0, 0, -1,
     {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-1/2"},
     HTTP_FAILED, "server answered HTTP 206", "", 0, 0},
    {"1xx answers before the final one", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 100 Continue", "", "HTTP/1.1 103 Early Hints", "Content-Range: bytes 0-1/5", "",
      "HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-65535/200003"},
     HTTP_BODY, "", "", 200003, kFirst},
    {"a redirect's headers are not the file's", HTTP_FIRST, 0, kFirst, -1,
     {"HTTP/1.1 302 Found", "Location: /elsewhere", "Content-Range: bytes 0-1/5",
      "Content-Length: 12x", "", "HTTP/1.1 206 Partial Content",
      "Content-Range: bytes 0-65535/200003"},
     HTTP_BODY, "", "", 200003, kFirst},
};

// Rows are shown by their names.
void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

class HttpParse : public testing::TestWithParam<Row> {};

TEST_P(HttpParse, JudgesTheAnswer) {
    const Row &row = GetParam();
    http_answer answer;
    http_answer_clear(&answer);
    std::vector<std::string> lines = row.lines;
    lines.push_back("");
    int last = HTTP_MORE;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = lines[i] + "\r\n";
        last = http_header_line(&answer, line.data(), line.size());
        // Only the blank line of the final answer asks for a verdict.
        ASSERT_EQ(last, i + 1 == lines.size() ? HTTP_FINAL : HTTP_MORE) << "line " << i;
    }
    http_ask ask{row.kind, row.offset, row.length, row.size};
    http_fault why{};
    const int verdict = http_judge(&answer, &ask, &why);
    ASSERT_EQ(verdict, row.verdict) << why.message << ": " << why.detail;
    EXPECT_EQ(why.failed != 0, verdict == HTTP_FAILED);
    if (verdict == HTTP_FAILED) {
        EXPECT_STREQ(why.message, row.message);
        EXPECT_STREQ(why.detail, row.detail);
    } else if (row.kind == HTTP_FIRST && answer.status == 206) {
        EXPECT_EQ(ask.size, row.size_after);
        EXPECT_EQ(ask.length, row.length_after);
    } else if (verdict == HTTP_EMPTY) {
        EXPECT_EQ(ask.size, 0);
    }
}

std::string RowName(const testing::TestParamInfo<Row> &info) {
    std::string name;
    for (const char *p = info.param.name; *p != '\0'; ++p) {
        const char c = *p;
        name += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpParse, testing::ValuesIn(kRows), RowName);

// A value longer than any valid one is refused whole, and shown cut with
// "..." rather than at any length.
TEST(HttpParseText, OverlongValueIsShownCut) {
    http_answer answer;
    http_answer_clear(&answer);
    const std::string lines[] = {"HTTP/1.1 206 Partial Content\r\n",
                                 "Content-Range: bytes 0-65535/200003" + std::string(200, '7') + "\r\n",
                                 "\r\n"};
    for (const std::string &line : lines) http_header_line(&answer, line.data(), line.size());
    http_ask ask{HTTP_FIRST, 0, kFirst, -1};
    http_fault why{};
    ASSERT_EQ(http_judge(&answer, &ask, &why), HTTP_FAILED);
    const std::string message = why.message;
    EXPECT_EQ(message.rfind("bad Content-Range: bytes 0-65535/200003777", 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - 3), "...");
    EXPECT_LT(message.size(), 160u);
}

// The first failure of a request is the one it keeps.
TEST(HttpParseText, FirstFailureStays) {
    http_fault why{};
    EXPECT_EQ(http_fail_status(&why, 404), HTTP_FAILED);
    http_fail(&why, "read error", "later");
    EXPECT_STREQ(why.message, "server answered HTTP 404");
    EXPECT_STREQ(why.detail, "");
}

} // namespace
