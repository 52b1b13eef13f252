// What the update tests share: a private temporary folder as TMPDIR, a
// database in memory, the Ed25519 key this test build trusts
// (update-test-key.json, linked in by update_test_key.cpp), and stand-in
// packages that record how they were started.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "common/paths.h"
#include "storage/database.h"
#include "system/update_files.h"
#include "system/update_install.h"
#include "system/update_signature.h"
#include "test_temp.h"
#include "wait_until.h"

namespace vokra::update::testing {

namespace fs = std::filesystem;

// The version pending packages announce: newer than any running build.
inline constexpr const char* kNewVersion = "9.9.9";

// Signs what the tests present as update packages. The key is held by a unique_ptr, so a
// SigningKey can be moved but not copied.
class SigningKey {
 public:
  // A key of this run, which nothing trusts.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  // The key the test build trusts.
  static SigningKey trusted() {
    // The seed is the raw private key, from which OpenSSL derives the public half.
    auto seed = base64::decode(VOKRA_TEST_UPDATE_SEED);
    return SigningKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
  }
  // Version, file name and digest go into one signed message, so a signature made for one
  // combination does not fit another.
  std::string sign(const std::string& version, const std::string& file_name, const std::string& sha512_b64) const {
    return sign_message(signed_message(version, file_name, sha512_b64));
  }
  // Fixes the version to kNewVersion, so a package under another name needs only that name passed
  // in.
  std::string sign_digest(const std::string& sha512_b64, const std::string& file_name = "vokra-2.0.run") const {
    return sign(kNewVersion, file_name, sha512_b64);
  }
  std::string sign_message(const std::string& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An Ed25519 signature is always 64 bytes. The length goes in as the size of the buffer and
    // comes back as the number of bytes written.
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // The digest argument stays null because Ed25519 hashes internally; it also works only through
    // the one-shot call, not through separate updates.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return base64::encode(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  // Takes ownership of the raw key, and is private so that only trusted() hands one over.
  explicit SigningKey(EVP_PKEY* k) : key_(k, &EVP_PKEY_free) {}
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A missing file reads as an empty string rather than an error, so a search in a log that was
// never written simply finds nothing.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // mode changes and before a script is started, which Linux refuses while it is open for writing.
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

inline std::string sha512_of(const std::string& bytes) {
  unsigned char d[64];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha512(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(d), len));
}

// Waits for a file a started process writes.
inline bool wait_for(const fs::path& p, std::chrono::milliseconds limit = vokra::testing::kWaitLimit) {
  return vokra::testing::wait_until([&] {
    std::error_code ec;
    // The shell creates the output file before echo fills it, so existence alone would be too
    // early.
    return fs::exists(p, ec) && fs::file_size(p, ec) > 0;
  }, limit);
}

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vokra::testing::new_temp_folder("vokra-update-test");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "data");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // A log file left open by an earlier test would keep receiving lines in the old folder;
    // closing it lets the next line open one under the new XDG_DATA_HOME.
    log::close_log_file();
    storage = storage::storage_open(":memory:", nullptr);
    reset_install_flag_for_test();
    set_relaunch_program_for_test(root_ / "relaunched.sh");
    write_file(root_ / "relaunched.sh", "#!/bin/sh\necho \"$@\" > '" + (root_ / "relaunched.txt").string() + "'\n",
               fs::perms::owner_all);
  }
  void TearDown() override {
    set_relaunch_program_for_test(std::nullopt);
    reset_install_flag_for_test();
    ::unsetenv("TMPDIR");
    log::close_log_file();
    // With an error code a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string log_text() const { return read_file(paths::logs_dir() / "vokra.log"); }

  // A stand-in installer: records its arguments in installed.txt.
  std::string installer_bytes() const {
    return "#!/bin/sh\necho \"$@\" > '" + (root_ / "installed.txt").string() + "'\n";
  }

  // Places a package in the update folder and records it as pending.
  fs::path place_pending(const std::string& name, const std::string& bytes) {
    auto dir = ensure_update_dir();
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    const fs::path p = *dir / name;
    write_file(p, bytes, fs::perms::owner_all);
    const std::string digest = sha512_of(bytes);
    Json pending = Json::object();
    pending["version"] = kNewVersion;
    pending["filePath"] = p.string();
    // Stored with whitespace around it, while the signature below covers the bare digest, so a
    // reader has to trim the value before using it.
    pending["sha512"] = "  " + digest + "\n";
    pending["signature"] = key.sign_digest(digest, name);
    EXPECT_TRUE(storage::storage_set(*storage, "pendingUpdate", pending));
    return p;
  }

  SigningKey key = SigningKey::trusted();
  vokra::testing::KeepTmpdir keep_tmpdir_;
  fs::path root_;
  std::shared_ptr<storage::Storage> storage;
};

}  // namespace vokra::update::testing
