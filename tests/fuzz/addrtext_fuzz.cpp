// Address texts, shell patterns, word splitting and MAC texts from arbitrary bytes.
//
// Address parsing is checked against the C library's inet_pton (the two must take the same texts
// and give the same bytes), and every address read back from its own text. A pattern is the input
// up to its first newline, the text what follows; the match is checked against fnmatch where the
// two follow the same rules.
#include <arpa/inet.h>
#include <fnmatch.h>
#include <ulkcsock.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void address_texts(const std::string &s) {
    inaddr a;
    const int r = csock_str2inaddr(s.c_str(), &a);
    uint8_t lib4[4], lib6[16];
    const bool is4 = inet_pton(AF_INET, s.c_str(), lib4) == 1;
    const bool is6 = inet_pton(AF_INET6, s.c_str(), lib6) == 1;
    check((r == 0) == (is4 || is6));
    uint8_t b6[16];
    check((csock_str2addr6(s.c_str(), b6) == 0) == is6);
    if (r != 0) return;
    if (is4) {
        check(a.family == AF_INET && memcmp(a.addr, lib4, 4) == 0);
        uint32_t v;
        memcpy(&v, a.addr, 4);
        check(s == csock_addr2str(v));
    } else {
        check(a.family == AF_INET6 && memcmp(a.addr, lib6, 16) == 0 && memcmp(b6, lib6, 16) == 0);
    }
    inaddr back;
    check(csock_str2inaddr(csock_inaddr2str(&a), &back) == 0 && csock_inaddr_eq(&a, &back));
}

// Raw bytes as an address: its text reads back as the same bytes.
void raw_address(const uint8_t *data, size_t size) {
    if (size < 16) return;
    const char *text = csock_addr2str6(data);
    uint8_t back[16];
    check(csock_str2addr6(text, back) == 0 && memcmp(back, data, 16) == 0);
    uint8_t lib[16];
    check(inet_pton(AF_INET6, text, lib) == 1 && memcmp(lib, data, 16) == 0);
    const int type = csock_get_ip6addrtype(data);
    check(type >= CSOCK_IP6_UNSPEC && type <= CSOCK_IP6_V4MAPPED);
}

// fnmatch also knows character classes ("[:alpha:]" and the like), which shmatch does not, leaves a
// trailing '\' to the implementation, and finds no match at all for an unclosed set that ends in
// '-' ("[a-"), where shmatch takes the '[' as an ordinary character like any unclosed set.
bool fnmatch_comparable(const std::string &pattern) {
    if (pattern.find("[:") != std::string::npos || pattern.find("[=") != std::string::npos ||
        pattern.find("[.") != std::string::npos)
        return false;
    if (pattern.find('[') != std::string::npos && pattern.back() == '-') return false;
    size_t backslashes = 0;
    for (size_t i = pattern.size(); i > 0 && pattern[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0;
}

void patterns(const std::string &s) {
    const size_t nl = s.find('\n');
    if (nl == std::string::npos) return;
    const std::string pattern = s.substr(0, nl), text = s.substr(nl + 1);
    const int m = shmatch(text.c_str(), pattern.c_str());
    check(m == 0 || m == 1);
    if (fnmatch_comparable(pattern)) check(m == (fnmatch(pattern.c_str(), text.c_str(), 0) == 0 ? 1 : 0));
}

void words(const std::string &s) {
    stringlist *l = stringlist_split(s.c_str(), " \t\n");
    if (!l) return;
    // The words are the runs of non-separators, in order.
    unsigned runs = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (!strchr(" \t\n", s[i]) && (i == 0 || strchr(" \t\n", s[i - 1]))) ++runs;
    check(l->count == runs);
    for (const stringlist_item *i = l->first; i; i = i->next) check(*i->str && !strpbrk(i->str, " \t\n"));
    char **argv = stringlist_to_argv(l, 32);
    check((argv != nullptr) == (l->count <= 32));
    if (argv) {
        unsigned n = 0;
        for (const stringlist_item *i = l->first; i; i = i->next, ++n) check(strcmp(argv[n], i->str) == 0);
        check(argv[n] == nullptr);
        stringlist_free_argv(argv);
    }
    stringlist_free(l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string s(reinterpret_cast<const char *>(data), size);
    const std::string text = s.substr(0, s.find('\0'));
    address_texts(text);
    raw_address(data, size);
    patterns(text);
    words(text);
    unsigned char mac[6];
    cstr_macaddr2struc(text.c_str(), mac);
    char dump[4096];
    uhexdump(data, size, dump, sizeof dump);
    return 0;
}
