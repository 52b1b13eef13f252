// HTTP endpoints: files served from the data folder, uploads stored in it
// and never outside it, limits answered with clear errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "client_json.h"
#include "http_routes.h"
#include "multipart.h"
#include "origins.h"
#include "test_support.h"

namespace vokra::server::test {
namespace {

namespace fs = std::filesystem;

// Counts regular files at every depth and leaves folders out, so zero means that nothing was
// stored even if the server created its subfolders. The error_code overload turns a missing folder
// into an empty walk instead of an exception, so a folder that was never created also counts as 0.
std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

// Requests run against an empty data folder first and again after the files are written, with the
// same server running throughout. The second round passes only if the server looks at the folder
// per request rather than keeping what it found at start.
TEST(Http, ServesHealthHotwordsNoticeAndUpdates) {
  auto dir = temp_dir("files");
  RunningServer s(scripted_config(dir));
  auto health = http(s.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json_body()["asr"], true);
  EXPECT_EQ(health.json_body()["llm"], false);

  // Absent data has two meanings here: missing hotwords read as an empty list, while a missing
  // notice or update manifest is a 404.
  EXPECT_EQ(http(s.port(), "GET", "/api/hotwords").json_body(), json::array());
  EXPECT_EQ(http(s.port(), "GET", "/api/notice").status, 404) << "no notice";
  EXPECT_EQ(http(s.port(), "GET", "/api/desktop-updates/win32/x64/manifest").status, 404);

  write_file(dir + "/hotwords.json", R"(["Vokra","pocketsphinx"])");
  write_file(dir + "/notice.json", R"({"id":"n1","title":"Hi","level":"info"})");
  json manifest = {{"version", "0.2.6"}, {"releaseDate", "2026-12-01"}, {"sha512", "abc="},
                   {"download_path", "/api/desktop-updates/win32/x64/files/Vokra-0.2.6.exe"}};
  write_file(dir + "/updates/win32/x64/manifest.json", manifest.dump());
  write_file(dir + "/updates/win32/x64/files/Vokra-0.2.6.exe", "MZ installer bytes");
  write_file(dir + "/secret.txt", "not for you");

  EXPECT_EQ(http(s.port(), "GET", "/api/hotwords").json_body(), json::parse(R"(["Vokra","pocketsphinx"])"));
  EXPECT_EQ(http(s.port(), "GET", "/api/notice").json_body()["id"], "n1");
  EXPECT_EQ(http(s.port(), "GET", "/api/desktop-updates/win32/x64/manifest").json_body(), manifest);
  // The package is fetched through the path the manifest itself names, so the manifest's
  // download_path and the file route have to agree.
  auto pkg = http(s.port(), "GET", manifest["download_path"]);
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body, "MZ installer bytes");

