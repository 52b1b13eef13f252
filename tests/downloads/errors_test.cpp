// Error texts, digests, header readers, the progress payload and the
// address rule of model downloads.
#include <sys/stat.h>

#include "download_fixture.h"
#include "downloads/client.h"
#include "downloads/errors.h"

namespace vokra::testing {
namespace {

using namespace downloads;

// Each errno must yield both a code and a full text: EACCES and EPERM map to permission, ENOSPC to
// no space, and the other two rows fall through to the general failure code. The context "Ctx"
// stands between the code and the system's message.
TEST(DownloadErrors, FileSystemFailuresPickTheirCode) {
  struct Case {
    int err;
    std::string want;
  } cases[] = {
      {EACCES, "vokra_error:download_permission:Ctx: Permission denied (os error 13)"},
      {EPERM, "vokra_error:download_permission:Ctx: Operation not permitted (os error 1)"},
      {ENOSPC, "vokra_error:download_no_space:Ctx: No space left on device (os error 28)"},
      {ENOENT, "vokra_error:download_failed:Ctx: No such file or directory (os error 2)"},
      {EBUSY, "vokra_error:download_failed:Ctx: Device or resource busy (os error 16)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_download_error("Ctx", {c.err, std::generic_category()}), c.want);
  }
  // Value 112 must pick the no-space code as well. Just the start is compared, so the system's own
  // wording for that number doesn't matter.
  EXPECT_TRUE(io_download_error("Ctx", {112, std::generic_category()}).starts_with("vokra_error:download_no_space:Ctx: "));
}

// The steps share one file: f has to stay intact until the mismatch case removes it, and is then
// written again for the permission case.
TEST_F(DownloadTest, Sha256ChecksCaseButNotBlanksAndRemovesOnlyOnMismatch) {
  const fs::path f = dir_ / "f.bin";
  write_bytes(f, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verify_sha256(f, digest).ok());
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_sha256(f, upper).ok());
  // A trailing blank is not trimmed, so the digest differs. The message shows the expected value
  // in lower case with the blank kept, hence the gap before the comma.
  auto blank = verify_sha256(f, upper + " ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "vokra_error:download_checksum:SHA-256 verification failed: expected " + digest + " , got " + digest);

  write_bytes(dir_ / "empty", "");
  EXPECT_TRUE(verify_sha256(dir_ / "empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855").ok());

  // A mismatch removes the file; a file that cannot be opened stays.
  EXPECT_TRUE(has_code(verify_sha256_or_remove(f, std::string(64, '0')).error(), "download_checksum"));
  EXPECT_FALSE(fs::exists(f));
  // With no file to open the result is an I/O error, not a checksum mismatch, even though the
  // digest is a valid one.
  const auto missing = verify_sha256_or_remove(dir_ / "nope", digest);
  EXPECT_EQ(missing.error(),
            "vokra_error:download_failed:Failed to open file for SHA-256 verification: No such file or directory (os error 2)");
  write_bytes(f, "abc");
  ::chmod(f.c_str(), 0);
  // Root can open a file whatever its mode, so mode 0 would not cause the failure and the check is
  // left out there.
  if (::geteuid() != 0) {
    EXPECT_TRUE(has_code(verify_sha256_or_remove(f, std::string(64, '0')).error(), "download_permission"));
    EXPECT_TRUE(fs::exists(f));
  }
}

// The reader trims outer blanks and takes a plus sign before a number, but wants "bytes" in lower
// case and a known total. It doesn't compare the numbers with each other: 5-1/10 is accepted. The
// largest 64-bit value passes and one more is refused.
TEST(DownloadErrors, ContentRangeReader) {
  struct Case {
    const char* value;
    std::optional<std::array<std::uint64_t, 3>> want;
  } cases[] = {
      {"  bytes 0-99/100 \t", std::array<std::uint64_t, 3>{0, 99, 100}},
      {"bytes +5-+9/+10", std::array<std::uint64_t, 3>{5, 9, 10}},
      {"bytes 5-1/10", std::array<std::uint64_t, 3>{5, 1, 10}},
      {"bytes 0-18446744073709551615/18446744073709551615",
       std::array<std::uint64_t, 3>{0, 18446744073709551615ULL, 18446744073709551615ULL}},
      {"Bytes 0-1/2", std::nullopt},
      {"bytes 0-1/*", std::nullopt},
      {"bytes */100", std::nullopt},
      {"bytes 0 -1/2", std::nullopt},
      {"bytes 0-1-2/3", std::nullopt},
      {"bytes 0-18446744073709551616/1", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"bytes -1/2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_content_range(c.value);
    // Stopping here on a disagreement makes the dereference of want below valid: if r holds a
    // value, so does want.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.value;
    if (r) {
      // The extra parentheses keep the commas of the array type from splitting the macro's
      // arguments.
      EXPECT_EQ((std::array<std::uint64_t, 3>{r->first, r->last, r->total}), *c.want) << c.value;
    }
  }
}

TEST(DownloadErrors, ProgressPayloadKeysAndPercent) {
  // Comparing the dumped text pins the order of the keys and the number format too: 50 of 200 is
  // 25.0, not 25.
  EXPECT_EQ(progress_payload("m", "a/b.gguf", 50, 200, "downloading", std::nullopt, 1, 2).dump(),
            R"({"model_id":"m","file_name":"a/b.gguf","downloaded_bytes":50,"total_bytes":200,"percent":25.0,)"
            R"("file_index":1,"file_count":2,"status":"downloading","error":null})");
  // A total of 0 must give 0.0 instead of a division by zero.
  EXPECT_EQ(progress_payload("m", "f", 5, 0, "downloading", std::nullopt, 1, 1)["percent"].dump(), "0.0");
  // 300 of 200 bytes would be 150 percent; the value is capped at 100.
  EXPECT_EQ(progress_payload("m", "f", 300, 200, "failed", std::string("e"), 1, 1)["percent"].dump(), "100.0");
  EXPECT_EQ(progress_payload("m", "f", 1, 3, "failed", std::string("e"), 1, 1)["error"], "e");
}

TEST(DownloadErrors, AddressesOnlyHttpsOrLoopback) {
  const char* https = "https://huggingface.co/a";
  const char* loop = "http://127.0.0.1:8080/a";
  struct Case {
    const char* first;
    const char* url;
    bool ok;
  } cases[] = {
      {https, "https://cdn.example/x", true},
      {loop, "http://127.0.0.1:9/x", true},
      {loop, "http://localhost/x", true},
      {loop, "http://[::1]:9/x", true},
      {loop, "https://cdn.example/x", true},
      {https, "http://127.0.0.1:9/x", false},  // a public server steering us home
      {https, "http://huggingface.co/x", false},
      {loop, "http://127.0.0.2/x", false},
      {loop, "http://127.0.0.1.evil.test/x", false},
      {loop, "ftp://127.0.0.1/x", false},
      {loop, "file:///etc/passwd", false},
      {"http://huggingface.co/a", "http://huggingface.co/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(download_url_allowed(c.first, c.url), c.ok) << c.first << " -> " << c.url;
}

}  // namespace
}  // namespace vokra::testing
