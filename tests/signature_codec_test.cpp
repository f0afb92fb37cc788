/*
 * Checks the codec that turns DER signatures into 64 raw bytes and back, and that takes a P-256
 * point out of a PEM public key. Signatures go through one parse step, with an encode step for the
 * way back. Keys take two steps: DecodePemPublicKey strips the text armour, then
 * ParseEcP256PublicKeyInfo reads the bytes inside. Good input comes from openssl fixture files,
 * bad input from hex strings or from a fixture cut and patched in place. Refusals are mostly
 * compared by their exact message, so rewording one breaks these tests.
 */
#include "platform/signature_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/signed_build.h"

namespace zorvane {
namespace {

// Two digits make one byte, so "3006" gives the bytes 0x30 0x06. An odd last digit would be
// dropped without notice, and a non-hex pair makes std::stoi throw or stop early, so the case
// tables must hold whole pairs.
std::string Hex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// openssl's own signatures come back byte for byte after a parse and an
// encode, so the encoder gives libcrypto exactly what openssl wrote.
TEST(EcdsaSignatureDer, OpensslSignaturesSurviveParseAndEncode) {
  for (const char* key : {"a", "b", "other"}) {
    const std::string der =
        SignedBuild::Fixture(std::string("build.") + key + ".sig");
    Result<EcdsaP256Signature> parsed = ParseEcdsaSignatureDer(der);
    ASSERT_TRUE(parsed.ok()) << key << ": " << parsed.error().message();
    EXPECT_EQ(EncodeEcdsaSignatureDer(*parsed), der) << key;
  }
}

// Cuts the signature at each length from 0 to one byte short of the whole. Only the refusal is
// checked, not its words, because the message depends on where the cut falls.
TEST(EcdsaSignatureDer, EveryTruncationIsRefused) {
  const std::string der = SignedBuild::Fixture("build.a.sig");
  for (size_t size = 0; size < der.size(); ++size) {
    EXPECT_FALSE(ParseEcdsaSignatureDer(der.substr(0, size)).ok()) << size;
  }
}

// One DER text and the exact message it must be refused with. An empty refusal marks a case that
// must parse.
struct DerCase {
  const char* name;
  const char* hex;
  const char* refusal;  // "" when it parses
};

// The smallest case reads 30 06 for a sequence of six bytes, then 02 01 01 for r and 02 01 02 for
// s. Most bad cases change one thing in it, so a message points at a single rule. Messages
// starting with "signature r" or "signature s" come from an integer, plain "signature" from the
// sequence around them.
TEST(EcdsaSignatureDer, RefusesAllButTheCanonicalForm) {
  // r = 1 and s = 2 unless said otherwise.
  const DerCase cases[] = {
      {"smallest", "3006020101020102", ""},
      {"high bit needs a zero byte", "300702020080020102", ""},
      {"32-byte integers with their zero bytes",
       "3046022100ff0000000000000000000000000000000000000000000000000000"
       "0000000001022100ff0000000000000000000000000000000000000000000000"
       "0000000000000002",
       ""},
      {"empty", "", "signature: truncated"},
      {"not a sequence", "3106020101020102", "signature: unexpected tag"},
      {"indefinite length", "3080020101020102", "signature: indefinite length"},
      {"long form for a short length", "308106020101020102",
       "signature: length not in its shortest form"},
      {"length past the end", "3007020101020102", "signature: truncated"},
      {"trailing bytes", "300602010102010200", "signature: trailing bytes"},
      {"a third integer", "3009020101020102020103",
       "signature: trailing fields"},
      {"one integer", "3003020101", "signature s: truncated"},
      {"r is no integer", "3006030101020102", "signature r: unexpected tag"},
      {"empty r", "30050200020102", "signature r: empty integer"},
      {"negative r", "3006020181020102", "signature r: negative integer"},
      {"zero s", "3006020101020100", "signature s: zero"},
      {"padded zero s", "300702010102020000",
       "signature s: integer not in its shortest form"},
      {"needless zero byte", "300702020001020102",
       "signature r: integer not in its shortest form"},
      {"33-byte r",
       "302602210100000000000000000000000000000000000000000000000000"
       "00000000000000020102",
       "signature r: integer longer than 32 bytes"},
      {"length of three bytes", "3083000006020101020102",
       "signature: length too large"},
  };
  for (const DerCase& c : cases) {
    Result<EcdsaP256Signature> parsed = ParseEcdsaSignatureDer(Hex(c.hex));
    // The refusal is a C string, so its first character tells whether it is empty. Comparing the
    // pointer with "" would not.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().message(), c.refusal) << c.name;
    }
  }
  // The parsed form has fixed width: r fills bytes 0 to 31 and s bytes 32 to 63, both big-endian
  // and padded with zeros in front. So r = 1 lands at index 31 and s = 2 at index 63, leaving 62
  // zeros.
  Result<EcdsaP256Signature> small =
      ParseEcdsaSignatureDer(Hex("3006020101020102"));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)[31], 1);
  EXPECT_EQ((*small)[63], 2);
  EXPECT_EQ(std::count(small->begin(), small->end(), 0), 62);
}

