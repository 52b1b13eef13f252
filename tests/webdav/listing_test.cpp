// The listing reader on the odd answers servers give.
#include <gtest/gtest.h>

#include "webdav/webdav_client.h"
#include "webdav/webdav_listing.h"

namespace vokra::webdav {
namespace {

using E = WebDavBackupEntry;

TEST(Listing, ReadsWhatServersWriteAndDropsTheRest) {
  // Tag prefixes and the case of tags do not matter, but file names must match exactly: "%2D" is
  // not decoded, "VOKRA" is not accepted and ".zip.part" is no backup. An empty href gives way to
  // the next one in its response, and a response that is never closed is dropped.
  const std::string body = R"(<?xml version="1.0"?>
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/dav/b/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></D:response>
 <D:response><D:href>/dav/b/vokra-backup-2025-01-01_00-00-00-000.zip</D:href><D:getcontentlength> 100 </D:getcontentlength></D:response>
 <response xmlns="DAV:"><href>https://h/dav/b/vokra-backup-2026-01-01_00-00-00-000.zip</href><getcontentlength>+7</getcontentlength></response>
 <lp1:RESPONSE><lp1:HREF>/x/vokra-backup-2025-06-01_00-00-00-000.zip</lp1:HREF></lp1:RESPONSE>
 <D:response><D:href/><D:href>/x/vokra-backup-2024-01-01_00-00-00-000.zip</D:href><D:getcontentlength>-1</D:getcontentlength></D:response>
 <D:response><D:href>/x/vokra-backup-2026-01-01_00-00-00-000.zip</D:href><D:getcontentlength>9</D:getcontentlength></D:response>
 <D:response><D:href>/x/vokra-backup-2023.zip.part</D:href></D:response>
 <D:response><D:href>/x/vokra%2Dbackup-2023-01-01.zip</D:href></D:response>
 <D:response><D:href>/x/VOKRA-backup-2023-01-01.zip</D:href></D:response>
 <D:response><D:href>/x/vokra-backup-2022.zip</D:href><D:getcontentlength>18446744073709551616</D:getcontentlength></D:response>
 <D:responsedescription>vokra-backup-1999.zip</D:responsedescription>
 <D:response/>
 <D:response><D:href>/x/vokra-backup-2021-unclosed.zip</D:href>
)";
  // Sorted by name in descending order, so the latest date leads. The 2026 name is listed twice,
  // with 7 and then 9, and the first one stays. A size that is missing, negative or too large for
  // 64 bits, such as 18446744073709551616, reads as 0.
  const std::vector<E> want{{"vokra-backup-2026-01-01_00-00-00-000.zip", 7},
                            {"vokra-backup-2025-06-01_00-00-00-000.zip", 0},
                            {"vokra-backup-2025-01-01_00-00-00-000.zip", 100},
                            {"vokra-backup-2024-01-01_00-00-00-000.zip", 0},
                            {"vokra-backup-2022.zip", 0}};
  EXPECT_EQ(parse_webdav_listing(body), want);
  // An answer that is no listing gives an empty list, not an error.
  EXPECT_TRUE(parse_webdav_listing("<html>502 Bad Gateway</html>").empty());
  EXPECT_TRUE(parse_webdav_listing("").empty());
}

std::string repeat(const std::string& piece, std::size_t bytes) {
  // Stops at the first whole piece that reaches the size, so the result may be slightly longer. An
  // empty piece would never get there.
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// Answers as large as the client accepts, shaped to cost the most, and
// documents that bring their own entities: each is read to its end (or
// refused) with what it really lists, and nothing is expanded or fetched.
TEST(Listing, HostileAndHugeAnswersAreReadForWhatTheyList) {
  constexpr std::size_t kCap = 16u << 20;
  const std::string head = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)";
  const std::string one = "<D:response><D:href>/b/vokra-backup-2025-01-01_00-00-00-000.zip</D:href>"
                          "<D:getcontentlength>5</D:getcontentlength></D:response>";
  // Expanded, c would be 10 times 10 copies of a, a name that starts and ends like a backup's. The
  // wanted list is empty although the valid entry follows, so nothing at all is taken from such a
  // document.
  const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY a "vokra-backup-">)"
                             R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>)"
                             "<m><response><href>/&c;.zip</href></response>" + one + "</m>";
  // Were the entity fetched, the content of a local file would become part of a backup name.
  const std::string external = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                               "<m><response><href>/vokra-backup-&x;.zip</href></response></m>";
  const struct {
    const char* name;
    std::string body;
    std::vector<E> want;
  } cases[] = {
      {"'<' only", std::string(kCap, '<'), {}},
      {"tags opened and never closed", head + repeat("<D:response><D:href>", kCap), {}},
      {"one entry, then tags never closed", head + one + repeat("<D:response><", kCap), {{"vokra-backup-2025-01-01_00-00-00-000.zip", 5}}},
      {"entities of its own", laughs, {}},
      {"an external entity", external, {}},
      {"references decoded", head + "<D:response><D:href>/b/vokra-backup-a&amp;b&#x2e;zip</D:href></D:response></D:multistatus>",
       {{"vokra-backup-a&b.zip", 0}}},
  };
  for (const auto& c : cases) {
    // Names the failing case, which the bodies of up to 16 MiB could hardly do.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_webdav_listing(c.body), c.want);
  }
  // Every entry of a listing at the cap is read, each once.
  std::string big = head;
  std::size_t count = 0;
  // count rises after each append, so it ends as the number of entries. Counting from 1000000
  // keeps the numbers at seven digits for the roughly 243,000 entries that fit, so the order of
  // the names is also the numeric order.
  for (; big.size() < kCap; ++count) big += "<D:response><D:href>/b/vokra-backup-" + std::to_string(1000000 + count) + ".zip</D:href></D:response>";
  big += "</D:multistatus>";
  const auto all = parse_webdav_listing(big);
  ASSERT_EQ(all.size(), count);
  // The highest number was appended last and must come out first.
  EXPECT_EQ(all.front().name, "vokra-backup-" + std::to_string(1000000 + count - 1) + ".zip");
}