  // A notice that exists but cannot be parsed answers 500, which keeps it apart from the 404 for
  // no notice at all.
  write_file(dir + "/notice.json", "{broken");
  EXPECT_EQ(http(s.port(), "GET", "/api/notice").status, 500);
  // Nested past the reader's bound: refused like broken text, never written back.
  write_file(dir + "/notice.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(http(s.port(), "GET", "/api/notice").status, 500);
  // The deeply nested notice must cost one failed answer and not the process: parsing or writing
  // 100,000 levels recursively could exhaust the stack.
  EXPECT_EQ(http(s.port(), "GET", "/healthz").status, 200);

  // Encoded slashes and dots matter because a check on the raw path sees no ".." in "%2e%2e"; it
  // appears once the segment is decoded. The body is searched as well as the status, since a 404
  // that carried the text would still leak it.
  for (const char* trick : {"/api/desktop-updates/win32/x64/files/..%2F..%2F..%2Fsecret.txt",
                            "/api/desktop-updates/..%2F..%2F/x64/manifest",
                            "/api/desktop-updates/win32/x64/files/%2e%2e",
                            "/api/desktop-updates/win32/..%2f../files/secret.txt", "/secret.txt", "/../secret.txt"}) {
    auto r = http(s.port(), "GET", trick);
    EXPECT_EQ(r.status, 404) << trick;
    EXPECT_EQ(r.body.find("not for you"), std::string::npos) << trick;
  }
}

// Builds a complete, acceptable correction upload. The order of the parts is relied on elsewhere:
// tests overwrite index 2 (machine_id) and index 6 (hotwords) directly, so a new part belongs at
// the end.
std::vector<FilePart> correction_form(const std::string& id, const std::string& filename = "recording.wav",
                                      std::string audio = std::string(2000, 'a')) {
  return {{"audio", filename, "audio/wav", std::move(audio)},
          {"correction_id", "", "", id},
          {"machine_id", "", "", "machine-1"},
          {"original_asr_text", "", "", "go forward ten meter"},
          {"corrected_text", "", "", "go forward ten meters"},
          {"work_mode", "", "", "server"},
          {"hotwords", "", "", R"(["meters"])"},
          {"consent_version", "", "", "1"}};
}

// Follows one sample through its life: stored, refused as a duplicate, protected from other
// machines, withdrawn, then unknown. The steps build on each other, so their order matters.
TEST(Http, CorrectionsAreStoredAndWithdrawnByTheirSender) {
  auto dir = temp_dir("corr");
  RunningServer s(scripted_config(dir));
  // The uploaded name tries to climb. Taken from corrections/c-rec10000, three ".." steps would
  // land beside the data folder, which is where evil.wav is looked for below. The recording must
  // get its fixed name, and the client's name survives as metadata with its folders cut off.
  auto [type, body] = multipart(correction_form("c-rec10000", "../../../evil.wav"));
  auto r = http(s.port(), "POST", "/api/asr-corrections", body, type);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["correction_id"], "c-rec10000");
  EXPECT_EQ(read_file(dir + "/corrections/c-rec10000/recording.wav"), std::string(2000, 'a'));
  auto meta = json::parse(read_file(dir + "/corrections/c-rec10000/correction.json"));
  EXPECT_EQ(meta["corrected_text"], "go forward ten meters");
  EXPECT_EQ(meta["uploaded_name"], "evil.wav");
  EXPECT_EQ(meta["hotwords"], json::parse(R"(["meters"])"));
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "evil.wav"));

  // The identical body sent twice is refused by its id, so a retry cannot replace a stored sample.
  auto again = http(s.port(), "POST", "/api/asr-corrections", body, type);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json_body()["error"], "already_submitted");

  // The id becomes a folder name under corrections, so one holding a path step has to be rejected
  // before anything is written.
  auto [t2, b2] = multipart(correction_form("../escape"));
  EXPECT_EQ(http(s.port(), "POST", "/api/asr-corrections", b2, t2).status, 400);

  // The id goes into the URL unescaped, which lets a caller pass an already encoded one such as
  // "%2e%2e". Only the status is returned, as the checks below need nothing more.
  auto withdraw = [&](const std::string& id, const std::string& machine) {
    return http(s.port(), "POST", "/api/asr-corrections/" + id + "/withdraw", json{{"machine_id", machine}}.dump(),
                "application/json")
        .status;
  };
  EXPECT_EQ(withdraw("c-rec10000", "someone-else"), 403);
  // A client without a device id sends "unknown": that names no machine, so
  // it withdraws nothing, not even a sample sent as "unknown".
  auto anonymous = correction_form("c-anon0000");
  // Index 2 is the machine_id part of correction_form.
  anonymous[2].data = "unknown";
  auto [at, ab] = multipart(anonymous);
  ASSERT_EQ(http(s.port(), "POST", "/api/asr-corrections", ab, at).status, 200);
  for (const char* machine : {"unknown", ""}) {
    EXPECT_EQ(withdraw("c-anon0000", machine), 403) << machine;
    EXPECT_EQ(withdraw("c-rec10000", machine), 403) << machine;
  }
  // A refused withdrawal must leave the sample in place; the 403 alone would not show that.
  EXPECT_TRUE(fs::exists(dir + "/corrections/c-anon0000"));
  EXPECT_TRUE(fs::exists(dir + "/corrections/c-rec10000"));
  EXPECT_EQ(withdraw("%2e%2e", "machine-1"), 404);
  // The rightful sender removes the whole folder, so the same call repeated finds no such id and
  // answers 404.
  EXPECT_EQ(withdraw("c-rec10000", "machine-1"), 200);
  EXPECT_FALSE(fs::exists(dir + "/corrections/c-rec10000"));
  EXPECT_EQ(withdraw("c-rec10000", "machine-1"), 404);
}

// What a store cut short by an older server left (a folder holding only the
// part of its recording, a staged folder) is cleared at start, and the id is
// accepted again instead of answering "already submitted" over half a sample.
TEST(Http, ACorrectionLeftIncompleteIsClearedAtStartAndAcceptedAgain) {
  // The leftovers are written before the server is constructed, because the clearing happens at
  // start. Created later, they would look like samples being stored.
  auto dir = temp_dir("corr-left");
  write_file(dir + "/corrections/c-left0000/recording.wav.part", "half");
  // This recording is whole but has no correction.json beside it. It must still count as
  // incomplete: the recording alone does not make a stored sample.
  write_file(dir + "/corrections/c-half0000/recording.wav", std::string(2000, 'a'));
  write_file(dir + "/incoming/c-left0000-1.correction/recording.wav", "half");
  RunningServer s(scripted_config(dir));
  // Checked right after construction with no waiting, so the clearing has to be finished by the
  // time the server counts as running.
  EXPECT_FALSE(fs::exists(dir + "/incoming/c-left0000-1.correction"));
  for (const char* id : {"c-left0000", "c-half0000"}) {
    auto [type, body] = multipart(correction_form(id));
    EXPECT_EQ(http(s.port(), "POST", "/api/asr-corrections", body, type).status, 200) << id;
    EXPECT_FALSE(fs::exists(dir + "/corrections/" + id + "/recording.wav.part")) << id;
    EXPECT_TRUE(fs::exists(dir + "/corrections/" + id + "/correction.json")) << id;
  }
}

