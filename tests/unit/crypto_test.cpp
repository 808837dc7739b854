// SHA-512, BLAKE2b-512 and Ed25519 verification against published vectors
// (FIPS 180-4's examples, RFC 7693's, RFC 8032 section 7.1's) and against
// references made with Python's hashlib at the lengths where the final block
// changes shape, whole and in uneven pieces; and the strict rules of
// verification. Built natively and into a Windows program for both DLLs'
// targets, so the 32-bit build's arithmetic is checked as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/blake2b.h"
#include "crypto/ed25519.h"
#include "crypto/sha512.h"

namespace {

using nimbrel::crypto::Blake2bContext;
using nimbrel::crypto::Sha512Context;

// Reads two hex digits per byte. An odd final digit is dropped because the size is halved, and a
// non-hex pair makes std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    std::string hex;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        // Three bytes hold two lowercase digits and the terminator, so the output matches the
        // lowercase reference strings below.
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    return hex;
}

std::vector<std::uint8_t> text_bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// Bytes (i * 31 + 7) % 251, the message the hashlib references were made from.
std::vector<std::uint8_t> pattern(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // The modulus 251 keeps the bytes in range, and stepping by 31 varies them from one byte to
    // the next.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    return bytes;
}

// The message fed whole (pieces empty) or in pieces of these sizes, over and over.
template <typename Context, typename Init, typename Update, typename Final>
std::string digest(const std::vector<std::uint8_t>& message, const std::vector<std::size_t>& pieces, Init init,
                   Update update, Final final) {
    Context context;
    init(context);
    std::size_t at = 0;
    // With no piece sizes the message goes in one update; otherwise the sizes are cycled. A zero
    // size makes an empty update, and the loop still moves on to the next size. An empty message
    // makes no update at all, only init then final.
    for (std::size_t i = 0; at < message.size(); ++i) {
        std::size_t size = pieces.empty() ? message.size() : pieces[i % pieces.size()];
        // The last piece is clamped to what remains. For 257 bytes fed as {64, 200}: 64, then 200
        // cut to 193.
        if (size > message.size() - at) size = message.size() - at;
        update(context, message.data() + at, size);
        at += size;
    }
    std::uint8_t out[64];
    final(context, out);
    // Both algorithms are used at their 64-byte output, so the result is 128 hex characters.
    return to_hex(out, sizeof out);
}

std::string sha512(const std::vector<std::uint8_t>& message, const std::vector<std::size_t>& pieces = {}) {
    // Binds the SHA-512 calls into the shared feeding routine, so every length and piece pattern
    // runs through the same loop as BLAKE2b.
    return digest<Sha512Context>(message, pieces, nimbrel::crypto::sha512_init, nimbrel::crypto::sha512_update,
                                 nimbrel::crypto::sha512_final);
}

std::string blake2b(const std::vector<std::uint8_t>& message, const std::vector<std::size_t>& pieces = {}) {
    return digest<Blake2bContext>(message, pieces, nimbrel::crypto::blake2b_init, nimbrel::crypto::blake2b_update,
                                  nimbrel::crypto::blake2b_final);
}

