/*
 * Parses minisign keys and signature files and checks both signatures such a file carries, using
 * OpenSSL's EVP functions. Input is first brought to plain file text, then split into lines that
 * are addressed by position, then base64-decoded into fixed layouts whose exact sizes are checked
 * before any offset is read. A signature passes only when the key id, the signature over the data
 * and the signature over the trusted comment all hold. Failures come back as error text in the
 * `expected` result.
 */
#include "desktop/shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace desktop::shell {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Returns views into `text`, so the string behind it must stay alive while the lines are used.
// Empty lines in the middle are kept, since callers pick lines by index, while a final newline
// adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is exactly the comment text that gets
// verified and returned.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The text itself when it already is a minisign file, else its base64 decoding.
std::expected<std::string, std::string> file_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with(untrusted_prefix)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return decoded;
  if (!trim(*decoded).starts_with(untrusted_prefix)) return std::unexpected("not a minisign file");
  // Copied into a new string because the trimmed view points into `decoded`, which ends with this
  // function.
  return std::string(trim(*decoded));
}

// Reads exactly 32 bytes at `pk` and 64 at `sig`, so callers check the sizes first. A failure to
// set up the key or context counts as a failed verification.
bool ed25519_verify(const std::uint8_t* pk, std::string_view message, const std::uint8_t* sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing in OpenSSL, so the digest argument must stay null and the message
  // goes in as a whole in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because errors may be reported as negative values, which would read as true in
  // a plain test.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
         1;
}

// The result is the 64 raw digest bytes held in a string, not hexadecimal text.
std::expected<std::string, std::string> blake2b512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::unexpected("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() % 4 != 0) return std::unexpected("invalid base64");
  // Rejects everything outside the alphabet, including spaces and line breaks inside the text;
  // only those at the ends were trimmed.
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return std::unexpected("invalid base64");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected("invalid base64");
  // "TQ==" is one group of four characters, so n is 3; the two padding characters take it down to
  // 1 byte, "M".
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.ends_with("=="))
    size -= 2;
  else if (text.ends_with("="))
    size -= 1;
  out.resize(size);
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  std::string key_line(trim(text));
  // Failure here is not an error yet: a bare key line does not decode to a file with a comment, so
  // key_line keeps the trimmed input and is judged below.
  if (auto file = file_text(text)) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return std::unexpected("the update key has no key line");
    key_line = std::string(trim(lines[1]));
  }
  auto raw = base64_decode(key_line);
  // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and the 32-byte public key, which
  // gives the offsets 2 and 10 used for copying.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected("the update key is not a minisign Ed25519 public key");
  MinisignKey pk;
  std::copy_n(raw->data() + 2, 8, pk.key_id.begin());
  std::copy_n(raw->data() + 10, 32, pk.key.begin());
  return pk;
}

std::expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                        const MinisignKey& key) {
  auto file = file_text(signature);
  if (!file) return std::unexpected("signature is not a minisign signature: " + file.error());
  // The views point into `file`, which therefore has to live until the comment is copied out at
  // the end. By index they are the untrusted comment, the signature, the trusted comment and the
  // comment's signature.
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix))
    return std::unexpected("signature is not a minisign signature: missing lines");
  auto sig = base64_decode(trim(lines[1]));
  // 74 bytes: a 2-byte algorithm tag, an 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 74) return std::unexpected("signature is not a minisign signature: bad signature line");
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("signature uses an unknown algorithm");
  // Checked before the signature itself so that a wrong key gets its own message instead of a
  // general mismatch.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const std::uint8_t*>(sig->data() + 2)))
    return std::unexpected("signature was made with another key (key id differs)");
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);

  // "Ed" signs the data as it is; "ED" signs its digest, so the message is replaced by those 64
  // bytes.
  std::string message(data);
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    message = std::move(*digest);
  }
  if (!ed25519_verify(key.key.data(), message, sig_bytes))
    return std::unexpected("signature verification failed: the file does not match its signature");

  // The trusted comment is signed together with the signature, so it cannot be swapped.
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return std::unexpected("signature verification failed: bad comment signature");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. Changing either the order or the prefix handling would make valid files fail.
  std::string signed_comment(sig_bytes, sig_bytes + 64);
  signed_comment += lines[2].substr(trusted_prefix.size());
  if (!ed25519_verify(key.key.data(), signed_comment, reinterpret_cast<const std::uint8_t*>(global->data())))
    return std::unexpected("signature verification failed: the trusted comment does not match");
  return std::string(lines[2].substr(trusted_prefix.size()));
}

}  // namespace desktop::shell