// Both caps are lowered to 64 KiB so that 100 KiB payloads exceed them cheaply. The test after
// this one repeats the idea at the configured sizes.
TEST(Http, UploadsOverTheirLimitAreRefusedAndNothingIsStored) {
  auto dir = temp_dir("limits");
  ServerConfig cfg = scripted_config(dir);
  cfg.limits.max_correction_upload = 64 * 1024;
  cfg.limits.max_diagnostics_upload = 64 * 1024;
  RunningServer s(cfg);
  auto [ct, cb] = multipart(correction_form("c-big00000", "r.wav", std::string(100 * 1024, 'x')));
  auto r = http(s.port(), "POST", "/api/asr-corrections", cb, ct);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json_body()["error"], "audio_too_large");
  auto [dt, db] = multipart({{"diagnostics", "diagnostics.zip", "application/zip", std::string(100 * 1024, 'z')}});
  EXPECT_EQ(http(s.port(), "POST", "/api/diagnostics", db, dt).status, 413);
  // Counts over the whole data folder, so a partly received upload left in a staging folder would
  // fail this too.
  EXPECT_EQ(files_under(dir), 0u);
  EXPECT_EQ(http(s.port(), "GET", "/healthz").status, 200) << "still serving";

  // A well-formed form without its audio part is a client mistake with its own error code,
  // distinct from the size errors above.
  auto [et, eb] = multipart({{"correction_id", "", "", "c-x0000000"}});
  auto missing = http(s.port(), "POST", "/api/asr-corrections", eb, et);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json_body()["error"], "audio_missing");
}

// Real bodies on both sides of the real limits: nothing lowered.
TEST(Http, LargeUploadsAreStoredAndOversizedOnesAnsweredWith413) {
  auto dir = temp_dir("large");
  RunningServer s(scripted_config(dir));
  std::string audio(2 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 138, 25, ...). As 251 is prime and divides no
  // power-of-two buffer size, a block that was lost, repeated or swapped would shift the bytes and
  // show up in the comparison; a constant fill would hide a swap.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7919 % 251);
  auto [ct, cb] = multipart(correction_form("c-long0000", "r.wav", audio));
  auto stored = http(s.port(), "POST", "/api/asr-corrections", cb, ct);
  ASSERT_EQ(stored.status, 200) << stored.body;
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 2 MiB each.
  EXPECT_TRUE(read_file(dir + "/corrections/c-long0000/recording.wav") == audio) << "2 MiB recording stored whole";

  // 20 MiB has to fit under the diagnostics cap as configured, while the 40 MiB below has to
  // exceed the cap of each endpoint it is sent to.
  const std::string zip(20 << 20, 'z');
  auto [dt, db] = multipart({{"diagnostics", "diagnostics.zip", "application/zip", zip}});
  auto ticket = http(s.port(), "POST", "/api/diagnostics", db, dt);
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  EXPECT_EQ(fs::file_size(dir + "/diagnostics/" + ticket.json_body()["ticket_id"].get<std::string>() + ".zip"),
            zip.size());

  const std::string huge(40 << 20, 'h');
  auto [ht, hb] = multipart({{"diagnostics", "diagnostics.zip", "application/zip", huge}});
  auto [hct, hcb] = multipart(correction_form("c-huge0000", "r.wav", huge));
  struct Case {
    const char* name;
    std::string target, type, body;
    // A chunked request announces no length, so the server can find out that it is too large only
    // by counting the bytes as they arrive. With a Content-Length it can tell from the head.
    bool chunked;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"diagnostics with a length", "/api/diagnostics", ht, hb, false, "payload_too_large"},
      {"diagnostics chunked", "/api/diagnostics", ht, hb, true, "payload_too_large"},
      {"correction with a length", "/api/asr-corrections", hct, hcb, false, "audio_too_large"},
      {"feedback chunked", "/api/feedback", "application/json", huge, true, "payload_too_large"},
  };
  // Two uploads have already been stored here, so the comparison is with this count and not with
  // zero.
  const auto before = files_under(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing a TCP connection while received bytes are still unread can send a reset, and that
    // may discard an answer already on its way. Reading a 413 here shows that the server deals
    // with the rest of the body before it closes.
    auto r = http(s.port(), "POST", c.target, c.body, c.type, {.chunked = c.chunked});
    EXPECT_EQ(r.status, 413) << "the client reads the answer instead of a reset";
    EXPECT_EQ(r.json_body()["error"], c.error);
  }
  EXPECT_EQ(files_under(dir), before) << "nothing of a refused upload is kept";
  EXPECT_EQ(files_under(dir + "/incoming"), 0u) << "received uploads do not outlive their request";
  EXPECT_EQ(http(s.port(), "GET", "/healthz").status, 200);
}