TEST(EcdsaSignatureDer, EncodesShortAndFullIntegers) {
  EcdsaP256Signature rs{};
  rs[31] = 1;
  rs[32] = 0x80;  // s has its top bit set: a zero byte goes first
  const std::string der = EncodeEcdsaSignatureDer(rs);
  // Two bytes of sequence header, three for r (02 01 01), and 35 for s: tag, length, the added
  // zero byte and 32 value bytes. Leading zeros of r are dropped, while those inside s after its
  // top byte stay.
  EXPECT_EQ(der.size(), 2u + 3u + 35u);
  Result<EcdsaP256Signature> back = ParseEcdsaSignatureDer(der);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, rs);
}

TEST(PublicKeyPem, OpensslKeysParseAsP256Points) {
  for (const char* key : {"a", "b", "other"}) {
    Result<std::string> der =
        DecodePemPublicKey(SignedBuild::Fixture(std::string(key) + ".pem"));
    ASSERT_TRUE(der.ok()) << key << ": " << der.error().message();
    // 26 bytes of header and algorithm data come before the 65-byte point: 26 + 65 = 91.
    EXPECT_EQ(der->size(), 91u);
    Result<std::array<uint8_t, 65>> point = ParseEcP256PublicKeyInfo(*der);
    ASSERT_TRUE(point.ok()) << key << ": " << point.error().message();
    // The value 4 marks an uncompressed point, which carries both coordinates in full. It sits at
    // index 26 of the key info, so the 64 coordinate bytes start at 27.
    EXPECT_EQ((*point)[0], 4);
    EXPECT_EQ(std::string(point->begin() + 1, point->end()), der->substr(27));
  }
}

TEST(PublicKeyPem, OtherKeyTypesAreRefusedByName) {
  struct {
    const char* file;
    const char* refusal;
  } cases[] = {
      {"ed25519.pem", "public key type: Ed25519 is not supported (use P-256)"},
      {"p384.pem", "public key curve: not P-256 (prime256v1)"},
  };
  for (const auto& c : cases) {
    Result<std::string> der = DecodePemPublicKey(SignedBuild::Fixture(c.file));
    // The PEM step must accept these files, since it does not look at the key type. The refusal
    // has to come from the parse step.
    ASSERT_TRUE(der.ok()) << c.file;
    Result<std::array<uint8_t, 65>> point = ParseEcP256PublicKeyInfo(*der);
    ASSERT_FALSE(point.ok()) << c.file;
    EXPECT_EQ(point.error().message(), c.refusal);
  }
}

