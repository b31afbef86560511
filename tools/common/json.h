// The JSON text every tool prints: string literals escaped one way (quote, backslash, every control
// byte, DEL; bytes that are not UTF-8 become the code point of the same value, so the output is
// always valid JSON whatever an interface name or a daemon's reply holds), objects and arrays built
// member by member. Header-only, so each program takes it in without a library of its own.
#ifndef RUZ_TOOLS_JSON_H
#define RUZ_TOOLS_JSON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

namespace ruztool {

namespace detail {
// The length of the UTF-8 sequence at s[i] (2 to 4), or 0 when it is not a well-formed one
// (overlong forms, surrogates and code points past U+10FFFF are not).
inline size_t utf8_sequence(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else return 0;
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; k++)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return n;
}
}  // namespace detail

// Appends s to out as a JSON string literal, quotes included.
inline void json_quote(std::string &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (c >= 0x80) {
            const size_t n = detail::utf8_sequence(s, i);
            if (n > 0) {
                out.append(s.substr(i, n));
                i += n - 1;
                continue;
            }
        }
        if (c < 0x20 || c >= 0x7f) {
            if (c >= 0x80) {  // a stray byte: U+0080..U+00FF, two bytes of UTF-8
                out += static_cast<char>(0xc0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3f));
                continue;
            }
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            continue;
        }
        out += static_cast<char>(c);
    }
    out += '"';
}

inline std::string json_quoted(std::string_view s) {
    std::string out;
    json_quote(out, s);
    return out;
}

// An object, member by member; text() is the object with its braces.
class JsonObject {
public:
    JsonObject &str(const char *key, std::string_view value) {
        name(key);
        json_quote(body_, value);
        return *this;
    }
    JsonObject &num(const char *key, long long value) {
        name(key);
        body_ += std::to_string(value);
        return *this;
    }
    // value is JSON text already (an array, an object, a number).
    JsonObject &raw(const char *key, std::string_view value) {
        name(key);
        body_.append(value);
        return *this;
    }
    bool empty() const { return body_.empty(); }
    std::string text() const { return "{" + body_ + "}"; }
    // The members without the braces, to be put in front of or behind others.
    const std::string &members() const { return body_; }

private:
    void name(const char *key) {
        if (!body_.empty()) body_ += ',';
        json_quote(body_, key);
        body_ += ':';
    }
    std::string body_;
};

// An array, item by item; text() is the array with its brackets.
class JsonArray {
public:
    JsonArray &str(std::string_view value) {
        sep();
        json_quote(body_, value);
        return *this;
    }
    JsonArray &raw(std::string_view value) {
        sep();
        body_.append(value);
        return *this;
    }
    std::string text() const { return "[" + body_ + "]"; }

private:
    void sep() {
        if (!body_.empty()) body_ += ',';
    }
    std::string body_;
};

}  // namespace ruztool

#endif