// Covers both halves of cross-origin access: the preflight a browser sends first, and the real
// request, which must be judged on its own.
TEST(Http, PagesOfAllowedOriginsMayCallAndOthersAreRefused) {
  auto dir = temp_dir("cors");
  ServerConfig cfg = scripted_config(dir);
  cfg.allowed_origins = {"https://app.example.com"};
  RunningServer s(cfg);
  // Takes the extra headers by value, so each call adds its Origin to a fresh list.
  auto with_origin = [](const std::string& origin, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("Origin", origin);
    return HttpExtras{.headers = more};
  };
  // The two loopback origins are allowed without being configured and on any port; the third is
  // allowed because it is in allowed_origins.
  for (const char* origin : {"http://127.0.0.1:41234", "http://localhost:5173", "https://app.example.com"}) {
    SCOPED_TRACE(origin);
    auto pre = http(s.port(), "OPTIONS", "/api/feedback", "", "",
                    with_origin(origin, {{"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "content-type"}}));
    EXPECT_EQ(pre.status, 204);
    // The answer echoes the caller's origin instead of a wildcard. Since it differs per caller,
    // Vary: Origin is needed as well, or a shared cache could hand one origin's answer to another.
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), origin);
    EXPECT_NE(pre.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type");
    auto health = http(s.port(), "GET", "/healthz", "", "", with_origin(origin));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(health.header("Vary"), "Origin");
  }
  const auto before = files_under(dir);
  for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1.evil.example", "https://app.example.com:8443"}) {
    SCOPED_TRACE(origin);
    auto pre = http(s.port(), "OPTIONS", "/api/feedback", "", "",
                    with_origin(origin, {{"Access-Control-Request-Method", "POST"}}));
    EXPECT_EQ(pre.status, 403);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "");
    // A text/plain POST is a simple request that browsers send without a preflight. Leaving out
    // the CORS headers would hide the answer from the page but still store the feedback, so the
    // request itself has to be refused.
    auto post = http(s.port(), "POST", "/api/feedback", json{{"feedback_text", "from a stranger"}}.dump(),
                     "text/plain", with_origin(origin));
    EXPECT_EQ(post.status, 403);
  }
  EXPECT_EQ(files_under(dir), before) << "a foreign page's request is not acted on";
  EXPECT_EQ(http(s.port(), "GET", "/healthz").header("Access-Control-Allow-Origin"), "") << "no Origin, no CORS";
}

// Checks the two steps separately: normalize_origin brings an origin to one spelling or rejects
// it, and OriginPolicy decides whether it is allowed.
TEST(Http, OriginRules) {
  // Scheme and host are lowered and the port is kept. No value comes back for anything that is not
  // a bare http or https origin: a trailing slash, user information, a port that is not a number,
  // another scheme.
  const std::vector<std::pair<std::string, std::optional<std::string>>> normal = {
      {"HTTP://LocalHost:3000", "http://localhost:3000"}, {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://a.example", "http://a.example"},           {"http://a.example/", std::nullopt},
      {"null", std::nullopt},                             {"file://x", std::nullopt},
      {"http://user@host", std::nullopt},                 {"http://host:port", std::nullopt},
  };
  for (const auto& [in, out] : normal) EXPECT_EQ(normalize_origin(in), out) << in;
  OriginPolicy policy({"https://app.example.com"});
  const std::vector<std::pair<std::string, bool>> allowed = {
      {"http://127.0.0.1:9", true},         {"http://127.255.0.1", true},  {"https://localhost", true},
      {"http://[::1]:80", true},            {"https://app.example.com", true},
      {"http://127.0.0.1.nip.io", false},   {"http://128.0.0.1", false},   {"http://localhost.evil", false},
      {"https://app.example.com:444", false}, {"http://app.example.com", false}, {"", false},
      {"http://127.1", false},              {"http://127.0.0.1.1", false}, {"http://127.0.0.256", false},
  };
  for (const auto& [origin, ok] : allowed) EXPECT_EQ(policy.allows(origin), ok) << origin;
}

TEST(Http, DiagnosticsAnswerATicketAndFeedbackIsListedOnceApproved) {
  auto dir = temp_dir("diag");
  RunningServer s(scripted_config(dir));
  // The climbing file name has no effect on where the zip lands: it is stored under the ticket id
  // the server answers with. In the literal, the hex escape \x04 ends at the z; a letter from a to
  // f there would be read as part of it.
  auto [dt, db] = multipart({{"diagnostics", "../../diagnostics.zip", "application/zip", "PK\x03\x04zipdata"}});
  auto r = http(s.port(), "POST", "/api/diagnostics", db, dt);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string ticket = r.json_body()["ticket_id"];
  EXPECT_EQ(read_file(dir + "/diagnostics/" + ticket + ".zip"), "PK\x03\x04zipdata");

  // The missing machine_id is not what gets this refused, as other tests post feedback without one
  // and receive 200. What differs is the text of a single character.
  EXPECT_EQ(http(s.port(), "POST", "/api/feedback", R"({"feedback_text":"x"})", "application/json").status, 400);
  EXPECT_EQ(http(s.port(), "POST", "/api/feedback", "not json", "application/json").status, 400);
  auto fb = http(s.port(), "POST", "/api/feedback",
                 json{{"machine_id", "m"}, {"feedback_text", "Love it <script>alert(1)</script>"}}.dump(),
                 "application/json");
  ASSERT_EQ(fb.status, 200);
  std::string path = dir + "/feedback/" + fb.json_body()["id"].get<std::string>() + ".json";
  auto stored = json::parse(read_file(path));
  EXPECT_EQ(stored["status"], "pending");
  auto page = http(s.port(), "GET", "/feedback.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Love it"), std::string::npos) << "pending feedback is not shown";
  // Approval means changing the status in the stored file, done here by hand. The page must pick
  // it up on the next request without a restart.
  stored["status"] = "approved";
  write_file(path, stored.dump());
  page = http(s.port(), "GET", "/feedback.html");
  EXPECT_NE(page.body.find("Love it &lt;script&gt;"), std::string::npos);
  // This looks for a bare script tag anywhere in the page, so it would also fail if the page
  // gained an inline script of its own.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
}

// Arrays inside arrays: a depth of 3 gives "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Re-indenting a received value costs the square of its depth: a small body
// must neither be refused late nor grow on disk.
TEST(Http, DeepNestingIsRefusedAndWhatWasReceivedIsStored) {
  auto dir = temp_dir("nesting");
  RunningServer s(scripted_config(dir));
  // The extra text is spliced in unparsed as the value of "x", which itself sits one level deep
  // inside the feedback object.
  auto feedback = [&](const std::string& extra) {
    return http(s.port(), "POST", "/api/feedback", R"({"feedback_text":"deep thoughts","x":)" + extra + "}",
                "application/json");
  };
  auto correction = [&](const std::string& id, const std::string& hotwords) {
    auto form = correction_form(id);
    // Index 6 is the hotwords part of correction_form, a form field that holds JSON and so needs
    // the same depth check as a JSON body.
    form[6].data = hotwords;
    auto [type, body] = multipart(form);
    return http(s.port(), "POST", "/api/asr-corrections", body, type);
  };
  for (const auto& r : {feedback(nested(3000)), correction("c-deep0000", nested(3000))}) {
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json_body().value("message", "").find("nested deeper than 32 levels"), std::string::npos) << r.body;
  }
  EXPECT_EQ(files_under(dir), 0u);

  // Exactly at the bound: the outer object, "a", the array "b" and the object holding "c" make 4
  // levels, and nested(28) brings it to 32. The uneven spacing is there to be recognised in the
  // stored file.
  const std::string sent = " {\n\t\"feedback_text\" :\"kept as sent\",  \"a\":{\"b\":[1,2 ,{\"c\":" + nested(28) + "}]}}";
  auto fb = http(s.port(), "POST", "/api/feedback", sent, "application/json");
  ASSERT_EQ(fb.status, 200) << fb.body;
  const auto stored = read_file(dir + "/feedback/" + fb.json_body()["id"].get<std::string>() + ".json");
  // The received text must appear byte for byte inside the stored record. Parsing it and writing
  // it out again would change the spacing and fail here, even though the value is the same.
  EXPECT_NE(stored.find(sent), std::string::npos) << stored;
  EXPECT_EQ(json::parse(stored)["feedback"]["feedback_text"], "kept as sent");

  // The same rule for a form field: 21 levels, with a line break between items that has to survive
  // in correction.json.
  const std::string hotwords = "[ \"meters\",\n\"" + std::string(10, 'w') + "\", " + nested(20) + "]";
  ASSERT_EQ(correction("c-flat0000", hotwords).status, 200);
  const auto meta = read_file(dir + "/corrections/c-flat0000/correction.json");
  EXPECT_NE(meta.find(hotwords), std::string::npos) << meta;
  EXPECT_EQ(json::parse(meta)["hotwords"][0], "meters");
}

