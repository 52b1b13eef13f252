/*
 * Checks the log reader, the log-folder opener and the secret masking, the first two against real
 * files. Each file test builds a TempFolder, writes what it needs below its root, calls the
 * function with that folder and looks at the value or the error text. A read has three outcomes: a
 * JSON string with the text, JSON null for a log that does not exist, and an error for a name that
 * exists but cannot be read as a file. The masking tests touch no files and compare inputs with
 * expected outputs. The error numbers in the expected texts are Linux errno values.
 */
#include "diagnostics/log_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "diagnostics/masking.h"
#include "temp_folder.h"

namespace vokra::diagnostics {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Has to match the reader's prefix byte for byte, line feed included, because the tail cases
// compare whole strings.
const std::string kPrefix = "... (showing last ~200KB) ...\n";

TEST(ReadLogFile, ChoosesTheFileByType) {
  TempFolder tmp;
  const auto dir = tmp.root() / "logs";
  write_file(dir / "vokra.log", "current\n");
  write_file(dir / "vokra.1.log", "one\n");
  // The type is matched as exact text and anything unknown falls back to the current log, so "01"
  // does not mean "1" and "4" is not a missing file.
  for (const char* t : {"current", "", "0", "4", "01"}) EXPECT_EQ(*read_log_file(dir, t), Json("current\n")) << t;
  EXPECT_EQ(*read_log_file(dir, "1"), Json("one\n"));
  EXPECT_EQ(*read_log_file(dir, "3"), Json(nullptr));
  // Present but unreadable as a file: the system's text, not null.
  std::filesystem::create_directories(dir / "vokra.2.log");
  // Error 21 is EISDIR. The name exists, so null would wrongly say that there is no such log.
  auto r = read_log_file(dir, "2");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error 21"), std::string::npos) << r.error();
}

TEST(ReadLogFile, AFifoOrALinkIsRefusedWithoutWaiting) {
  TempFolder tmp;
  const auto dir = tmp.root() / "logs";
  write_file(dir / "vokra.log", "current\n");
  ASSERT_EQ(::mkfifo((dir / "vokra.2.log").c_str(), 0600), 0);
  write_file(tmp.root() / "outside.txt", "not a log\n");
  std::filesystem::create_symlink(tmp.root() / "outside.txt", dir / "vokra.3.log");
  // Opening a FIFO for reading would wait for a writer that never comes.
  auto fifo = read_log_file(dir, "2");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Not a regular file");
  // Error 40 is ELOOP, which open gives for a symbolic link it was told not to follow. The target
  // is an ordinary readable file, so a followed link would succeed and return its text.
  auto link = read_log_file(dir, "3");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("os error 40"), std::string::npos) << link.error();
}