TEST(Sha512, PublishedExamples) {
    EXPECT_EQ(sha512(text_bytes("abc")),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(sha512(text_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                                "klmnopqrlmnopqrsmnopqrstnopqrstu")),
              "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
              "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
    // The million-byte case cycles 4096, 1 and 127. Updates then land both on and off the 128-byte
    // block boundary, many times over.
    EXPECT_EQ(sha512(std::vector<std::uint8_t>(1000000, 'a'), {4096, 1, 127}),
              "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
              "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(Blake2b, PublishedExamples) {
    EXPECT_EQ(blake2b(text_bytes("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

struct LengthCase {
    std::size_t length;
    const char* sha512;
    const char* blake2b;
};

// SHA-512 pads with one byte plus a 16-byte length in 128-byte blocks. So 111 bytes is the longest
// message that fits one block, and 112 spills into a second. BLAKE2b also uses 128-byte blocks but
// compresses its last block with a final flag. That makes 128, 129, 256 and 257 the lengths where
// its last block turns full or nearly empty.
const LengthCase kLengths[] = {
    {0, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
     "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
    {1, "365d11a1dfe610b60efa996136d37ab8afd2715b8c6bc2850dc5e6005b702bb9f59b0f306ecb2c43ee44c429967d45843524eb2f7c16aab9bde142ee268b51c6",
     "dc19b62fbd4e480a12134892649b0c86c21540830bf61aa81e7e13868e7d23ed78ed66b94f6ea8bb779261b98782745fc85ad1dfe9b07859ed77c28b94eaac85"},
    {111, "15d5a25c5709cb9be98c87f21f41bb5adb430d36be739bfadf76571475cbea6c55261e914b2c66772e1f362ae90296d5453cb7de371a2925a7d66bb80c61e1e8",
     "2ea77571477e4d3306c5ef111e092400ba9a917f1007146073605310e60505a1bfcafb74067a5daa156066adfdb57449d709cd272ea5dcc25802ac357d1c84a5"},
    {112, "83dc2e00652db2d734d9e84790543820956beb1a577956f37bb5e8c82135bb334258489672f2ed3449f9a98092f6028a3ba69c4deb54f1024474d9325246d97f",
     "3f3d6a84df684b30655d5bc0dd851c449167d03f3828095e58ba33b4d806f7bbfaffc5a881c6e7a9c305aaa5ae28f964a1c17008d1f31b2b223604fddf6cd010"},
    {127, "67cd55e771032ee0daa1aeeba071b0d24b26f1343fe5f410b6808c7f5fae6cb0ec4b0b7175ed769978f68f8c118ad13c9956199b22945a2d8d89b70ec351bed4",
     "5f8a41fd3d5b287842ed67efbadb3fd81b1abf3bc6baa74a071e982f0031ea2410faf6ec945fac25a40cb02878c15d7210059d4fdee1eac0e2d33e9a9de4e23e"},
    {128, "d6e337921134ecf76e91182c2400af6949e9dbe7e87e66ee932c056f6acefec001d5640b230ad397fccb711374cd8735022a879395193d048327bf0f646eeab4",
     "5c23d3ea3ad7b5fb06cc11fbc3688899878ac3d23c38253231fa9377f0ddd1e01b65eb9822d685eaea423aff18d1c08a2d9cb13659bd4ae2f5862d1e10d80bcc"},
    {129, "9c7faab63a9a622af6f02cd414dbd1fdd68b2bc5d2fc70e60a05bc4b3d79b08347e194c672d363d2114e1d4ba34f30970de49a38006b70bb53882081c99cc8a8",
     "87e5ad731dac5faee8b3aa3b44dcd7a0848a94efcf43d633e1a399877b8c64f0b2973e6f23f9c66f0f3e4edd9129aa5017ff0cda2d0840eeeff3323d383869d1"},
    {255, "02abdf86d9e164ae9aeb311be58e61fe06ec6f899ae27931109c339a91a5a64de2c1ef7c75c8226704c8ede89954ca8a73ea8069e8a9909667d2d653a00d1256",
     "21a3acc0e0f2cc295ec33bf73c37d4503e281da4e73132ba0b63821ca6f3e85287e0297f05af5174dd1996e8b1351813c97c2e2f9870c965100b8469f967f86a"},
    {256, "e7df45e48bf9773acdee9f4a9ecadcbb8bb1e564baa0dc6ec7bcbd6ac0b14cde30878de58745f3487af5b08576705f35045897be87ffcf1097370271029e392a",
     "f0312ea06eae3fac76813dbd7f249d7fa53175a0f94cc1ef7a112867a15f44b92a50a9a6c182840d8872eb2ec964d419f13e2caf9aaa63b43f17b90c23def8ce"},
    {257, "02df5e022c777ce4e9e2e3853d094fbbb01e3d8f7bd60dcf4749ead8edd2cddba6aa43de180b08b383f7ad652595999084e52e4627f1e5c84a8ba3fa9ac2d629",
     "13bf1b3f70d28d84d944934ca011b0be368b3435d22da18739788f1c8346bf10b8d2b8d7cb04eb0ca4864c1b5bab9245aee0fdfdeddf6f4c778514908453555d"},
    {1000, "6e980832aa820e5fe6c6ce011c36cd3cbe95596c9069c6067fab48bade8bbeb4e6413acb61bb1286c67c28a07e3f4099f1805a2b199cc0fe51aa5cfb1b66a40e",
     "d9d6d77e0408eef086662db306f66af8852e2c70cebbf2e43ccb33c99499687b7a43897b49716c13096986f090042091052ff2c30a095c246fd4c56f16dd1ee8"},
};

TEST(Digests, EveryBlockShapeWholeAndInPieces) {
    // The feeds are: whole, byte by byte, a mix that includes an empty update and pieces larger
    // than a block, and a split that crosses block edges unevenly.
    const std::vector<std::vector<std::size_t>> feeds = {{}, {1}, {127, 1, 0, 128, 129, 3}, {64, 200}};
    for (const LengthCase& c : kLengths) {
        for (const auto& pieces : feeds) {
            // The pattern is rebuilt for each call. Each algorithm therefore gets a fresh copy of
            // the same message.
            EXPECT_EQ(sha512(pattern(c.length), pieces), c.sha512) << c.length << " bytes, " << pieces.size() << " piece sizes";
            EXPECT_EQ(blake2b(pattern(c.length), pieces), c.blake2b) << c.length << " bytes, " << pieces.size() << " piece sizes";
        }
    }
}

struct SignatureCase {
    const char* name;
    const char* key;
    // The empty string is a real empty message (TEST 1), distinct from null.
    const char* message;  // hexadecimal; null: SHA-512("abc")
    const char* signature;
};

// RFC 8032, section 7.1.
const SignatureCase kRfcVectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", nullptr,
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

std::vector<std::uint8_t> message_of(const SignatureCase& c) {
    // With no hex given, the message is the 64-byte SHA-512 of "abc", as the TEST SHA(abc) vector
    // signs.
    if (c.message != nullptr) return from_hex(c.message);
    std::vector<std::uint8_t> digest(64);
    Sha512Context context;
    nimbrel::crypto::sha512_init(context);
    nimbrel::crypto::sha512_update(context, reinterpret_cast<const std::uint8_t*>("abc"), 3);
    nimbrel::crypto::sha512_final(context, digest.data());
    return digest;
}

bool verifies(const std::vector<std::uint8_t>& signature, const std::vector<std::uint8_t>& message,
              const std::vector<std::uint8_t>& key) {
    // The order is signature, message and its length, then key. The message pointer comes from a
    // vector that may be empty, with length zero.
    return nimbrel::crypto::ed25519_verify(signature.data(), message.data(), message.size(), key.data());
}

TEST(Ed25519, RfcVectorsVerifyAndAnyChangeFailsThem) {
    for (const SignatureCase& c : kRfcVectors) {
        const std::vector<std::uint8_t> key = from_hex(c.key), signature = from_hex(c.signature);
        std::vector<std::uint8_t> message = message_of(c);
        // Each vector's key must also pass the separate usability check that the small-order test
        // refuses.
        EXPECT_TRUE(nimbrel::crypto::ed25519_key_usable(key.data())) << c.name;
        EXPECT_TRUE(verifies(signature, message, key)) << c.name;
        // Through the form that is given SHA-512(R || A || M).
        Sha512Context context;
        nimbrel::crypto::sha512_init(context);
        // R is the signature's first 32 bytes and A is the key. Hashing R, A and the message in
        // that order gives the value ed25519_verify_hashed takes in place of the message.
        nimbrel::crypto::sha512_update(context, signature.data(), 32);
        nimbrel::crypto::sha512_update(context, key.data(), 32);
        nimbrel::crypto::sha512_update(context, message.data(), message.size());
        std::uint8_t hram[64];
        nimbrel::crypto::sha512_final(context, hram);
        EXPECT_TRUE(nimbrel::crypto::ed25519_verify_hashed(signature.data(), key.data(), hram)) << c.name;

        // Bits 0 to 255 lie in R and 256 to 511 in S. The list takes the ends of both halves and
        // one bit inside S.
        for (std::size_t bit : {0u, 7u, 255u, 256u, 300u, 511u}) {
            std::vector<std::uint8_t> changed = signature;
            // bit / 8 picks the byte and bit % 8 the bit within it. Bit 300 is byte 37, bit 4.
            changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(verifies(changed, message, key)) << c.name << ", signature bit " << bit;
        }
        // Bits 0, 100 and 254 lie in the key's y coordinate. The top bit, 255, is left alone.
        for (std::size_t bit : {0u, 100u, 254u}) {
            std::vector<std::uint8_t> changed = key;
            changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(verifies(signature, message, changed)) << c.name << ", key bit " << bit;
        }
        // One zero byte appended must also fail. This shows the whole length is bound, not just a
        // prefix.
        message.push_back(0);
        EXPECT_FALSE(verifies(signature, message, key)) << c.name << ", one byte more";
    }
}

// L, the order of the base point, little-endian.
const char kOrder[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// a + b as 32-byte little-endian numbers (no carry out of the last byte).
std::vector<std::uint8_t> sum(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Adds byte by byte from the least significant end, keeping the carry in the upper bits. Here
    // S < L < 2^253, so S + L stays below 2^254 and the final carry is always zero.
    std::vector<std::uint8_t> out(32);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += a[i] + b[i];
        out[i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    return out;
}

TEST(Ed25519, AnSAtOrAboveTheOrderIsRefusedThoughTheEquationHolds) {
    // S + L satisfies the same equation; only the rule S < L refuses it.
    const SignatureCase& c = kRfcVectors[0];
    const std::vector<std::uint8_t> key = from_hex(c.key), message = message_of(c);
    std::vector<std::uint8_t> signature = from_hex(c.signature);
    // S is the signature's second 32 bytes. It is rebuilt with L added while R is kept unchanged.
    const std::vector<std::uint8_t> s(signature.begin() + 32, signature.end());
    const std::vector<std::uint8_t> s_plus_order = sum(s, from_hex(kOrder));
    std::copy(s_plus_order.begin(), s_plus_order.end(), signature.begin() + 32);
    EXPECT_FALSE(verifies(signature, message, key));
    // S exactly equal to L is the boundary case. It reduces to zero but still breaks the S < L
    // rule.
    std::vector<std::uint8_t> order_itself = from_hex(c.signature);
    const std::vector<std::uint8_t> order = from_hex(kOrder);
    std::copy(order.begin(), order.end(), order_itself.begin() + 32);
    EXPECT_FALSE(verifies(order_itself, message, key));
}

TEST(Ed25519, KeysAndRsOfSmallOrderOrNonCanonicalAreRefused) {
    const char* const small_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0100000000000000000000000000000000000000000000000000000000000000",  // the neutral point
        "0100000000000000000000000000000000000000000000000000000000000080",  // the same, sign bit set
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1, the neutral point again
    };
    // Every encoding must fail twice: as a key on its own, and inside a forged signature.
    for (const char* hex : small_order) {
        const std::vector<std::uint8_t> point = from_hex(hex);
        EXPECT_FALSE(nimbrel::crypto::ed25519_key_usable(point.data())) << hex;
        // The neutral point as key and R, S = 0: the equation holds for every message.
        std::vector<std::uint8_t> signature(64, 0);
        std::copy(point.begin(), point.end(), signature.begin());
        EXPECT_FALSE(verifies(signature, text_bytes("any"), point)) << hex;
    }
    // y at or above p, and a y with no x on the curve.
    for (const char* hex : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                            "0200000000000000000000000000000000000000000000000000000000000000"}) {
        // These must fail at decoding, before any equation is tried.
        EXPECT_FALSE(nimbrel::crypto::ed25519_key_usable(from_hex(hex).data())) << hex;
    }
}

}  // namespace