// Covers read_client_json directly: it returns the client's text with broken surrogate escapes
// repaired, the parsed value, and an error that is empty on success.
TEST(Http, ClientJsonRules) {
  struct Case {
    std::string in, text, error;
  };
  const std::vector<Case> cases = {
      {R"({"t":"a\ud800b"})", R"({"t":"a\ufffdb"})", ""},
      {R"(["\udc00","\uD83D"])", R"(["\ufffd","\ufffd"])", ""},
      {R"(["\ud83d\ude00","\ud83d\ud83d\ude00"])", R"(["\ud83d\ude00","\ufffd\ud83d\ude00"])", ""},
      {R"(["\\ud800","\"[[[["])", R"(["\\ud800","\"[[[["])", ""},
      {nested(32), nested(32), ""},
      {nested(33), "", "the JSON is nested deeper than 32 levels"},
      {"{\"a\":" + nested(31) + "}", "{\"a\":" + nested(31) + "}", ""},
      {"{\"a\":" + nested(32) + "}", "", "the JSON is nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = read_client_json(c.in);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.text, c.text);
    // Error, text and value go together: on failure the text is empty and the value is discarded,
    // so a caller who checks the error needs no further test.
    EXPECT_EQ(r.value.is_discarded(), !c.error.empty());
  }
  // The parsed value has to come from the repaired text, so that it and the stored bytes agree.
  EXPECT_EQ(read_client_json(R"({"t":"a\ud800b"})").value["t"], "a\uFFFDb");
}

