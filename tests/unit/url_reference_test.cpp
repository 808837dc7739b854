// Resolving a Location against the address it answered.
#include <gtest/gtest.h>

#include "url_reference.h"

namespace {

TEST(ResolveReference, FollowsTheExamplesOfRfc3986) {
    // RFC 3986 section 5.4, normal and abnormal examples, base http://a/b/c/d;p?q.
    const char* const base = "http://a/b/c/d;p?q";
    struct Case {
        const char* reference;
        const char* target;
    } cases[] = {
        {"g:h", "g:h"},          {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},       {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},  {"./", "http://a/b/c/"},      {"..", "http://a/b/"},
        {"../", "http://a/b/"},  {"../g", "http://a/b/g"},     {"../..", "http://a/"},
        {"../../", "http://a/"}, {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
        {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."},    {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
    };
    for (const Case& c : cases) {
        // The streamed reference names the failing case, since every case runs inside this one
        // test.
        EXPECT_EQ(nimbrel::resolve_reference(base, c.reference), c.target) << c.reference;
    }
}

// An absolute Location replaces the base entirely. A path-absolute one keeps the base's scheme,
// host and port, so :8080 survives. A base with no path gets a slash before a relative name. A
// scheme's case is kept as the reference wrote it.
TEST(ResolveReference, MirrorsAsServersWriteThem) {
    struct Case {
        const char* base;
        const char* reference;
        const char* target;
    } cases[] = {
        {"http://files.example/downes/a.bin", "http://mirror.example/files/a.bin", "http://mirror.example/files/a.bin"},
        {"http://files.example/downes/a.bin", "/files/a.bin", "http://files.example/files/a.bin"},
        {"http://files.example:8080/downes/a.bin", "/files/a.bin", "http://files.example:8080/files/a.bin"},
        {"http://files.example", "a.bin", "http://files.example/a.bin"},
        {"https://files.example/d/a.bin?x=1", "HTTPS://Mirror.example/a.bin", "HTTPS://Mirror.example/a.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nimbrel::resolve_reference(c.base, c.reference), c.target) << c.reference;
    }
}

// A scheme exists only when it starts with a letter and ends at the first colon. A colon after a
// slash, a leading digit, or no colon at all gives an empty scheme. The case is kept, not lowered.
TEST(AddressScheme, IsWhatComesBeforeTheFirstColon) {
    EXPECT_EQ(nimbrel::address_scheme("https://h/f"), "https");
    EXPECT_EQ(nimbrel::address_scheme("HTTP://h/f"), "HTTP");
    EXPECT_EQ(nimbrel::address_scheme("/relative:path"), "");
    EXPECT_EQ(nimbrel::address_scheme("1http://h"), "");
    EXPECT_EQ(nimbrel::address_scheme("no-colon"), "");
}

}  // namespace