TEST(Settings, ChecksInOrder) {
  const std::vector<std::pair<WebDavConfig, std::string>> cases{
      {{"", "", ""}, "WEBDAV_URL_EMPTY"},
      {{" HTTP://dav.example ", "", ""}, "WEBDAV_URL_INSECURE"},
      {{"ftp://dav.example", "u", "p"}, "WEBDAV_URL_SCHEME"},
      {{"https:/dav.example", "u", "p"}, "WEBDAV_URL_SCHEME"},
      {{" https:// ", "u", "p"}, "WEBDAV_URL_EMPTY"},
      {{"https:////", "u", "p"}, "WEBDAV_URL_EMPTY"},
      {{"https://me:pw@dav.example/x", "u", "p"}, "WEBDAV_URL_USERINFO"},
      {{"https://dav.example", "   ", "p"}, "WEBDAV_CREDENTIALS_EMPTY"},
      {{"https://dav.example", "u", ""}, "WEBDAV_CREDENTIALS_EMPTY"},
  };
  for (const auto& [in, code] : cases) {
    auto r = validate_webdav_config(in);
    ASSERT_FALSE(r) << in.url;
    EXPECT_EQ(r.error(), code) << in.url;
  }
  // Outer blanks and trailing slashes go from the URL, while its case and inner double slashes
  // stay. The user name is trimmed, but the password is kept as typed, since blanks may belong to
  // it.
  auto ok = validate_webdav_config({" HTTPS://Dav.example//a//b/// ", " me ", " pw "});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "HTTPS://Dav.example//a//b");
  EXPECT_EQ(ok->username, "me");
  EXPECT_EQ(ok->password, " pw ");
  const auto req = webdav_request(*ok, "PROPFIND", file_url(*ok, "x.zip"));
  EXPECT_EQ(req.url, "HTTPS://Dav.example//a//b/x.zip");
  EXPECT_FALSE(req.follow_redirects);
  // Basic authentication encodes the user name, a colon and the password, so the password's blanks
  // are part of this value. The header has to be the first in the list.
  EXPECT_EQ(req.headers.at(0).second, "Basic bWU6IHB3IA==");
  WebDavTimings t;
  // Both results fit 120 seconds plus one for each full 50,000 bytes: 49,999 bytes add nothing,
  // and 1,000,000 add 20.
  EXPECT_EQ(transfer_timeout(t, 49999).count(), 120000);
  EXPECT_EQ(transfer_timeout(t, 1000000).count(), 140000);
}

}  // namespace
}  // namespace vokra::webdav
