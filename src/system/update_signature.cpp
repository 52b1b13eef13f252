#include "system/update_signature.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "common/base64.h"
#include "common/text.h"

#ifndef VOKRA_UPDATE_PUBLIC_KEY
#define VOKRA_UPDATE_PUBLIC_KEY ""
#endif

namespace vokra::update {

namespace {
constexpr const char* kRefused = "Update package signature is missing or invalid";
}

std::string signed_message(std::string_view sha512_base64) {
  return "vokra-update-package\n" + std::string(sha512_base64);
}

std::optional<std::string> trusted_public_key() {
  if (const char* env = std::getenv("VOKRA_UPDATE_PUBLIC_KEY"); env != nullptr && env[0] != '\0') return std::string(env);
  std::string built = VOKRA_UPDATE_PUBLIC_KEY;
  if (built.empty()) return std::nullopt;
  return built;
}

Status verify_package_signature(std::string_view sha512_base64, std::string_view signature) {
  auto key_text = trusted_public_key();
  if (!key_text) return err(std::string(kRefused) + ": no update signing key is built into this program");
  auto key = base64::decode(text::trim(*key_text));
  auto sig = base64::decode(text::trim(signature));
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return err(kRefused);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  if (!pkey) return err(kRefused);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string msg = signed_message(sha512_base64);
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(md.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
    return err(kRefused);
  }
  return ok_status();
}

}  // namespace vokra::update
