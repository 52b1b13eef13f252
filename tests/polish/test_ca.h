// A certificate authority made for one test run, and a server certificate it
// signed for 127.0.0.1 and localhost, written as PEM files to a temporary
// folder. Clients trust it only when given its file; nothing else changes.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../common/test_temp.h"

namespace vokra::testing {

// Builds a throwaway chain of two P-256 certificates in the constructor and leaves three PEM files
// in a fresh folder, which the destructor deletes. The CA comes first because the server
// certificate takes its issuer name and key identifier from the finished CA object and is signed
// with the CA's key. That key is never written to disk. Afterwards the path methods only join
// names to dir_, so an instance must outlive whatever still opens those files.
class TestCa {
 public:
  TestCa() {
    dir_ = vokra::testing::new_temp_folder("vokra-ca");
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, nullptr, ca_key, "Vokra Test CA", true);
    X509* server = make_cert(server_key, ca, ca_key, "localhost", false);
    write_cert(ca_cert_path(), ca);
    write_cert(server_cert_path(), server);
    write_key(server_key_path(), server_key);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
  }
  ~TestCa() {
    // With an error_code a failed removal is reported there instead of thrown; an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Two copies would share dir_, and the first to be destroyed would delete the other's files.
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_cert_path() const { return (dir_ / "ca.pem").string(); }
  std::string server_cert_path() const { return (dir_ / "server.pem").string(); }
  std::string server_key_path() const { return (dir_ / "server-key.pem").string(); }

 private:
  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // A null issuer means self-signed, so the certificate stands as its own issuer. "hash" takes
    // the subject's public key from this context, and "keyid" takes the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad certificate extension");
    // -1 appends at the end. The certificate stores its own duplicate, so ext still has to be
    // freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, bool is_ca) {
    // Shared by every instance in the process: the first TestCa uses serials 1 and 2, the next 3
    // and 4.
    static long serial = 1;
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (is_ca) {
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(cert, issuer, NID_subject_key_identifier, "hash");
    } else {
      add_ext(cert, issuer, NID_basic_constraints, "CA:FALSE");
      add_ext(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
      add_ext(cert, issuer, NID_authority_key_identifier, "keyid");
    }
    // The signature covers all the fields set above, so any later change to them would invalidate
    // it.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }

  static void write_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  static void write_key(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

  std::filesystem::path dir_;
};

}  // namespace vokra::testing