TEST(PublicKeyPem, EveryTruncationOfTheInfoIsRefused) {
  Result<std::string> der = DecodePemPublicKey(SignedBuild::Fixture("a.pem"));
  ASSERT_TRUE(der.ok());
  for (size_t size = 0; size < der->size(); ++size) {
    EXPECT_FALSE(ParseEcP256PublicKeyInfo(der->substr(0, size)).ok()) << size;
  }
  // One byte too many is refused as well, so the info must end exactly where its own lengths say.
  EXPECT_FALSE(ParseEcP256PublicKeyInfo(*der + '\0').ok());
  std::string compressed = *der;
  // Index 26 holds the form byte of the point, and 2 is one of the two compressed forms. The
  // length stays at 91, so the refusal rests on this byte and not on a missing coordinate.
  compressed[26] = '\x02';
  Result<std::array<uint8_t, 65>> point = ParseEcP256PublicKeyInfo(compressed);
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error().message(),
            "public key: compressed point (uncompressed required)");
}

// The fixture is split after its first newline: begin keeps the BEGIN line with its newline, rest
// holds the base64 and the END line. The cases recombine the two with one defect each. In "stray
// bits", AB== carries 12 bits for one byte, and the four left over are 0001 where they must be
// zero.
TEST(PublicKeyPem, RefusesAnythingButOneBareBlock) {
  const std::string pem = SignedBuild::Fixture("a.pem");
  const size_t body = pem.find('\n') + 1;
  const std::string begin = pem.substr(0, body);
  const std::string rest = pem.substr(body);
  struct {
    const char* name;
    std::string text;
    const char* refusal;  // "" when it decodes
  } cases[] = {
      {"as openssl writes it", pem, ""},
      {"with CRLF and blank lines around", "\r\n\n" + begin + rest + "\n\n",
       ""},
      {"a comment first", "# key a\n" + pem, "PEM: text before the BEGIN line"},
      {"two keys", pem + pem,
       "PEM: text after the END line (one key per file)"},
      {"no BEGIN", rest, "PEM: no \"-----BEGIN PUBLIC KEY-----\" line"},
      {"no END", begin + rest.substr(0, 20),
       "PEM: no \"-----END PUBLIC KEY-----\" line"},
      {"a private key", SignedBuild::Fixture("a.key"),
       "PEM: no \"-----BEGIN PUBLIC KEY-----\" line"},
      {"nothing inside", begin + "-----END PUBLIC KEY-----\n",
       "PEM: no key between the lines"},
      {"a header", begin + "Proc-Type: 4,ENCRYPTED\n" + rest,
       "PEM: headers are not allowed"},
      {"BEGIN line goes on", pem.substr(0, body - 1) + "x\n" + rest,
       "PEM: the BEGIN line does not end the line"},
      {"a character outside base64", begin + "*" + rest.substr(1),
       "PEM: a character outside base64"},
      {"a digit missing", begin + rest.substr(1),
       "PEM: base64 length is not a multiple of 4"},
      {"stray bits", begin + "AB==\n-----END PUBLIC KEY-----\n",
       "PEM: base64 with stray bits at the end"},
      {"padding inside", begin + "AA==AAAA\n-----END PUBLIC KEY-----\n",
       "PEM: a character outside base64"},
      {"three padding signs", begin + "A===\n-----END PUBLIC KEY-----\n",
       "PEM: a character outside base64"},
  };
  for (const auto& c : cases) {
    Result<std::string> der = DecodePemPublicKey(c.text);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(der.ok()) << c.name << ": " << der.error().message();
      // Text that decodes must also yield a usable key, so blank lines and CRLF around the block
      // must not leak into the bytes.
      EXPECT_TRUE(ParseEcP256PublicKeyInfo(*der).ok()) << c.name;
    } else {
      ASSERT_FALSE(der.ok()) << c.name;
      EXPECT_EQ(der.error().message(), c.refusal) << c.name;
    }
  }
  // AAE= holds 18 bits, 000000 000000 000100, which make the bytes 0 and 1 with two zero bits to
  // spare. The expected string needs its explicit length, or it would end at the leading NUL.
  Result<std::string> two_bytes =
      DecodePemPublicKey(begin + "AAE=\n-----END PUBLIC KEY-----\n");
  ASSERT_TRUE(two_bytes.ok());
  EXPECT_EQ(*two_bytes, std::string("\0\1", 2));
}

}  // namespace
}  // namespace zorvane
