// The command's HTTP answer grammar (tools/kelhash/http_parse.c) on
// arbitrary header lines. Input: byte 0 picks the request (the first, a
// later range at a chosen offset, or MD5's plain GET), byte 1 the offset of
// a later range in 4 KiB steps; the rest are header lines, split after each
// '\n' as libcurl hands them over. Properties:
//  - every line is taken, and the verdict on a final answer is one of the
//    three, with a failure recorded exactly when it failed, its texts
//    terminated inside their buffers;
//  - an accepted 206 to the first request names min(T, 65536) bytes from
//    0 of a total T; to a later one exactly the range asked, of its size;
//  - every value that parses as a Content-Range is "bytes A-B/T" with
//    A <= B < T, and prints back to a value that parses the same.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "http_parse.h"

namespace {

void check_range_value(const std::string &value) {
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t t = 0;
    if (http_content_range(value.c_str(), &a, &b, &t) != 0) return;
    FUZZ_CHECK(0 <= a && a <= b && b < t);
    char again[96];
    std::snprintf(again, sizeof again, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, a, b, t);
    std::int64_t a2 = -1;
    std::int64_t b2 = -1;
    std::int64_t t2 = -1;
    FUZZ_CHECK(http_content_range(again, &a2, &b2, &t2) == 0);
    FUZZ_CHECK(a2 == a && b2 == b && t2 == t);
}

void check_verdict(const http_answer &answer, int kind, std::int64_t offset) {
    const std::int64_t asked = kind == HTTP_FIRST ? 65536 : kind == HTTP_LATER ? 4096 : 0;
    http_ask ask{kind, offset, asked, kind == HTTP_LATER ? 200003 : -1};
    http_fault why{};
    const int verdict = http_judge(&answer, &ask, &why);
    FUZZ_CHECK(verdict == HTTP_FAILED || verdict == HTTP_BODY || verdict == HTTP_EMPTY);
    FUZZ_CHECK((why.failed != 0) == (verdict == HTTP_FAILED));
    FUZZ_CHECK(std::memchr(why.message, '\0', sizeof why.message) != nullptr);
    FUZZ_CHECK(std::memchr(why.detail, '\0', sizeof why.detail) != nullptr);
    if (verdict == HTTP_FAILED) FUZZ_CHECK(why.message[0] != '\0');
    if (verdict == HTTP_EMPTY) FUZZ_CHECK(kind == HTTP_FIRST && ask.size == 0);
    if (verdict != HTTP_BODY || answer.status != 206) return;
    FUZZ_CHECK(kind != HTTP_WHOLE);
    if (kind == HTTP_FIRST) {
        FUZZ_CHECK(ask.size > 0 && ask.length == (ask.size < 65536 ? ask.size : 65536));
    } else {
        FUZZ_CHECK(ask.offset == offset && ask.length == asked && ask.size == 200003);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const int kind = data[0] % 3;
    const std::int64_t offset = static_cast<std::int64_t>(data[1]) * 4096;
    const char *text = reinterpret_cast<const char *>(data + 2);
    const std::size_t len = size - 2;
    http_answer answer;
    http_answer_clear(&answer);
    std::size_t start = 0;
    while (start < len) {
        const void *nl = std::memchr(text + start, '\n', len - start);
        const std::size_t end =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nl) - text) + 1 : len;
        // An exactly-sized copy: a read past the line is a heap overflow.
        const std::string line(text + start, end - start);
        const std::unique_ptr<char[]> copy(new char[line.size()]);
        std::memcpy(copy.get(), line.data(), line.size());
        const int what = http_header_line(&answer, copy.get(), line.size());
        FUZZ_CHECK(what == HTTP_MORE || what == HTTP_FINAL);
        if (what == HTTP_FINAL) check_verdict(answer, kind, offset);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            check_range_value(value);
        }
        start = end;
    }
    return 0;
}
