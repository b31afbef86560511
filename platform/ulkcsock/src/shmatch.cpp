// Shell-style patterns, as interface watchers use them ("eth*", "lan[0-3]", "wl?").
//
// '*' matches any run of characters, '?' any one character, "[...]" one character of a set
// ("[!...]" or "[^...]" one character not in it; "a-z" a range of byte values; a ']' first in the
// set stands for itself), '\' makes the next character literal (also inside a set; a '\' at the
// very end is itself). A '[' without its closing ']' is an ordinary character. '/' and a leading
// '.' are not special. Characters compare as unsigned bytes.
//
// Matching keeps only the position of the last '*' seen: on a mismatch the star takes one more
// character and matching resumes behind it. Every other element consumes exactly one character,
// so earlier stars never need revisiting; the time is O(text x pattern) and no recursion.
#include <ulkcsock/util.h>

#include "export.h"

namespace {

enum class SetResult { no, yes, unterminated };

// Reads one set member character at p (an escape takes the next character); advances p.
unsigned char set_char(const char *&p) {
    if (*p == '\\' && p[1] != '\0') ++p;
    return static_cast<unsigned char>(*p++);
}

// Matches c against the set whose first character (behind '[') is at p; on a terminated set,
// end is set behind its ']'.
SetResult match_set(const char *p, unsigned char c, const char *&end) {
    bool negate = false;
    if (*p == '!' || *p == '^') {
        negate = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    for (;;) {
        if (*p == '\0') return SetResult::unterminated;
        if (*p == ']' && !first) break;
        first = false;
        const unsigned char lo = set_char(p);
        if (*p == '\0') return SetResult::unterminated;
        unsigned char hi = lo;
        if (*p == '-' && p[1] != ']' && p[1] != '\0') {
            ++p;
            hi = set_char(p);
        }
        if (lo <= c && c <= hi) found = true;
    }
    end = p + 1;
    return found != negate ? SetResult::yes : SetResult::no;
}

}  // namespace

extern "C" ULK_EXPORT int shmatch(const char *text, const char *pattern) {
    if (!text || !pattern) return 0;
    const char *t = text;
    const char *p = pattern;
    const char *star_p = nullptr;  // pattern behind the last '*'
    const char *star_t = nullptr;  // text position that star has reached
    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            star_p = p;
            star_t = t;
            continue;
        }
        if (*t == '\0') return *p == '\0';
        const auto c = static_cast<unsigned char>(*t);
        bool ok = false;
        const char *next = p + 1;
        if (*p == '\0') {
            ok = false;
        } else if (*p == '?') {
            ok = true;
        } else if (*p == '[') {
            const SetResult r = match_set(p + 1, c, next);
            if (r == SetResult::unterminated) {
                ok = c == '[';
                next = p + 1;
            } else {
                ok = r == SetResult::yes;
            }
        } else if (*p == '\\' && p[1] != '\0') {
            ok = c == static_cast<unsigned char>(p[1]);
            next = p + 2;
        } else {
            ok = c == static_cast<unsigned char>(*p);
        }
        if (ok) {
            ++t;
            p = next;
            continue;
        }
        if (!star_p) return 0;
        t = ++star_t;
        p = star_p;
    }
}
