/*
 * Runs the update code on real files: a package is placed together with its pendingUpdate record,
 * checked for place, digest, signature and version, and then started in another process. An
 * install can begin in two ways, by install_downloaded_update when the user asks and by
 * install_pending_update_on_exit when the program ends, and a package must be started by only one
 * of them. Whether the installer and the new program ran shows in installed.txt and relaunched.txt
 * under root_, so tests wait for these files, or wait a while and find them absent. The restart
 * flag outlives a single call and has to be reset between two exits in one test.
 */
#include "common/version.h"
#include "fake_app.h"
#include "update_fixture.h"

namespace vokra::update::testing {
namespace {

using InstallTest = UpdateFixture;

// Only the first two rows are accepted: a digest with blanks and a line end around it, and a path
// that goes through "sub/.." back to the package. The other rows spoil the place, the digest, the
// signature or the version.
TEST_F(InstallTest, VerifyJudgesPlaceDigestAndSignature) {
  const std::string bytes = installer_bytes();
  // The first row accepts this name, so an upper-case extension has to stay valid.
  const fs::path p = place_pending("Vokra-2.0.RUN", bytes);
  const std::string digest = sha512_of(bytes);
  const std::string sig = key.sign_digest(digest, "Vokra-2.0.RUN");
  const fs::path other = root_ / "elsewhere";
  fs::create_directories(other / "sub");
  // The same bytes under the same name, so digest and signature still hold and only the folder can
  // be the reason to refuse.
  write_file(other / "Vokra-2.0.RUN", bytes);
  fs::create_directories(p.parent_path() / "sub");
  write_file(p.parent_path() / "sub" / "inner.run", bytes);
  fs::create_directories(p.parent_path() / "folder.run");
  // A name that is nothing but ".run" has no extension to std::filesystem, which takes a leading
  // dot as part of the stem.
  write_file(p.parent_path() / ".run", bytes);
  std::string lower = digest;
  // The digest is compared with its case, so the lower-cased copy must fail. The cast keeps
  // std::tolower within the range it is defined for.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A key pair the program does not trust: its signature is well formed and covers the right
  // digest, yet must not count.
  SigningKey stranger;

  struct Case {
    std::string path;
    std::optional<std::string> sha;
    std::optional<std::string> sig;
    bool ok;
    // Rows with four values announce the new version. A fifth value replaces it, and std::nullopt
    // there means that no version was announced.
    std::optional<std::string> version = kNewVersion;
  } cases[] = {
      {p.string(), " " + digest + "\r\n", sig, true},
      {(p.parent_path() / "sub" / ".." / "Vokra-2.0.RUN").string(), digest, sig, true},
      {(other / "Vokra-2.0.RUN").string(), digest, sig, false},
      {(p.parent_path() / "sub" / "inner.run").string(), digest, sig, false},
      {(p.parent_path() / "folder.run").string(), digest, sig, false},
      {(p.parent_path() / ".run").string(), digest, sig, false},
      {p.string(), lower, sig, false},
      {p.string(), digest.substr(0, 87), sig, false},
      {p.string(), std::nullopt, sig, false},
      {p.string(), "   ", sig, false},
      {p.string(), digest, std::nullopt, false},
      {p.string(), digest, stranger.sign_digest(digest, "Vokra-2.0.RUN"), false},
      // An old package signed for its own version and name, announced anew.
      {p.string(), digest, key.sign("0.1.0", "Vokra-2.0.RUN", digest), false},
      {p.string(), digest, key.sign("0.1.0", "Vokra-2.0.RUN", digest), false, "0.1.0"},
      {p.string(), digest, key.sign(std::string(kVersion), "Vokra-2.0.RUN", digest), false, std::string(kVersion)},
      {p.string(), digest, key.sign_digest(digest, "vokra-0.1.0.run"), false},
      {p.string(), digest, sig, false, std::nullopt},
      {p.string(), digest, key.sign_message("vokra-update-package\n" + digest), false},
  };
  for (const auto& c : cases) {
    auto r = verify_update_package(c.path, c.sha, c.sig, c.version);
    // A refused package is the value false, not an error, so even the rows with missing fields
    // must return a result.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.ok) << c.path << " sha=" << c.sha.value_or("<none>");
  }
  // A link into the folder resolves to the package itself.
  fs::create_symlink(p, root_ / "link.run");
  // The link lies outside the update folder and is called link.run, while the signature names
  // Vokra-2.0.RUN. It passes only if both place and name are taken from the resolved path.
  EXPECT_TRUE(*verify_update_package((root_ / "link.run").string(), digest, sig, kNewVersion));
}

// Each step edits the same record and stores it again, so earlier changes stay in force unless a
// later step overwrites them.
TEST_F(InstallTest, PendingUpdateMustNameTheFileAndCarryValidChecks) {
  const fs::path p = place_pending("vokra-2.0.run", installer_bytes());
  auto dir = ensure_update_dir();
  // The same genuine bytes, executable and in the right folder: only the pending record tells this
  // file from the one that was downloaded.
  write_file(*dir / "other.run", installer_bytes(), fs::perms::owner_all);
  ::vokra::testing::FakeApp app;

  auto refused = install_downloaded_update(app, *storage, (*dir / "other.run").string(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The installer does not match the downloaded update");
  EXPECT_NE(log_text().find("[update] install refused: The installer does not match the downloaded update"),
            std::string::npos);

  Json pending = storage::storage_get(*storage, "pendingUpdate");
  // Signed by a key made on the spot, so the digest is right but the signer is unknown.
  pending["signature"] = SigningKey().sign_digest(sha512_of(installer_bytes()));
  ASSERT_TRUE(storage::storage_set(*storage, "pendingUpdate", pending));
  auto bad_sig = install_downloaded_update(app, *storage, p.string(), true);
  ASSERT_FALSE(bad_sig);
  EXPECT_EQ(bad_sig.error(), "Update package signature is missing or invalid");

  // A genuinely signed old package kept as pending: its signature names its
  // own version, so it passes for neither that version nor a newer one.
  const std::string digest = sha512_of(installer_bytes());
  pending["signature"] = key.sign("0.1.0", "vokra-2.0.run", digest);
  ASSERT_TRUE(storage::storage_set(*storage, "pendingUpdate", pending));
  EXPECT_EQ(install_downloaded_update(app, *storage, p.string(), true).error(),
            "Update package signature is missing or invalid");
  // Record and signature now agree on 0.1.0, which leaves the comparison with the running version
  // to refuse it.
  pending["version"] = "0.1.0";
  ASSERT_TRUE(storage::storage_set(*storage, "pendingUpdate", pending));
  EXPECT_EQ(install_downloaded_update(app, *storage, p.string(), true).error(),
            "Update version 0.1.0 is not newer than the running version " + std::string(kVersion));

  // The version is still 0.1.0 here, yet the missing checksum is what gets reported. Checksum and
  // digest are therefore judged before the version, and the next step relies on this order too.
  pending["sha512"] = " ";
  ASSERT_TRUE(storage::storage_set(*storage, "pendingUpdate", pending));
  EXPECT_EQ(install_downloaded_update(app, *storage, p.string(), true).error(), "The downloaded update has no checksum");

  // The file changes while the record gets its genuine digest back, as if the package had been
  // altered after the download.
  write_file(p, installer_bytes() + "# tampered\n", fs::perms::owner_all);
  pending["sha512"] = sha512_of(installer_bytes());
  ASSERT_TRUE(storage::storage_set(*storage, "pendingUpdate", pending));
  EXPECT_EQ(install_downloaded_update(app, *storage, p.string(), true).error(),
            "Update package integrity check failed (SHA-512 mismatch)");
  // A refused install must leave the program running, so no exit may have been requested.
  EXPECT_FALSE(app.exit_code.has_value());
  // An installer would run in a process of its own, so its absence can only be judged after giving
  // it time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(fs::exists(root_ / "installed.txt"));  // nothing ran
}

TEST_F(InstallTest, InstallRunsThePackageSilentlyAndRelaunchesOnce) {
  const fs::path p = place_pending("vokra-2.0.run", installer_bytes());
  ::vokra::testing::FakeApp app;
  auto r = install_downloaded_update(app, *storage, p.string(), true);
  ASSERT_TRUE(r) << r.error();
  // A successful start also asks the program to quit, with code 0.
  EXPECT_EQ(app.exit_code, 0);
  ASSERT_TRUE(wait_for(root_ / "installed.txt"));
  // The file holds the arguments the installer received: "/S" and nothing else.
  EXPECT_EQ(read_file(root_ / "installed.txt"), "/S\n");
  ASSERT_TRUE(wait_for(root_ / "relaunched.txt"));
  EXPECT_EQ(read_file(root_ / "relaunched.txt"), "--open-about\n");
  EXPECT_NE(log_text().find("[update] installer launched by user (relaunch=true)"), std::string::npos);
  // The script removes itself; the exit path finds the turn taken.
  const fs::path script = p.parent_path().parent_path() / "vokra-update-relaunch.sh";
  // Polls for up to 1000 times 20 ms, or 20 seconds, because the script removes itself some time
  // after the relaunch.
  for (int i = 0; i < 1000 && fs::exists(script); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(script));
  // Stands for the program's normal exit after the user's install. A second start here would write
  // the script again and log the exit install.
  install_pending_update_on_exit(*storage);
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(log_text().find("installed on exit"), std::string::npos);
}

TEST_F(InstallTest, WithoutRelaunchTheProgramIsNotStartedAgain) {
  const fs::path p = place_pending("vokra-2.0.run", installer_bytes());
  ::vokra::testing::FakeApp app;
  ASSERT_TRUE(install_downloaded_update(app, *storage, p.string(), false));
  ASSERT_TRUE(wait_for(root_ / "installed.txt"));
  // A relaunch would follow the install, so the test waits a little longer before it takes the
  // missing file as proof.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(root_ / "relaunched.txt"));
  EXPECT_NE(log_text().find("(relaunch=false)"), std::string::npos);
}

TEST_F(InstallTest, ExitInstallsThePendingUpdateUnlessRestarting) {
  place_pending("vokra-2.0.run", installer_bytes());
  ::vokra::testing::FakeApp app;
  // A requested restart holds back the install on exit, while the pending record stays for a later
  // one.
  request_restart(app);
  EXPECT_TRUE(restart_requested());
  install_pending_update_on_exit(*storage);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(fs::exists(root_ / "installed.txt"));

  // Without this reset the second call would still see the restart request and install nothing.
  reset_install_flag_for_test();
  install_pending_update_on_exit(*storage);
  ASSERT_TRUE(wait_for(root_ / "installed.txt"));
  ASSERT_TRUE(wait_for(root_ / "relaunched.txt"));
  EXPECT_NE(log_text().find("[update] pending update is being installed on exit (will relaunch)"), std::string::npos);
}

TEST_F(InstallTest, EndingSessionLeavesThePendingUpdateForTheNextExit) {
  place_pending("vokra-2.0.run", installer_bytes());
  note_session_ending();
  install_pending_update_on_exit(*storage);
  EXPECT_NE(log_text().find("[update] system is shutting down; leaving the pending update for the next exit"),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(fs::exists(root_ / "installed.txt"));
  // The record has to survive, or the next exit would have nothing to install.
  EXPECT_TRUE(storage::storage_get(*storage, "pendingUpdate").is_object());
}

TEST_F(InstallTest, ScriptIsFixedTextAndPlantedFilesAreReplaced) {
  // Odd paths travel as arguments; the script text never changes with them.
  EXPECT_EQ(relaunch_script_text().find('$' + std::string("(")), std::string::npos);
  auto dir = private_dir();
  ASSERT_TRUE(dir);
  // A link planted where the script goes is removed, never followed.
  const fs::path target = root_ / "victim.txt";
  write_file(target, "keep");
  // The link bears the script's own name, so a write that followed it would overwrite "keep" in
  // victim.txt.
  fs::create_symlink(target, *dir / "vokra-update-relaunch.sh");
  const fs::path q = place_pending("vokra-2.0.run", installer_bytes());
  ::vokra::testing::FakeApp app;
  ASSERT_TRUE(install_downloaded_update(app, *storage, q.string(), false));
  EXPECT_EQ(read_file(target), "keep");
  ASSERT_TRUE(wait_for(root_ / "installed.txt"));
}

TEST_F(InstallTest, PrivateFolderRefusesLinksAndOpenFolders) {
  const fs::path priv = update_dir_path().parent_path();
  fs::create_directories(root_ / "elsewhere");
  // The private folder must not exist yet, since creating a link over an existing path throws. For
  // that reason no package is placed in this test.
  fs::create_symlink(root_ / "elsewhere", priv);
  auto r = ensure_update_dir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is a symbolic link"), std::string::npos) << r.error();
  // Removes the link itself and not the folder it points to.
  fs::remove(priv);
  fs::create_directories(priv);
  // Replaces the whole mode with 0750: read and search rights for the group are enough to be
  // refused, even without write.
  fs::permissions(priv, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  r = ensure_update_dir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is open to other users"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vokra::update::testing
