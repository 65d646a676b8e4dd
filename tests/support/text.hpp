#pragma once
// Text helpers of the tests that edit input documents and read what the
// program wrote.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace strovane::testing {

// `text` with the first occurrence of `from` replaced by `to`. A `from` that
// does not occur fails the calling test and leaves the text as it is: an
// edit that does nothing would test the unedited document.
inline std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "not in the text: " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The lines of `text` without their '\n'; a last line without one counts.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Occurrences of `needle` in `text`, overlapping ones included.
inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace strovane::testing