// Recordings and what users write are the server's user's alone.
TEST(Http, StoredItemsAndTheirFoldersArePrivate) {
  // Under a mask of 022, files and folders created with the usual modes would end up as 0644 and
  // 0755. The strict modes below must therefore come from the server and not from a tight mask in
  // the tester's shell. The mask belongs to the whole process, so it is put back afterwards.
  const mode_t old_mask = ::umask(022);
  const auto root = temp_dir("modes");
  // The data folder lies one level below the temporary one and is not created by this test, so its
  // own mode can be checked along with its contents.
  auto dir = root + "/data";
  {
    ServerConfig cfg = scripted_config(dir);
    cfg.log_file = root + "/server.log";
    // The server lives just for this block and is gone before the mask is restored and the modes
    // are read, so nothing is still being written during the walk.
    RunningServer s(cfg);
    auto [ct, cb] = multipart(correction_form("c-mode0000"));
    ASSERT_EQ(http(s.port(), "POST", "/api/asr-corrections", cb, ct).status, 200);
    auto [dt, db] = multipart({{"diagnostics", "d.zip", "application/zip", "PK\x03\x04"}});
    ASSERT_EQ(http(s.port(), "POST", "/api/diagnostics", db, dt).status, 200);
    ASSERT_EQ(http(s.port(), "POST", "/api/feedback", R"({"feedback_text":"private"})", "application/json").status, 200);
  }
  ::umask(old_mask);
  // Returns the permission bits, or -1 if the path cannot be read, which equals no real mode and
  // so fails the comparison.
  auto mode = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  EXPECT_EQ(mode(dir), 0700);
  EXPECT_EQ(mode(root + "/server.log"), 0600);
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    SCOPED_TRACE(e.path().string());
    if (e.is_directory()) {
      EXPECT_EQ(mode(e.path()), 0700);
    } else {
      ++files;
      EXPECT_EQ(mode(e.path()), 0600);
    }
  }
  // Without the count, a walk that found no files would pass the loop above unnoticed.
  EXPECT_EQ(files, 5u) << "recording, correction, zip, its record, feedback";
}

// Slow senders fill every socket the server allows; a client that sends its
// request at once is still served, and the slow sender that waited longest
// is the one that gave way.
TEST(Http, APromptClientIsServedWhileSlowHeadSendersHoldEverySocket) {
  auto dir = temp_dir("slow-heads");
  ServerConfig cfg = scripted_config(dir);
  // 16 sockets against 48 slow senders, so places are scarce from the first request on.
  cfg.limits.max_connections = 16;
  // A long head time keeps ordinary expiry from freeing the places; the server has to choose a
  // connection to close.
  cfg.timings.head = std::chrono::minutes(5);
  RunningServer s(cfg);
  auto connect_slow = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The empty line that ends a request head is missing, so the server goes on waiting for more.
    const std::string part = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";  // never finished
    EXPECT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    return fd;
  };
  std::vector<int> slow;
  for (int i = 0; i < 3 * 16; ++i) slow.push_back(connect_slow());
  // Several rounds, because room must be made for each new client and not just once.
  for (int round = 0; round < 3; ++round) {
    const auto health = http(s.port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200) << "round " << round;
  }
  // The oldest slow sender was closed by the server: its read ends.
  pollfd oldest{slow.front(), POLLIN, 0};
  // A closed connection counts as readable, so poll reports 1 for it. The read then gives 0 for an
  // orderly close or -1 for a reset, and both are accepted.
  ASSERT_EQ(::poll(&oldest, 1, static_cast<int>(std::chrono::milliseconds(kIoLimit).count())), 1);
  char byte;
  EXPECT_LE(::recv(slow.front(), &byte, 1, 0), 0);
  // The client side keeps every socket open until here, so any earlier close was the server's
  // doing.
  for (int fd : slow) ::close(fd);
}

