// MD5 against RFC 1321's suite and reference digests made with Python's hashlib.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/md5.h"
#include "token.h"

namespace {

struct DigestCase {
    std::string input;
    const char* digest;
};

// Bytes (i * 7 + 3) mod 251: no two neighbouring blocks alike.
std::string pattern(std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((i * 7 + 3) % 251);
    return bytes;
}

std::string digest_in_pieces(const std::string& input, const std::vector<unsigned>& pieces) {
    nimbrel::Md5Context context;
    nimbrel::md5_init(context);
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        std::size_t take = std::min<std::size_t>(pieces[i % pieces.size()], input.size() - at);
        nimbrel::md5_update(context, reinterpret_cast<const std::uint8_t*>(input.data() + at),
                            static_cast<std::uint32_t>(take));
        at += take;
    }
    nimbrel::md5_final(context);
    return nimbrel::md5_digest_hex(context);
}

TEST(Md5, MatchesRfc1321Suite) {
    const DigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(nimbrel::md5_hex(c.input.data(), c.input.size()), c.digest) << '"' << c.input << '"';
    }
}

TEST(Md5, MatchesReferenceAtBlockBoundaries) {
    // Lengths at which the padding takes one or two final blocks.
    const DigestCase cases[] = {
        {pattern(0), "d41d8cd98f00b204e9800998ecf8427e"},   {pattern(55), "030157be00035d098644cfc70e5deaea"},
        {pattern(56), "8e758df1ec8681fc06daa64253668f13"},  {pattern(63), "4a805576b511a836fefee199fb797ae5"},
        {pattern(64), "7a0cbe2eab91195c56eae7f83588d243"},  {pattern(65), "940b4e909b09d4828b0eebe642613192"},
        {pattern(127), "72a9cc53dbae65d0146d626d46f6fb74"}, {pattern(128), "087b965e51e4b1200ebfd13e9761caa5"},
        {pattern(1000), "c90582fbbeb1275142915b85da61ade9"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(nimbrel::md5_hex(c.input.data(), c.input.size()), c.digest) << c.input.size() << " bytes";
    }
}

TEST(Md5, SameDigestWhateverThePieces) {
    const std::string input = pattern(1000);
    const char* expected = "c90582fbbeb1275142915b85da61ade9";
    const std::vector<std::vector<unsigned>> piece_plans = {{1}, {63}, {64}, {65}, {3, 61, 0, 129, 7}, {1000}};
    for (const auto& plan : piece_plans) EXPECT_EQ(digest_in_pieces(input, plan), expected);
}

TEST(Md5, HashesGivenLengthNotUpToNul) {
    EXPECT_EQ(nimbrel::md5_hex("a\0b", 3), "70350f6027bce3713f6b76473084309b");
}

TEST(RequestToken, IsMd5OfSoftIdThenSecret) {
    const std::string secret = "Tk9-secret";
    struct TokenCase {
        const char* soft_id;
        const char* token;
    } cases[] = {
        {"134", "76d98c8801aef15a0d9c8e6f5f34975a"},
        {"", "32f959fed4a843dd6b637edb841050b7"},  // the secret alone
        {" 134", "19206ef44379366ef31352ac0886e028"},
        {"10", "08303f68972ae1162d481cfc06f5f049"},
    };
    for (const TokenCase& c : cases) EXPECT_EQ(nimbrel::make_request_token(c.soft_id, secret), c.token);
}

TEST(RequestToken, AlwaysThirtyTwoLowercaseHexDigits) {
    for (int i = 0; i < 300; ++i) {
        const std::string token = nimbrel::make_request_token(std::to_string(i).c_str(), "0123456789");
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
}

}  // namespace
