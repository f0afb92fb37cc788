/*
 * Turns a PEM public key into its DER bytes, checks that such DER holds an uncompressed P-256 key,
 * and converts ECDSA signatures between DER and a fixed layout of two 32-byte numbers. The DER
 * readers share one cursor scheme: TakeElement cuts an element off the front of a view, its value
 * becomes the next view to read, and a view that is not empty at the end is refused.
 * DecodePemPublicKey yields only bytes, so its result has to go through ParseEcP256PublicKeyInfo
 * before it counts as a key. Nothing here does curve arithmetic, and no state is kept between
 * calls.
 */
#include "platform/signature_codec.h"

#include <algorithm>

namespace zorvane {
namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

// 1.2.840.10045.2.1 and 1.2.840.10045.3.1.7.
constexpr std::string_view kOidEcPublicKey("\x2a\x86\x48\xce\x3d\x02\x01", 7);
constexpr std::string_view kOidPrime256v1("\x2a\x86\x48\xce\x3d\x03\x01\x07",
                                          8);
// 1.3.101.112, named in the refusal only.
constexpr std::string_view kOidEd25519("\x2b\x65\x70", 3);

constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

// The value is a view into the caller's buffer, not a copy, so an Element must not outlive the
// bytes it was parsed from.
struct Element {
  uint8_t tag = 0;
  std::string_view value;
};

// Takes one DER element of tag `tag` off the front of `*in`. Lengths up to
// 65535 in their shortest form; the indefinite form is refused.
Result<Element> TakeElement(std::string_view* in, uint8_t tag,
                            std::string_view what) {
  auto refuse = [&](std::string_view why) {
    return Error::Msg(std::string(what) + ": " + std::string(why));
  };
  if (in->size() < 2) return refuse("truncated");
  const auto* p = reinterpret_cast<const uint8_t*>(in->data());
  if (p[0] != tag) return refuse("unexpected tag");
  size_t length = p[1];
  size_t header = 2;
  if (length == 0x80) return refuse("indefinite length");
  // Above 0x80 the low seven bits count the length bytes that follow, big-endian: 82 01 00 gives
  // count 2 and length 256.
  if (length > 0x80) {
    const size_t count = length & 0x7f;
    if (count > 2) return refuse("length too large");
    if (in->size() < 2 + count) return refuse("truncated");
    if (p[2] == 0) return refuse("length not in its shortest form");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    // Lengths below 128 have to use the one-byte form, so 81 7f is refused although it would read
    // as 127.
    if (length < 0x80) return refuse("length not in its shortest form");
    header += count;
  }
  // The size is already known to be at least `header`, so the subtraction cannot wrap; writing it
  // as header + length would need its own overflow argument.
  if (in->size() - header < length) return refuse("truncated");
  Element element{p[0], in->substr(header, length)};
  // The cursor moves only on success; after a refusal `*in` is as it was.
  in->remove_prefix(header + length);
  return element;
}

// A positive INTEGER in its shortest form, as 32 big-endian bytes.
Error TakeScalar(std::string_view* in, std::string_view what, uint8_t* out32) {
  Result<Element> e = TakeElement(in, kTagInteger, what);
  if (!e.ok()) return e.error();
  std::string_view v = e->value;
  auto refuse = [&](std::string_view why) {
    return Error::Msg(std::string(what) + ": " + std::string(why));
  };
  if (v.empty()) return refuse("empty integer");
  const auto first = static_cast<uint8_t>(v[0]);
  if (first & 0x80) return refuse("negative integer");
  // A leading zero byte is allowed only to keep a set top bit from reading as a sign: 00 80 is
  // 128, while 00 7f must be written 7f. Dropping it lets a 33-byte encoding of a 32-byte number
  // pass the size check below.
  if (first == 0 && v.size() > 1) {
    if (!(static_cast<uint8_t>(v[1]) & 0x80)) {
      return refuse("integer not in its shortest form");
    }
    v.remove_prefix(1);
  }
  if (v.size() > 32) return refuse("integer longer than 32 bytes");
  // The one-byte integer 00 skips the stripping above and is caught here.
  if (v.find_first_not_of('\0') == std::string_view::npos) {
    return refuse("zero");
  }
  // Short values are right-aligned: the single byte 05 becomes 31 zero bytes and then 05.
  std::fill(out32, out32 + 32, 0);
  std::copy(v.begin(), v.end(), out32 + (32 - v.size()));
  return {};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Result<std::string> DecodeBase64(std::string_view body) {
  std::string digits;
  for (char c : body) {
    if (!IsSpace(c)) digits += c;
  }
  if (digits.empty()) return Error::Msg("PEM: no key between the lines");
  if (digits.size() % 4 != 0) {
    return Error::Msg("PEM: base64 length is not a multiple of 4");
  }
  // At most two '=' are taken as padding. A third one, or one in the middle, stays among the
  // digits, where Base64Value returns -1 for it.
  size_t padding = 0;
  while (padding < 2 && digits.size() > padding &&
         digits[digits.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < digits.size() - padding; ++i) {
    const int v = Base64Value(digits[i]);
    if (v < 0) return Error::Msg("PEM: a character outside base64");
    // Only the low `count` bits are still pending; older ones may shift out of the top. For "QQ=="
    // the two digits of value 16 give 1040 with count 12: 1040 >> 4 is 65, the byte 'A', and the
    // four bits left are zero. "QR==" would leave a 1 and is refused.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // What is left must be the zero bits that fill the last group.
  if ((bits & ((1u << count) - 1)) != 0) {
    return Error::Msg("PEM: base64 with stray bits at the end");
  }
  return out;
}

}  // namespace

Result<std::string> DecodePemPublicKey(std::string_view text) {
  const size_t begin = text.find(kPemBegin);
  if (begin == std::string_view::npos) {
    return Error::Msg("PEM: no \"-----BEGIN PUBLIC KEY-----\" line");
  }
  for (char c : text.substr(0, begin)) {
    if (!IsSpace(c)) return Error::Msg("PEM: text before the BEGIN line");
  }
  std::string_view rest = text.substr(begin + kPemBegin.size());
  const size_t end = rest.find(kPemEnd);
  if (end == std::string_view::npos) {
    return Error::Msg("PEM: no \"-----END PUBLIC KEY-----\" line");
  }
  for (char c : rest.substr(end + kPemEnd.size())) {
    if (!IsSpace(c)) {
      return Error::Msg("PEM: text after the END line (one key per file)");
    }
  }
  std::string_view body = rest.substr(0, end);
  // Base64 on the same line as BEGIN is refused, as is even a blank after the marker. DecodeBase64
  // skips whitespace, so it could not notice this.
  const bool line_ends = body.starts_with('\n') || body.starts_with("\r\n");
  if (!line_ends) {
    return Error::Msg("PEM: the BEGIN line does not end the line");
  }
  // A colon is outside base64 and would fail anyway; testing it first gives an error that names
  // the cause.
  if (body.find(':') != std::string_view::npos) {
    return Error::Msg("PEM: headers are not allowed");
  }
  return DecodeBase64(body);
}

// Returns the point as 04, then 32 bytes of X and 32 of Y. Whether it lies on the curve is not
// checked here; VerifyEcdsaP256 reports that as an error.
Result<std::array<uint8_t, 65>> ParseEcP256PublicKeyInfo(std::string_view der) {
  std::string_view in = der;
  Result<Element> info = TakeElement(&in, kTagSequence, "public key info");
  if (!info.ok()) return info.error();
  if (!in.empty()) return Error::Msg("public key info: trailing bytes");

  std::string_view fields = info->value;
  Result<Element> algorithm =
      TakeElement(&fields, kTagSequence, "public key algorithm");
  if (!algorithm.ok()) return algorithm.error();
  std::string_view alg = algorithm->value;
  Result<Element> type = TakeElement(&alg, kTagOid, "public key type");
  if (!type.ok()) return type.error();
  if (type->value == kOidEd25519) {
    return Error::Msg("public key type: Ed25519 is not supported (use P-256)");
  }
  if (type->value != kOidEcPublicKey) {
    return Error::Msg("public key type: not an EC key (P-256 is required)");
  }
  Result<Element> curve = TakeElement(&alg, kTagOid, "public key curve");
  if (!curve.ok()) return curve.error();
  if (curve->value != kOidPrime256v1) {
    return Error::Msg("public key curve: not P-256 (prime256v1)");
  }
  if (!alg.empty()) return Error::Msg("public key algorithm: trailing bytes");

  Result<Element> bits = TakeElement(&fields, kTagBitString, "public key");
  if (!bits.ok()) return bits.error();
  if (!fields.empty()) return Error::Msg("public key info: trailing fields");
  std::string_view point = bits->value;
  // The first content byte of a BIT STRING counts the unused bits in its last byte; a key is whole
  // bytes, so it must be zero.
  if (point.empty() || point[0] != '\0') {
    return Error::Msg("public key: bit string with unused bits");
  }
  point.remove_prefix(1);
  // The test below would refuse these too; this one only gives a clearer message.
  if (!point.empty() && (point[0] == '\x02' || point[0] == '\x03')) {
    return Error::Msg("public key: compressed point (uncompressed required)");
  }
  if (point.size() != 65 || point[0] != '\x04') {
    return Error::Msg("public key: not an uncompressed P-256 point");
  }
  std::array<uint8_t, 65> out;
  std::copy(point.begin(), point.end(), out.begin());
  return out;
}

// Puts r in bytes 0 to 31 and s in bytes 32 to 63, whatever length each had in DER. Neither is
// compared with the curve's order.
Result<EcdsaP256Signature> ParseEcdsaSignatureDer(std::string_view der) {
  std::string_view in = der;
  Result<Element> seq = TakeElement(&in, kTagSequence, "signature");
  if (!seq.ok()) return seq.error();
  if (!in.empty()) return Error::Msg("signature: trailing bytes");
  std::string_view fields = seq->value;
  EcdsaP256Signature out;
  if (Error err = TakeScalar(&fields, "signature r", out.data())) return err;
  if (Error err = TakeScalar(&fields, "signature s", out.data() + 32)) {
    return err;
  }
  if (!fields.empty()) return Error::Msg("signature: trailing fields");
  return out;
}

std::string EncodeEcdsaSignatureDer(const EcdsaP256Signature& signature) {
  auto integer = [&](size_t offset) {
    // Leading zeros are dropped, but the last byte always stays, so an all-zero half is written as
    // 02 01 00, which ParseEcdsaSignatureDer refuses as zero.
    size_t start = offset;
    while (start < offset + 31 && signature[start] == 0) ++start;
    std::string value;
    // Without this byte a number such as 80 would read back as negative; a full 32-byte half with
    // its top bit set therefore takes 33 bytes.
    if (signature[start] & 0x80) value += '\0';
    value.append(reinterpret_cast<const char*>(signature.data() + start),
                 offset + 32 - start);
    return std::string{static_cast<char>(kTagInteger),
                       static_cast<char>(value.size())} +
           value;
  };
  const std::string fields = integer(0) + integer(32);
  // At most 2 * (2 + 33) = 70 bytes: the short length form always fits.
  return std::string{static_cast<char>(kTagSequence),
                     static_cast<char>(fields.size())} +
         fields;
}

}  // namespace zorvane