// A socket on 127.0.0.1 that has sent `bytes` and then stays open.
int open_sending(std::uint16_t port, const std::string& bytes) {
  // The caller owns the returned descriptor and has to close it. A failed connect or a short send
  // is reported as a test failure, but the descriptor is returned all the same.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// True once the server has closed `fd` (its read ends without an answer).
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // Nothing to read within the wait means the connection is still open.
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte;
  // A byte received means the server answered, which is not counted as closed; that byte is
  // consumed.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Promises 100,000 body bytes and delivers one, the opening brace, so the server is left waiting
// for 99,999.
const std::string kSlowPost =
    "POST /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 100000\r\n\r\n{";

// Hundreds of bodies that trickle in (each a head and one byte, then silence
// far shorter than the idle limit, as if a byte came every few seconds)
// first take every request place, then every socket: health checks and a new
// upload are still served, and one of the oldest tricklers gave way.
TEST(Http, BodiesTricklingInCannotHoldTheServer) {
  struct Case {
    const char* label;
    std::size_t max_connections;
  };
  // With 2048 connections allowed, the 300 tricklers all get a socket and it is the request places
  // that run short. With 128 there are more tricklers than sockets.
  for (const Case c : {Case{"request-places", 2048}, Case{"sockets", 128}}) {
    SCOPED_TRACE(c.label);
    auto dir = temp_dir(std::string("slow-bodies-") + c.label);
    ServerConfig cfg = scripted_config(dir);
    cfg.limits.max_connections = c.max_connections;
    // Both body limits are set far beyond the pace of this test, so a place should come free by
    // eviction and not by a timeout.
    cfg.timings.body_idle = std::chrono::minutes(5);
    cfg.timings.body_base = std::chrono::minutes(5);
    RunningServer s(cfg);
    std::vector<int> slow;
    // Opened one after another, so a lower index means an older connection; the eviction check
    // below relies on this.
    for (int i = 0; i < 300; ++i) slow.push_back(open_sending(s.port(), kSlowPost));
    // Room is made once a trickler has fallen behind; wait for that state.
    HttpReply health;
    // Early attempts may be turned away, so the loop retries every 50 ms until one succeeds or the
    // deadline passes. The last reply is kept outside the loop for the check after it.
    for (const auto until = std::chrono::steady_clock::now() + kIoLimit; std::chrono::steady_clock::now() < until;) {
      health = http(s.port(), "GET", "/healthz");
      if (health.status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(health.status, 200);
    const auto fb = http(s.port(), "POST", "/api/feedback",
                         json{{"machine_id", "m"}, {"feedback_text", "sent at once"}}.dump(), "application/json");
    EXPECT_EQ(fb.status, 200);
    // The oldest tricklers held places; one of them was closed with nothing
    // to read (refused ones read a 503).
    bool evicted = false;
    std::vector<pollfd> open;
    // Looks at the 64 oldest connections, as eviction is expected to start with those that have
    // waited longest.
    for (std::size_t i = 0; i < 64; ++i) open.push_back({slow[i], POLLIN, 0});
    for (const auto until = std::chrono::steady_clock::now() + kIoLimit; !evicted && !open.empty() && std::chrono::steady_clock::now() < until;) {
      if (::poll(open.data(), open.size(), 100) <= 0) continue;
      std::vector<pollfd> waiting;
      for (const pollfd& p : open) {
        char byte;
        // Silent sockets go back on the list. One that has bytes to read was refused with an
        // answer and is dropped from the watch, and one whose read ends without any was evicted.
        // Peeking leaves the byte in place.
        if (p.revents == 0) waiting.push_back({p.fd, POLLIN, 0});
        else if (::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) evicted = true;
      }
      open = std::move(waiting);
    }
    EXPECT_TRUE(evicted);
    for (int fd : slow) ::close(fd);
  }
}

// A body whose bytes keep coming, each well within the idle limit, is still
// dropped once its whole time is up.
TEST(Http, ABodyCannotStretchItsTimeByTrickling) {
  auto dir = temp_dir("trickle");
  ServerConfig cfg = scripted_config(dir);
  cfg.timings.body_idle = 5s;
  cfg.timings.body_base = 1s;  // plus 100,000 bytes at 32 KiB/s: about 4 s in all
  RunningServer s(cfg);
  const int fd = open_sending(s.port(), kSlowPost);
  // Starts at 1 for the opening brace that kSlowPost already carries.
  std::size_t sent = 1;
  bool closed = false;
  for (const auto until = std::chrono::steady_clock::now() + kIoLimit; !closed && std::chrono::steady_clock::now() < until;) {
    // The wait of up to 100 ms doubles as the pace, about ten bytes a second, so the idle limit of
    // 5 s is never reached. The close can show up either as a failing send or as the end of the
    // read.
    closed = ::send(fd, " ", 1, MSG_NOSIGNAL) != 1 || closed_by_server(fd, 100ms);
    ++sent;
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
  // Shows that the connection ended before the promised body was complete, and not because the
  // request had been received in full.
  EXPECT_LT(sent, 100000u);
  ::close(fd);
}

// The data folder is the operator's: a FIFO or a huge file put where a data
// file belongs is answered as no file at all, at once, and never holds the
// thread that serves it.
TEST(Http, AFifoOrAHugeDataFileIsAnsweredAsMissing) {
  auto dir = temp_dir("stuck");
  ServerConfig cfg = scripted_config(dir);
  RunningServer s(cfg);
  const std::string file = dir + "/hotwords.json";
  // Opening a FIFO for reading normally blocks until a writer appears, which is how a thread could
  // get stuck. The large file is valid JSON, one word followed by 17 MiB of spaces, so an answer
  // of "[]" shows that it was passed over for its size and not for its syntax.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"17 MiB", [&] { write_file(file, R"(["w")" + std::string(17u << 20, ' ') + "]"); }},
  };
  for (const auto& [what, make] : cases) {
    // The previous case's entry has to go first: mkfifo fails on an existing path, and writing to
    // a leftover FIFO would block. Removing a file that is not there is no error.
    fs::remove(file);
    make();
    // More requests than network threads: one stuck on the file would hold them all.
    std::vector<std::thread> callers;
    // Each thread writes its own element and the vector is not resized, so no lock is needed; the
    // answers are read after all threads have been joined.
    std::vector<HttpReply> answers(cfg.io_threads + 1);
    for (std::size_t i = 0; i < answers.size(); ++i)
      callers.emplace_back([&, i] { answers[i] = http(s.port(), "GET", "/api/hotwords"); });
    for (auto& t : callers) t.join();
    for (const auto& a : answers) {
      EXPECT_EQ(a.status, 200) << what;
      EXPECT_EQ(a.body, "[]") << what;
    }
  }
  EXPECT_EQ(http(s.port(), "GET", "/healthz").status, 200);
}

TEST(Http, MultipartParsing) {
  // In the sent header the quotes in the file name are escaped with backslashes, which the parser
  // must remove. The data holds a line that begins like a boundary but is not one, so splitting at
  // "\r\n--" alone would cut the part short.
  auto [type, body] = multipart({{"a", "", "", "one"}, {"f", "x \\\"q\\\".wav", "audio/wav", "bin\r\n--notboundary"}});
  auto form = parse_multipart(type, body);
  ASSERT_TRUE(form.error.empty()) << form.error;
  ASSERT_EQ(form.parts.size(), 2u);
  EXPECT_EQ(form.find("a")->data, "one");
  EXPECT_EQ(form.find("f")->filename, "x \"q\".wav");
  EXPECT_EQ(form.find("f")->content_type, "audio/wav");
  EXPECT_EQ(form.find("f")->data, "bin\r\n--notboundary");

  // In order: a type that is not multipart, a multipart type without its boundary, a body cut off
  // halfway, and a body without any delimiter. Each must give an error instead of a partial form.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"application/json", body},
      {"multipart/form-data", body},
      {type, body.substr(0, body.size() / 2)},
      {type, "garbage"},
  };
  for (const auto& [t, b] : bad) EXPECT_FALSE(parse_multipart(t, b).error.empty()) << t;
}

TEST(Http, SanitizedNames) {
  // Folders are dropped first, with either kind of slash, then leading dots and unsuitable
  // characters: "a b/c:d*e.zip" becomes "c:d*e.zip" and then "cde.zip". Names are cut to 100
  // characters. The result can be empty, as for "..", so a caller needs a name of its own to fall
  // back on.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"recording.wav", "recording.wav"}, {"../../etc/passwd", "passwd"}, {"..\\..\\win.ini", "win.ini"},
      {"..", ""},                         {".hidden", "hidden"},           {"a b/c:d*e.zip", "cde.zip"},
      {"", ""},                           {std::string(300, 'x'), std::string(100, 'x')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

}  // namespace
}  // namespace vokra::server::test
