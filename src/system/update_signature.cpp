/*
 * Decides whether an update package may be installed, from its version, file name, digest and
 * signature. verify_package_signature first compares versions, then loads the built-in key, and
 * only then rebuilds the signed text and checks the signature over it. The package itself is not
 * read here, so the caller must pass the digest it computed from the actual file.
 */
#include "system/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "common/version.h"

namespace vokra::update {

namespace {

constexpr const char* kRefused = "Update package signature is missing or invalid";

// Splits at dots and reads each part as a decimal number that must use up the whole part. "1.10.0"
// gives 1, 10, 0, while "1..2", "1.", "1.2-beta", a sign, a space or a number too large for the
// type gives none.
std::optional<std::vector<unsigned long long>> version_parts(std::string_view v) {
  std::vector<unsigned long long> parts;
  while (true) {
    const auto dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

// The signature covers these exact bytes, so a change to a label, the order or a newline makes
// existing signatures fail.
std::string signed_message(std::string_view version, std::string_view file_name, std::string_view sha512_base64) {
  return fmt::format("vokra-update-package\nproduct: {}\nversion: {}\nfile: {}\nsha512: {}\n", kProduct, version,
                     file_name, sha512_base64);
}

std::optional<std::string> trusted_public_key() {
  const std::string_view built = text::trim(built_update_public_key());
  if (built.empty()) return std::nullopt;
  return std::string(built);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  if (!pa || !pb) return std::nullopt;
  // The shorter version is padded with zeros: "1.2" equals "1.2.0". Parts compare as numbers, so
  // "1.10" is newer than "1.9".
  for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    const auto x = i < pa->size() ? (*pa)[i] : 0;
    const auto y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Status verify_package_signature(std::string_view version, std::string_view file_name, std::string_view sha512_base64,
                                std::string_view signature) {
  const std::string_view v = text::trim(version);
  const auto order = compare_versions(v, kVersion);
  // An unreadable version gets the same refusal as an equal or older one.
  if (!order || *order <= 0) {
    return err(fmt::format("Update version {} is not newer than the running version {}", v, kVersion));
  }
  auto key_text = trusted_public_key();
  if (!key_text) return err("Update package signature is missing or invalid: no update signing key is built into this program");
  auto key = base64::decode(*key_text);
  auto sig = base64::decode(text::trim(signature));
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return err(kRefused);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  if (!pkey) return err(kRefused);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string msg = signed_message(v, file_name, sha512_base64);
  // Ed25519 hashes internally, so no digest is named and the message goes in with one call. Only a
  // result of 1 is a match; 0 and negative values both refuse.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(md.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
    return err(kRefused);
  }
  return ok_status();
}

}  // namespace vokra::update