TEST(ReadLogFile, GivesTheLast200KBFromAWholeLine) {
  TempFolder tmp;
  const auto dir = tmp.root() / "logs";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Makes the cut-character case one byte too long: 3 + 5 + 1 + (kLogTailBytes - 9) + 1 =
  // kLogTailBytes + 1. The tail then starts at the second byte of the three-byte character.
  const std::string body(kLogTailBytes - 9, 'b');
  const std::vector<Case> cases = {
      // Exactly the limit: whole, no prefix.
      {std::string(kLogTailBytes - 1, 'a') + "\n", std::string(kLogTailBytes - 1, 'a') + "\n"},
      // One byte over: read from the second byte; its first line is dropped.
      {"X" + std::string(99, 'a') + "\n" + std::string(kLogTailBytes - 100, 'c'),
       kPrefix + std::string(kLogTailBytes - 100, 'c')},
      // A tail without any line feed comes whole after the prefix.
      {std::string(kLogTailBytes + 50, 'z'), kPrefix + std::string(kLogTailBytes, 'z')},
      // A character cut at the start shows as replacement characters, dropped with its line.
      {"\xe4\xb8\xad" + std::string(5, 'q') + "\n" + body + "\n", kPrefix + body + "\n"},
      // Invalid UTF-8 is replaced, never an error.
      {"ok \xff\xfe end\n", "ok \xef\xbf\xbd\xef\xbf\xbd end\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(dir / "vokra.log", cases[i].bytes);
    auto r = read_log_file(dir, "current");
    ASSERT_TRUE(r) << i << r.error();
    // Compared inside EXPECT_TRUE so that a failure prints 80 bytes and not two texts of about 200
    // KB.
    EXPECT_TRUE(r->get<std::string>() == cases[i].text) << "case " << i << ": " << r->get<std::string>().substr(0, 80);
  }
}

TEST(OpenLogFolder, CreatesTheFolderAndStartsTheFileManagerOnIt) {
  TempFolder tmp;
  const auto dir = tmp.root() / "data" / "logs";
  const auto seen = tmp.root() / "seen.txt";
  const auto program = tmp.root() / "file-manager";
  write_file(program, "#!/bin/sh\nprintf '%s' \"$1\" > " + seen.string() + ".tmp && mv " + seen.string() + ".tmp " +
                          seen.string() + "\n");
  ::chmod(program.c_str(), 0755);

  ASSERT_TRUE(open_log_folder(dir, program.string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // The program runs on its own after the call returns, so its output is awaited for up to 2000 x
  // 10 ms = 20 s. Until then read_file gives an empty string.
  for (int i = 0; i < 2000 && read_file(seen) != dir.string(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(seen), dir.string());

  // A program that cannot start is reported by the call itself, with the folder, the program and
  // the system's reason in one message.
  auto missing = open_log_folder(dir, (tmp.root() / "no-such-program").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open folder: " + dir.string() + " (" + (tmp.root() / "no-such-program").string() +
                                 " could not start: No such file or directory (os error 2))");
}

TEST(Masking, SecretKeysAtAnyDepthAreMaskedWhole) {
  for (const char* key : {"apiKey", "cloudAsr.apiKey", "API_KEY", "api-key", "accessToken", "refresh_token",
                          "webdav.password", "clientSecret", "credentials", "appId", "app_id", "consoleAccessKey",
                          "Authorization", "token"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  // Containing "key" or "api" is not enough: "keyboard" and "apiUrl" stay readable.
  for (const char* key : {"serverUrl", "language", "hotwords", "model", "keyboard", "apiUrl"}) {
    EXPECT_FALSE(is_secret_key(key)) << key;
  }
  const Json in = Json::parse(R"({"apiKey":"sk-1234567890","short":"x","password":"","token":5,
    "nested":{"list":[{"secret":"abcdefghijkl","name":"keep"}]},"serverUrl":"http://h"})");
  // Only non-empty strings under a secret key are replaced. The empty password and the number
  // under "token" stay as they were, and the search goes through arrays as well as objects.
  EXPECT_EQ(mask_settings(in), Json::parse(R"({"apiKey":"***","short":"x","password":"","token":5,
    "nested":{"list":[{"secret":"***","name":"keep"}]},"serverUrl":"http://h"})"));
}

TEST(Masking, SecretAssignmentsInLogTextAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each value ends where its surroundings say so: at "&" in a query, at the closing quote in
  // JSON, at ";" in plain text. After "Authorization:" the scheme word goes too, while a bare
  // "bearer" keeps its word and loses the token.
  const std::vector<Case> cases = {
      {"url=https://h/x?api_key=sk-live-123&x=1", "url=https://h/x?api_key=***&x=1"},
      {R"(config {"apiKey":"sk-abc","model":"m"})", R"(config {"apiKey":"***","model":"m"})"},
      {"Authorization: Bearer eyJhbGciOi.abc.def", "Authorization: ***"},
      {"sent bearer abcdefghijklmnop to host", "sent bearer *** to host"},
      {"password = hunter2; user=u", "password = ***; user=u"},
      // A legacy-console speech credential is the app id and the token together.
      {"auth app_id=4567890123 token", "auth app_id=*** token"},
      {R"(legacy {"appId": "4567890123", "cluster":"c"})", R"(legacy {"appId": "***", "cluster":"c"})"},
      {"no secrets in here, key=value", "no secrets in here, key=value"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets_in_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vokra::diagnostics
