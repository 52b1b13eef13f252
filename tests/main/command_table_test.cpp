/*
 * Checks the table of commands the page can call: first its shape, row by row against a
 * hand-written list, then what happens when a call is dispatched. The behaviour tests build a
 * FakeApp, usually fill its registry with state objects, wrap a command name and payload in a
 * Call, and pass both to the dispatcher. Sync rows have answered by the time dispatch returns.
 * Async rows only queue a task in `pending`, so run_pending must come before the answer is read.
 * An answer holds either Json or an Error, and most argument rules are pinned down through the
 * error text.
 */
#include "main/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fake_app.h"
#include "main/managed_state.h"
#include "storage/database.h"

namespace vokra {
namespace {

using commands::Mode;
using testing::Call;
using testing::FakeApp;

// Registers the state objects the dispatched commands ask for, so that a test about arguments does
// not stop at a "state not managed" error. Each app gets a storage object of its own, opened on
// ":memory:", and fresh instances of the others, so nothing is carried from one app to the next.
void manage_all(FakeApp& app) {
  app.registry.manage<storage::Storage>(storage::open_storage_with_recovery(":memory:", {}));
  app.registry.manage<WindowState>(std::make_shared<WindowState>());
  app.registry.manage<KeyboardHookManager>(std::make_shared<KeyboardHookManager>());
  app.registry.manage<ContextDetector>(std::make_shared<ContextDetector>());
  app.registry.manage<UpdateNotificationState>(std::make_shared<UpdateNotificationState>());
}

// Tells errors raised while a call's arguments and state are read from those a command's body
// reports. Tests that expect the arguments to be accepted use it, because the body may still fail
// for reasons of its own. The prefix "command " is not enough by itself: "command
// restore_system_output refused: 32 calls are already waiting" starts that way too, so the rest of
// the wording is checked as well.
bool is_argument_error(const std::string& text) {
  return text.starts_with("invalid args ") || text.starts_with("state not managed ") ||
         (text.starts_with("command ") && text.find(" missing required key ") != std::string::npos) ||
         (text.starts_with("command ") && text.ends_with(" but the IPC call used a bytes payload")) ||
         text.starts_with("Expected a binary request body") || text.starts_with("Binary request body") ||
         text.starts_with("Invalid request parameters");
}

// One row per command: name, mode, each argument's key and type in reading
// order (types as the command list names them: "text", "optional text",
// "unsigned 64-bit", a record's name, ...), the state objects by key, and
// the header record of a framed body.
struct ExpectedRow {
  std::string_view name;
  Mode mode;
  // Order matters here: the list is compared as a sequence, and arguments are read in table order,
  // which decides the error reported when several are wrong.
  std::vector<std::pair<std::string_view, std::string_view>> args;
  std::vector<std::string_view> state;
  // Null when the command reads no framed body. The test then also requires that the row has no
  // such parameter.
  const char* framed_header;
};

// The expected table, written out by hand so that a change to a real row shows up as a difference.
// A new command needs a row here, and the total of 131 and its owner's count in the test below
// must rise with it. The list is built on the first call and lives until the program ends, so the
// returned reference and the views into string literals stay valid.
const std::vector<ExpectedRow>& expected_rows() {
  static const std::vector<ExpectedRow> rows = {
      // Storage
      {"store_get", Mode::Sync, {{"key", "text"}}, {"storage"}, nullptr},
      {"store_set", Mode::Sync, {{"key", "text"}, {"value", "JSON value"}}, {"storage"}, nullptr},
      {"store_delete", Mode::Sync, {{"key", "text"}}, {"storage"}, nullptr},
      {"history_add", Mode::Sync, {{"record", "JSON value"}}, {"storage"}, nullptr},
      {"history_update", Mode::Sync, {{"id", "text"}, {"patch", "JSON value"}}, {"storage"}, nullptr},
      {"history_set_favorite", Mode::Sync, {{"id", "text"}, {"favorite", "boolean"}}, {"storage"}, nullptr},
      {"history_delete", Mode::Sync, {{"id", "text"}}, {"storage"}, nullptr},
      {"history_count", Mode::Sync, {{"query", "optional JSON value"}}, {"storage"}, nullptr},
      {"history_list", Mode::Sync, {{"query", "optional JSON value"}}, {"storage"}, nullptr},
      {"save_pcm_as_wav", Mode::Sync, {{"id", "text"}, {"pcmBase64", "text"}, {"sampleRate", "optional unsigned 32-bit"}}, {}, nullptr},
      {"save_pcm_as_wav_raw", Mode::Sync, {}, {}, "SavePcmMeta"},
      {"save_audio_file", Mode::Sync, {{"id", "text"}, {"wavBase64", "text"}}, {}, nullptr},
      {"read_audio_file", Mode::Sync, {{"filePath", "text"}}, {}, nullptr},
      {"read_audio_file_bytes", Mode::Sync, {{"filePath", "text"}}, {}, nullptr},
      {"delete_audio_file", Mode::Sync, {{"filePath", "text"}}, {}, nullptr},
      {"audio_file_exists", Mode::Sync, {{"filePath", "text"}}, {}, nullptr},
      {"save_recording_to_downloads", Mode::Sync, {{"filePath", "text"}, {"filename", "text"}}, {}, nullptr},
      {"save_audio_to_downloads", Mode::Sync, {{"base64Data", "text"}, {"filename", "text"}}, {}, nullptr},
      {"save_text_export", Mode::Sync, {{"payload", "TextExportPayload"}}, {}, nullptr},
      {"save_export_bundle", Mode::Sync, {{"payload", "ExportBundlePayload"}}, {}, nullptr},
      {"save_history_export", Mode::Async, {{"path", "text"}, {"keyword", "optional text"}, {"exportedAt", "text"}}, {"storage"}, nullptr},
      {"save_full_export", Mode::Async, {{"payload", "FullExportPayload"}}, {}, nullptr},
      // Context and text insertion
      {"paste_text", Mode::Sync, {{"text", "text"}, {"hwnd", "optional text"}, {"focusHwnd", "optional text"}, {"restoreClipboard", "optional boolean"}}, {"windowState"}, nullptr},
      {"get_probe_result", Mode::Sync, {}, {"detector"}, nullptr},
      {"get_recording_context", Mode::Sync, {{"includeTextContext", "optional boolean"}}, {"detector"}, nullptr},
      {"get_active_app_context", Mode::Sync, {}, {"detector"}, nullptr},
      // Hotkeys and push-to-talk
      {"shortcuts_changed", Mode::Sync, {}, {"storage", "hook"}, nullptr},
      {"begin_shortcut_capture", Mode::Sync, {}, {}, nullptr},
      {"end_shortcut_capture", Mode::Sync, {}, {"storage"}, nullptr},
      {"set_ptt_lab_config", Mode::Sync, {{"data", "JSON value"}}, {}, nullptr},
      {"set_card_hotkeys", Mode::Sync, {{"actions", "list of texts"}, {"token", "unsigned 64-bit"}}, {}, nullptr},
      {"set_escape_action_mode", Mode::Sync, {{"mode", "text"}, {"token", "unsigned 64-bit"}}, {}, nullptr},
      {"get_ptt_physical_key_states", Mode::Sync, {{"codes", "list of texts"}}, {}, nullptr},
      {"test_shortcut", Mode::Sync, {{"accelerator", "text"}}, {"storage"}, nullptr},
      // Windows and tray
      {"show_overlay", Mode::Async, {}, {"windowState"}, nullptr},
      {"present_overlay", Mode::Async, {{"data", "JSON value"}}, {"windowState"}, nullptr},
      {"hide_overlay", Mode::Async, {{"showId", "optional unsigned 64-bit"}}, {"windowState"}, nullptr},
      {"update_overlay_state", Mode::Async, {{"data", "JSON value"}}, {"windowState"}, nullptr},
      {"overlay_pong", Mode::Sync, {{"seq", "unsigned 64-bit"}}, {}, nullptr},
      {"get_overlay_health", Mode::Sync, {{"showId", "unsigned 64-bit"}}, {"windowState"}, nullptr},
      {"overlay_ready", Mode::Sync, {{"devicePixelRatio", "optional number"}}, {"windowState"}, nullptr},
      {"overlay_render_ack", Mode::Sync, {{"data", "JSON value"}}, {"windowState"}, nullptr},
      {"refresh_native_menus", Mode::Sync, {}, {}, nullptr},
      {"set_tray_ai_enabled", Mode::Sync, {{"enabled", "boolean"}}, {}, nullptr},
      {"set_tray_ai_unavailable", Mode::Sync, {{"unavailable", "boolean"}}, {}, nullptr},
      {"main_window_close_action", Mode::Sync, {}, {}, nullptr},
      // Cloud transcription
      {"cloud_transcribe", Mode::Async, {{"request", "CloudTranscribeRequest"}}, {}, nullptr},
      {"cloud_transcribe_raw", Mode::Async, {}, {}, "CloudTranscribeRequest"},
      {"test_asr_connection", Mode::Async, {{"config", "AsrProviderConfig"}}, {}, nullptr},
      {"asr_hotword_capability", Mode::Sync, {{"provider", "text"}, {"extra", "optional JSON value"}}, {}, nullptr},
      {"asr_hotword_capability_matrix", Mode::Sync, {}, {}, nullptr},
      // Text polishing
      {"cloud_polish", Mode::Async, {{"request", "CloudPolishRequest"}}, {}, nullptr},
      {"test_ai_connection", Mode::Async, {{"config", "AiProviderConfig"}}, {}, nullptr},
      // Streaming transcription
      {"gemini_live_open", Mode::Async, {{"config", "AsrProviderConfig"}, {"hotwords", "optional list of texts"}, {"realtime", "optional boolean"}}, {}, nullptr},
      {"gemini_live_send", Mode::Async, {{"pcmB64", "text"}}, {}, nullptr},
      {"gemini_live_finish", Mode::Async, {}, {}, nullptr},
      {"gemini_live_close", Mode::Async, {}, {}, nullptr},
      {"openai_live_open", Mode::Async, {{"config", "AsrProviderConfig"}, {"hotwords", "optional list of texts"}, {"realtime", "optional boolean"}}, {}, nullptr},
      {"openai_live_send", Mode::Async, {{"pcmB64", "text"}}, {}, nullptr},
      {"openai_live_finish", Mode::Async, {}, {}, nullptr},
      {"openai_live_close", Mode::Async, {}, {}, nullptr},
      {"qwen_audio_stream_open", Mode::Async, {{"config", "AsrProviderConfig"}, {"hotwords", "optional list of texts"}, {"realtime", "optional boolean"}, {"workspaceId", "optional text"}}, {}, nullptr},
      {"qwen_audio_stream_send", Mode::Async, {{"pcmB64", "text"}}, {}, nullptr},
      {"qwen_audio_stream_finish", Mode::Async, {}, {}, nullptr},
      {"qwen_audio_stream_close", Mode::Async, {}, {}, nullptr},
      {"qwen_stream_open", Mode::Async, {{"config", "AsrProviderConfig"}, {"hotwords", "optional list of texts"}, {"realtime", "optional boolean"}, {"workspaceId", "optional text"}}, {}, nullptr},
      {"qwen_stream_send", Mode::Async, {{"pcmB64", "text"}}, {}, nullptr},
      {"qwen_stream_finish", Mode::Async, {}, {}, nullptr},
      {"qwen_stream_close", Mode::Async, {}, {}, nullptr},
      {"doubao_stream_open", Mode::Async, {{"config", "AsrProviderConfig"}, {"sampleRate", "unsigned 32-bit"}, {"hotwords", "optional list of texts"}, {"realtime", "optional boolean"}}, {}, nullptr},
      {"doubao_stream_send", Mode::Async, {{"pcmB64", "text"}}, {}, nullptr},
      {"doubao_stream_finish", Mode::Async, {}, {}, nullptr},
      {"doubao_stream_close", Mode::Async, {}, {}, nullptr},
      // Local transcription
      {"local_transcribe", Mode::Async, {{"audioB64", "text"}, {"modelId", "text"}, {"language", "optional text"}, {"accelerator", "optional text"}, {"gpuDevice", "optional text"}}, {}, nullptr},
      {"local_transcribe_raw", Mode::Async, {}, {}, "LocalTranscribeMeta"},
      {"preload_local_model", Mode::Async, {{"modelId", "text"}, {"accelerator", "optional text"}, {"gpuDevice", "optional text"}}, {}, nullptr},
      {"unload_local_model", Mode::Async, {}, {}, nullptr},
      {"gguf_asr_diagnostics", Mode::Async, {}, {}, nullptr},
      {"get_test_audio_b64", Mode::Async, {}, {}, nullptr},
      {"run_asr_benchmark", Mode::Async, {{"modelId", "text"}, {"language", "optional text"}, {"audioB64", "optional text"}}, {}, nullptr},
      {"set_models_dir", Mode::Async, {{"dir", "optional text"}, {"moveExisting", "boolean"}}, {"storage"}, nullptr},
      {"get_models_dir", Mode::Sync, {}, {}, nullptr},
      {"open_model_folder", Mode::Async, {{"modelId", "text"}}, {}, nullptr},
      {"open_models_folder", Mode::Async, {}, {}, nullptr},
      {"delete_model", Mode::Sync, {{"modelId", "text"}}, {}, nullptr},
      {"list_downloaded_models", Mode::Sync, {}, {}, nullptr},
      {"list_available_models", Mode::Sync, {}, {}, nullptr},
      {"set_local_model_idle_unload", Mode::Sync, {{"idleMinutes", "unsigned 64-bit"}}, {}, nullptr},
      {"legacy_models_reclaimed_bytes", Mode::Sync, {}, {}, nullptr},
      // Model download
      {"download_model", Mode::Async, {{"modelId", "text"}, {"source", "text"}}, {}, nullptr},
      // System services and updates
      {"download_update", Mode::Async, {{"url", "text"}, {"sha512", "optional text"}, {"signature", "optional text"}, {"version", "optional text"}, {"size", "optional unsigned 64-bit"}}, {"storage"}, nullptr},
      {"verify_update_package", Mode::Sync, {{"filePath", "text"}, {"sha512", "optional text"}, {"signature", "optional text"}, {"version", "optional text"}}, {}, nullptr},
      {"install_downloaded_update", Mode::Sync, {{"filePath", "text"}, {"relaunch", "boolean"}}, {"storage"}, nullptr},
      {"get_update_notification", Mode::Sync, {}, {"state"}, nullptr},
      {"sync_update_notification", Mode::Async, {{"snapshot", "NotificationSnapshot"}}, {"state"}, nullptr},
      {"fit_update_notification", Mode::Async, {{"revision", "unsigned 64-bit"}, {"width", "number"}, {"height", "number"}, {"devicePixelRatio", "number"}}, {"state"}, nullptr},
      {"set_auto_launch", Mode::Sync, {{"enable", "boolean"}}, {}, nullptr},
      {"get_auto_launch", Mode::Sync, {}, {}, nullptr},
      {"get_system_ui_language", Mode::Sync, {}, {}, nullptr},
      {"copy_text", Mode::Sync, {{"text", "text"}}, {}, nullptr},
      {"open_privacy_settings", Mode::Sync, {{"pane", "text"}}, {}, nullptr},
      {"get_platform_permissions", Mode::Sync, {}, {}, nullptr},
      {"request_accessibility_permission", Mode::Sync, {}, {}, nullptr},
      {"list_capture_endpoints", Mode::Async, {}, {}, nullptr},
      {"get_mic_mute_state", Mode::Async, {{"deviceLabel", "optional text"}}, {}, nullptr},
      {"mute_system_output", Mode::Async, {}, {}, nullptr},
      {"restore_system_output", Mode::Async, {}, {}, nullptr},
      {"open_folder", Mode::Async, {{"folderPath", "text"}}, {}, nullptr},
      {"reveal_file_in_folder", Mode::Async, {{"filePath", "text"}}, {}, nullptr},
      {"restart_app", Mode::Sync, {}, {}, nullptr},
      {"get_client_runtime_info", Mode::Sync, {}, {"storage"}, nullptr},
      // Backup and sync
      {"export_full", Mode::Async, {{"scope", "BackupScope"}}, {"storage"}, nullptr},
      {"export_config", Mode::Async, {{"selection", "ConfigExportSelection"}}, {"storage"}, nullptr},
      {"inspect_config_import", Mode::Async, {{"inPath", "text"}}, {"storage"}, nullptr},
      {"import_config", Mode::Async, {{"inPath", "text"}, {"expectedImportToken", "text"}}, {"storage"}, nullptr},
      {"import_full", Mode::Async, {{"inPath", "text"}}, {"storage"}, nullptr},
      {"get_backup_directory", Mode::Sync, {{"create", "optional boolean"}}, {}, nullptr},
      {"webdav_test", Mode::Async, {{"config", "WebDavConfig"}}, {}, nullptr},
      {"webdav_list", Mode::Async, {}, {"storage"}, nullptr},
      {"webdav_backup_now", Mode::Async, {}, {"storage"}, nullptr},
      {"webdav_restore", Mode::Async, {{"name", "text"}}, {"storage"}, nullptr},
      // Diagnostics
      {"append_debug_log", Mode::Sync, {{"payload", "JSON value"}}, {}, nullptr},
      {"open_log_folder", Mode::Async, {}, {}, nullptr},
      {"read_log_file", Mode::Sync, {{"logType", "text"}}, {}, nullptr},
      {"copy_diagnostics_zip", Mode::Async, {{"source", "text"}, {"destination", "text"}}, {}, nullptr},
      {"read_diagnostics_zip", Mode::Async, {{"path", "text"}}, {}, nullptr},
      {"read_diagnostics_zip_bytes", Mode::Async, {{"path", "text"}}, {}, nullptr},
      {"create_diagnostics_zip", Mode::Async, {{"data", "JSON value"}}, {}, nullptr},
      {"create_diagnostics_zip_raw", Mode::Async, {}, {}, "DiagnosticsZipRequest"},
      {"get_diagnostics_preview", Mode::Async, {{"data", "JSON value"}}, {}, nullptr},
      {"collect_settings", Mode::Sync, {}, {"storage"}, nullptr},
  };
  return rows;
}

// Turns a parameter's type into the words used in the expected rows. Types that differ only in how
// they treat a missing key get different words: a row changed from Text to TextOrEmpty would yield
// "text, empty when missing" and no longer match "text".
std::string type_name(const commands::Param& p) {
  using args::Type;
  switch (p.type) {
    case Type::Text: return "text";
    case Type::TextOrEmpty: return "text, empty when missing";
    case Type::BoolOrFalse: return "boolean, false when missing";
    case Type::OptText: return "optional text";
    case Type::Bool: return "boolean";
    case Type::OptBool: return "optional boolean";
    case Type::U32: return "unsigned 32-bit";
    case Type::OptU32: return "optional unsigned 32-bit";
    case Type::U64: return "unsigned 64-bit";
    case Type::OptU64: return "optional unsigned 64-bit";
    case Type::Number: return "number";
    case Type::OptNumber: return "optional number";
    case Type::TextList: return "list of texts";
    case Type::OptTextList: return "optional list of texts";
    case Type::Value: return "JSON value";
    case Type::OptValue: return "optional JSON value";
    // A record is known by the name in its definition. When the definition pointer is null, a
    // placeholder is returned, so the comparison fails with a readable text instead of a crash.
    case Type::Record: return p.record ? p.record->name : "<record without definition>";
    case Type::OptRecord: return "optional " + (p.record ? p.record->name : std::string("<record>"));
    case Type::RecordList: return "list of " + (p.record ? p.record->name : std::string("<record>"));
  }
  // Reached only if the value matches none of the cases above, such as a type newly added to the
  // enum without words of its own.
  return "<unknown>";
}

// Compares the real table with the expected one in both directions. Rows are looked up by name, so
// the order of commands in the table does not matter, while the order of each command's arguments
// does.
TEST(CommandTable, EveryRowMatchesTheCommandList) {
  const auto& expected = expected_rows();
  auto rows = commands::command_table();
  // Guards the hand-written list itself: a row dropped from it by accident stops the test here,
  // before anything is compared.
  ASSERT_EQ(expected.size(), 131u);
  // Equal sizes, the unique names checked below and a successful lookup of each expected name
  // together rule out an extra command in the real table. This check does not stop the test, so
  // the loop can still name the row that is missing.
  EXPECT_EQ(rows.size(), expected.size());
  std::set<std::string_view> names;
  std::map<std::string_view, int> per_owner;
  for (const auto& r : rows) {
    EXPECT_TRUE(names.insert(r.name).second) << "duplicate " << r.name;
    per_owner[r.owner]++;
  }
  // The counts add up to 131, the same total as above. Owners are coarser than the headings in the
  // expected list: "providers" covers the 5 cloud transcription rows and the 2 polishing rows, and
  // "models" covers the 16 local transcription rows plus the download.
  const std::map<std::string_view, int> expected_owners{
      {"storage", 22}, {"context", 4},  {"keyboard", 8}, {"window", 12},      {"providers", 7},
      {"streaming", 20}, {"models", 17}, {"system", 21}, {"backup", 10}, {"diagnostics", 10}};
  EXPECT_EQ(per_owner, expected_owners);

  for (const auto& want : expected) {
    // Adds the command's name to any failure reported in this pass, since the comparisons below do
    // not mention it themselves.
    SCOPED_TRACE(std::string(want.name));
    const commands::Row* row = commands::find_command(want.name);
    // Has to stop the test when the row is missing, because the pointer is dereferenced from here
    // on.
    ASSERT_NE(row, nullptr) << "missing";
    EXPECT_EQ(row->name, want.name);
    EXPECT_EQ(row->mode, want.mode);
    std::vector<std::pair<std::string, std::string>> got_args;
    std::vector<std::string_view> got_state;
    const char* got_header = nullptr;
    // Declared outside the switch because `got_header` points into this string, which must stay
    // alive and unchanged until the comparison after the loop.
    std::string header_name;
    // Sorts the row's parameters by kind into separate lists. Each list keeps the order of
    // declaration, but how values and state objects alternate is not compared here. That order has
    // an effect of its own, covered by the test on missing state.
    for (const auto& p : row->params) {
      switch (p.kind) {
        case commands::Param::Kind::Value: got_args.emplace_back(p.key, type_name(p)); break;
        case commands::Param::Kind::State: got_state.push_back(commands::state_key_name(p.state)); break;
        case commands::Param::Kind::FramedBody:
          header_name = p.record ? p.record->name : "<none>";
          got_header = header_name.c_str();
          break;
      }
    }
    // Copied into owning strings because type_name returns strings made on the spot, and both
    // sides need the same type to be compared.
    std::vector<std::pair<std::string, std::string>> want_args;
    for (const auto& [k, t] : want.args) want_args.emplace_back(k, t);
    EXPECT_EQ(got_args, want_args);
    EXPECT_EQ(got_state, want.state);
    if (want.framed_header == nullptr) {
      EXPECT_EQ(got_header, nullptr) << "reads a framed body";
    } else {
      ASSERT_NE(got_header, nullptr) << "reads no framed body";
      // Wrapped in a string_view so that the characters are compared rather than the addresses of
      // two C strings.
      EXPECT_EQ(std::string_view(got_header), want.framed_header);
      EXPECT_TRUE(got_args.empty()) << "a framed-body command takes no named arguments";
    }
  }
}

// A command name is matched character by character, with no trimming, case folding or prefix
// matching. The near misses differ from "store_get" in case, a space at either end, a hyphen, or
// one letter dropped.
TEST(CommandTable, NamesMatchExactly) {
  FakeApp app;
  manage_all(app);
  for (const char* name : {"Store_get", "store_get ", "store-get", "STORE_GET", " store_get", "store_ge"}) {
    Call c(name, Json{{"key", "a"}});
    // For an unknown name dispatch returns false and leaves the answer unset, so replying to the
    // page is then up to the caller.
    EXPECT_FALSE(commands::dispatch_command(app, c.call)) << name;
    EXPECT_FALSE(c.answer->has_value()) << name;
  }
  // The same payload under the right name is answered, which shows that the name alone caused the
  // refusals above.
  Call exact("store_get", Json{{"key", "a"}});
  EXPECT_TRUE(commands::dispatch_command(app, exact.call));
  EXPECT_TRUE(exact.answer->has_value());
}

struct ArgCase {
  const char* command;
  // Either a JSON object of named arguments or raw bytes. Some cases send the wrong one of the two
  // on purpose.
  shell::Payload payload;
  // Empty: the arguments are accepted (whatever the body then answers).
  std::string error;
  // Set where the test pins only the start of the message and leaves the remaining detail open.
  // Otherwise the whole text must match.
  bool prefix = false;  // error is a prefix of the answer
};

TEST(CommandTable, ReadsArgumentsByTheTableRules) {
  // The edges worth knowing: 18446744073709551615 is 2^64 - 1, the largest `seq` that fits, and is
  // accepted, while 4294967296 is 2^32, one more than an unsigned 32-bit `sampleRate` can hold,
  // and is refused. 5.0 is no integer even though it has no fraction. For the optional arguments
  // tried here null is accepted, and for the `value` of store_set null counts as a value, so only
  // leaving the key out is an error. Unknown keys are ignored.
  const std::vector<ArgCase> cases = {
      {"get_recording_context", Json::object(), ""},
      {"get_recording_context", Json{{"includeTextContext", nullptr}}, ""},
      {"get_recording_context", Json{{"includeTextContext", true}}, ""},
      {"get_recording_context", Json{{"includeTextContext", "yes"}},
       "invalid args `includeTextContext` for command `get_recording_context`: invalid type: string \"yes\"", true},
      {"set_card_hotkeys", Json{{"actions", {"copy"}}, {"token", 5}}, ""},
      {"set_card_hotkeys", Json::parse(R"({"actions":["copy"],"token":5.0})"),
       "invalid args `token` for command `set_card_hotkeys`: invalid type: floating point `5.0`, expected u64"},
      {"set_card_hotkeys", Json{{"actions", {"copy"}}, {"token", -1}},
       "invalid args `token` for command `set_card_hotkeys`: invalid value: integer `-1`, expected u64"},
      {"set_card_hotkeys", Json{{"actions", {"copy", 1}}, {"token", 5}}, "invalid args `actions` for command", true},
      {"history_set_favorite", Json{{"id", "r1"}}, "command history_set_favorite missing required key favorite"},
      // Table order decides: the bad `id` is reported before the missing `favorite`.
      {"history_set_favorite", Json{{"id", 7}}, "invalid args `id` for command `history_set_favorite`: ", true},
      {"store_set", Json{{"key", "k"}, {"value", nullptr}}, ""},
      {"store_set", Json{{"key", "k"}}, "command store_set missing required key value"},
      {"store_get", Json{{"key", "k"}, {"unknown", 1}}, ""},
      {"store_get", shell::Bytes{1, 2, 3},
       "command store_get expected a value for key key but the IPC call used a bytes payload"},
      {"save_pcm_as_wav_raw", Json{{"id", "a"}, {"sampleRate", 16000}}, "Expected a binary request body"},
      {"overlay_pong", Json{{"seq", 18446744073709551615ULL}}, ""},
      {"overlay_pong", Json{{"seq", -3}}, "invalid args `seq` for command `overlay_pong`: invalid value", true},
      {"save_pcm_as_wav", Json{{"id", "a"}, {"pcmBase64", ""}, {"sampleRate", 4294967296ULL}},
       "invalid args `sampleRate` for command `save_pcm_as_wav`: invalid value", true},
      {"get_overlay_health", Json{{"showId", "1"}}, "invalid args `showId` for command `get_overlay_health`", true},
      {"install_downloaded_update", Json{{"filePath", "/x"}}, "command install_downloaded_update missing required key relaunch"},
      {"paste_text", Json{{"text", "hi"}, {"hwnd", nullptr}, {"restoreClipboard", nullptr}}, ""},
      {"asr_hotword_capability", Json{{"provider", "x"}, {"extra", nullptr}}, ""},
  };
  for (const auto& tc : cases) {
    // A new app for each case, so that what one command stores or changes cannot affect the next.
    FakeApp app;
    manage_all(app);
    Call c(tc.command, tc.payload);
    // True means only that the command exists. Even a call with bad arguments is dispatched, and
    // the error arrives as its answer.
    ASSERT_TRUE(commands::dispatch_command(app, c.call)) << tc.command;
    // Must succeed before the next line, which dereferences the answer.
    ASSERT_TRUE(c.wait()) << tc.command;
    // Null when the command answered with Json, so a plain success passes the branch for accepted
    // arguments without further checks.
    const auto* e = std::get_if<Error>(&**c.answer);
    if (tc.error.empty()) {
      if (e != nullptr) {
        // The body may fail here, for example because the fake app has no real window or file
        // behind it. Only an error from reading the arguments counts against the case.
        EXPECT_FALSE(is_argument_error(e->message)) << tc.command << ": " << e->message;
      }
    } else {
      ASSERT_NE(e, nullptr) << tc.command;
      if (tc.prefix) {
        EXPECT_TRUE(e->message.starts_with(tc.error)) << tc.command << ": " << e->message;
      } else {
        EXPECT_EQ(e->message, tc.error) << tc.command;
      }
    }
  }
}

// A value of the wrong shape for a record must produce an error naming the argument, the command
// and the record. The command is async, so the error appears only after run_pending, even though
// the body is never reached.
TEST(CommandTable, RecordArgumentErrorsNameTheRecord) {
  FakeApp app;
  manage_all(app);
  Call c("cloud_transcribe", Json{{"request", "not a record"}});
  ASSERT_TRUE(commands::dispatch_command(app, c.call));
  app.run_pending();
  ASSERT_TRUE(c.answer->has_value());
  // Throws if the answer is Json instead of an Error, which fails the test, so no separate check
  // of the kind is needed.
  const auto& e = std::get<Error>(**c.answer);
  EXPECT_TRUE(e.message.starts_with("invalid args `request` for command `cloud_transcribe`: ")) << e.message;
  EXPECT_NE(e.message.find("struct CloudTranscribeRequest"), std::string::npos) << e.message;
}

// State objects are read in the same pass as arguments, in the order the row declares them, and
// the first problem found is the one reported. The error names the key the command uses for the
// object.
TEST(CommandTable, MissingStateIsReportedByKeyAndCommandInDeclarationOrder) {
  FakeApp app;  // nothing managed
  // The key is valid text, so reading gets past it and stops at the storage object, which nobody
  // has registered.
  Call get("store_get", Json{{"key", "a"}});
  ASSERT_TRUE(commands::dispatch_command(app, get.call));
  EXPECT_EQ(std::get<Error>(**get.answer).message, "state not managed for field `storage` on command `store_get`");

  // A bad argument before the state object wins over the missing state.
  Call bad("store_get", Json{{"key", 1}});
  ASSERT_TRUE(commands::dispatch_command(app, bad.call));
  EXPECT_TRUE(std::get<Error>(**bad.answer).message.starts_with("invalid args `key`"));

  // With storage in place, shortcuts_changed gets past its first state object and stops at the
  // second, `hook`. Without this line the error would name `storage` instead.
  app.registry.manage<storage::Storage>(storage::open_storage_with_recovery(":memory:", {}));
  Call hook("shortcuts_changed", Json::object());
  ASSERT_TRUE(commands::dispatch_command(app, hook.call));
  EXPECT_EQ(std::get<Error>(**hook.answer).message, "state not managed for field `hook` on command `shortcuts_changed`");
}

// Arguments of an async command are read inside its task, not during dispatch. Even a call with no
// arguments at all gets true from dispatch, and its "missing required key" error comes only once
// the task has run.
TEST(CommandTable, AsyncCommandsAnswerFromTheirTask) {
  FakeApp app;
  manage_all(app);
  Call c("cloud_polish", Json::object());
  ASSERT_TRUE(commands::dispatch_command(app, c.call));
  EXPECT_FALSE(c.answer->has_value()) << "an async command must not answer inside dispatch";
  // Exactly one task per call. The answer is checked after run_pending has carried it out.
  ASSERT_EQ(app.pending.size(), 1u);
  app.run_pending();
  ASSERT_TRUE(c.answer->has_value());
  EXPECT_EQ(std::get<Error>(**c.answer).message, "command cloud_polish missing required key request");

  // Integers are accepted where a number is declared.
  Call fit("fit_update_notification",
           Json{{"revision", 1}, {"width", 300}, {"height", 120}, {"devicePixelRatio", 1.5}});
  ASSERT_TRUE(commands::dispatch_command(app, fit.call));
  app.run_pending();
  ASSERT_TRUE(fit.answer->has_value());
  // Only argument errors matter here: the body may refuse the request for another reason, and a
  // Json answer is fine as well.
  if (const auto* e = std::get_if<Error>(&**fit.answer)) {
    EXPECT_FALSE(is_argument_error(e->message)) << e->message;
  }
}

// Mute and restore wait on the sound server, so they run on a pool, but one
// at a time in call order: a restore sent while its mute still waits on the
// server must not run first. The lane holds a bounded number of calls.
TEST(CommandTable, MuteAndRestoreRunOneAtATimeInCallOrder) {
  FakeApp app;
  manage_all(app);
  // Held by pointer because the vector moves its elements as it grows, while calls already
  // dispatched are still waiting for their answers. Each Call stays at its address until the test
  // ends.
  std::vector<std::unique_ptr<Call>> calls;
  // One call more than the lane takes: numbers 0 to 31 are accepted and number 32 must be refused.
  for (int i = 0; i < 33; ++i) {
    calls.push_back(std::make_unique<Call>("restore_system_output", Json::object()));
    ASSERT_TRUE(commands::dispatch_command(app, calls.back()->call));
  }
  // 33 calls were dispatched, yet only the first has a task. The others wait in the lane, which is
  // what keeps two of them from running side by side on the pool.
  EXPECT_EQ(app.pending.size(), 1u);
  for (int i = 0; i < 32; ++i) EXPECT_FALSE(calls[i]->answer->has_value()) << i;
  // The refused call is answered during dispatch, without a task, so the page learns at once that
  // the lane is full.
  ASSERT_TRUE(calls[32]->answer->has_value());
  EXPECT_EQ(std::get<Error>(**calls[32]->answer).message,
            "command restore_system_output refused: 32 calls are already waiting");

  // Each pass finishes one call, and finishing it queues the task for the next. That is why one
  // task is pending at the start of every pass, and why the following call is still unanswered at
  // the end of it.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(app.pending.size(), 1u) << i;
    app.run_pending();
    ASSERT_TRUE(calls[i]->answer->has_value()) << i;
    EXPECT_EQ(std::get<Json>(**calls[i]->answer), Json(false));  // nothing was muted
    // Call 31 is the last one in the lane. Its neighbour, number 32, was refused earlier and
    // already has an answer, so the check would fail there.
    if (i + 1 < 32) {
      EXPECT_FALSE(calls[i + 1]->answer->has_value()) << i;
    }
  }
  EXPECT_TRUE(app.pending.empty());
  // The lane is free again.
  Call again("restore_system_output", Json::object());
  ASSERT_TRUE(commands::dispatch_command(app, again.call));
  app.run_pending();
  EXPECT_TRUE(again.answer->has_value());
}

TEST(CommandTable, RowsWithoutABodyAnswerNotImplementedAfterReadingArguments) {
  // Every shipped row may have a body by now: the rule is proven on rows of
  // the test's own, once run on the command thread and once as a task.
  FakeApp app;
  manage_all(app);
  // Both modes must give the same texts, although one answers during dispatch and the other from
  // its task.
  for (const Mode mode : {Mode::Sync, Mode::Async}) {
    // The braces at the end leave the body empty, which is the condition being tested. The one
    // declared argument is there so that reading can fail before the missing body is noticed.
    const commands::Row unbuilt{"unbuilt_probe", mode, {commands::arg("text", args::Type::Text)}, "test", {}};
    // Sends one payload through the row and returns the error text. The text is returned by value,
    // because the Call that holds the answer is gone once the lambda ends.
    const auto answer_of = [&](shell::Payload payload) {
      Call c("unbuilt_probe", std::move(payload));
      // Takes the row directly instead of looking up a name, since "unbuilt_probe" is not in the
      // command table.
      commands::dispatch_row(app, unbuilt, c.call);
      // Needed for the async round, where the answer comes from the queued task. In the sync round
      // the answer is already there.
      app.run_pending();
      EXPECT_TRUE(c.answer->has_value());
      return std::get<Error>(**c.answer).message;
    };
    // Arguments still come first: a bytes payload and a missing key are refused as such.
    EXPECT_TRUE(is_argument_error(answer_of(shell::Bytes{0})));
    EXPECT_EQ(answer_of(Json::object()), "command unbuilt_probe missing required key text");
    // Only a call with complete arguments gets as far as the missing body. The answer ends in the
    // row's own name, so the caller can tell which command it was.
    EXPECT_EQ(answer_of(Json{{"text", "x"}}), "vokra_error:not_implemented:unbuilt_probe");
  }
}

// Commands whose answers are the same on each call in this setup. All four are sync, so the answer
// is read straight after dispatch, without run_pending.
TEST(CommandTable, FixedSystemAnswers) {
  FakeApp app;
  manage_all(app);
  Call privacy("open_privacy_settings", Json{{"pane", "microphone"}});
  commands::dispatch_command(app, privacy.call);
  EXPECT_EQ(std::get<Error>(**privacy.answer).message, "Privacy settings are only needed on macOS");

  Call access("request_accessibility_permission", Json::object());
  commands::dispatch_command(app, access.call);
  EXPECT_EQ(std::get<Json>(**access.answer), Json(true));

  Call perms("get_platform_permissions", Json::object());
  commands::dispatch_command(app, perms.call);
  // Compared as text, so the order of the keys and the absence of spaces are part of the check, as
  // well as the values. The two raw strings are joined by the compiler into one line of JSON.
  EXPECT_EQ(compact_dump(std::get<Json>(**perms.answer)),
            R"({"accessibility":true,"bundlePath":"","hotkeyActive":true,"microphone":"authorized",)"
            R"("platform":"windows","secureInput":false,"translocated":false})");

  Call pong("overlay_pong", Json{{"seq", 3}});
  commands::dispatch_command(app, pong.call);
  // A JSON null is a real answer and differs from an unset one. No ping was sent in this test, so
  // a pong with an unexpected `seq` is also answered this way rather than with an error.
  EXPECT_EQ(std::get<Json>(**pong.answer), Json(nullptr));
}

}  // namespace
}  // namespace vokra
