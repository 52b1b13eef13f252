// The one table of commands and the dispatcher that serves it.
//
// Rows keep the order of the command list the pages were written against.
// Parameters are read in row order; a state object sits at its place in the
// declaration, so when several parameters would fail the first one decides.
// A row without a body belongs to a subsystem that is not built yet: its
// arguments are still checked, then it answers an honest not-implemented
// error rather than a made-up result.
#include "main/command_table.h"

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/backup_commands.h"
#include "commands/records.h"
#include "common/locale.h"
#include "common/secrets.h"
#include "context/editability.h"
#include "context/snapshot.h"
#include "diagnostics/commands.h"
#include "downloads/commands.h"
#include "insertion/clipboard.h"
#include "insertion/paste.h"
#include "keyboard/arming.h"
#include "keyboard/global_shortcut_set.h"
#include "keyboard/hook_manager.h"
#include "keyboard/key_tester.h"
#include "keyboard/shortcut_capture.h"
#include "local/commands.h"
#include "main/framed_body.h"
#include "main/managed_state.h"
#include "main/system_commands.h"
#include "overlay/health.h"
#include "overlay/presentation.h"
#include "polish/polish_commands.h"
#include "providers/hotword_capability.h"
#include "providers/registry.h"
#include "storage/commands.h"
#include "streaming/doubao_stream.h"
#include "streaming/gemini_live.h"
#include "streaming/live_env.h"
#include "streaming/openai_live.h"
#include "streaming/qwen_audio_live.h"
#include "streaming/qwen_realtime_live.h"
#include "storage/database.h"
#include "system/audio_mute.h"
#include "system/desktop_open.h"
#include "system/update_download.h"
#include "system/update_install.h"
#include "system/update_notification.h"
#include "webdav/webdav_commands.h"
#include "window/main_window.h"
#include "window/tray_menu.h"

namespace vokra::commands {

using args::Type;

namespace {

namespace R = records;

// Short names for the state keys that rows declare as parameters or order by. SoundServer gets
// none here because it names no managed object and is used for ordering alone, inside
// sound_server_in_order.
const StateKey kStorage = StateKey::Storage;
const StateKey kWindowState = StateKey::WindowState;
const StateKey kHook = StateKey::Hook;
const StateKey kDetector = StateKey::Detector;
const StateKey kUpdateState = StateKey::UpdateState;

// Fills the leading fields of a Row by position, so the order of the braces must follow the
// struct. Scheduling fields such as blocking, pool and ordered_by keep their defaults, which sync
// rows never consult because dispatch_row runs them at once. With the default empty body, the
// command answers not-implemented from run.
Row sync(std::string_view name, std::string_view owner, std::vector<Param> params, Body body = {}) {
  return Row{name, Mode::Sync, std::move(params), owner, std::move(body)};
}
// Same shape as sync, but the mode sends the row through the queues of dispatch_row. Left
// unwrapped it goes to the general async workers; blocking, waits_on and in_order change that by
// setting fields on the finished Row.
Row async(std::string_view name, std::string_view owner, std::vector<Param> params, Body body = {}) {
  return Row{name, Mode::Async, std::move(params), owner, std::move(body)};
}

// An async row whose body waits on the disk (or works hard).
Row blocking(Row row) {
  // The pool field is left at the Row's default. Use waits_on instead when the work must be kept
  // apart from other waiting calls.
  row.blocking = true;
  return row;
}
// An async row that waits on a peer, on the pool of its kind: a dictation
// in progress (live audio, its transcription) never queues behind tests,
// polish or sync calls waiting on a silent server.
Row waits_on(shell::Pool pool, Row row) {
  // The pool takes effect only together with blocking: dispatch_row looks at row.pool in its
  // blocking branches and nowhere else. Setting the pool without the flag would send the call to
  // post_async.
  row.blocking = true;
  row.pool = pool;
  return row;
}
// An async row applied in call order with the other rows that change `k`.
Row in_order(StateKey k, Row row) {
  // On its own this sends the call to the app's ordered queue for the key. Combined with blocking
  // it selects a pool lane instead, so the two wrappers may be applied in either order with the
  // same result.
  row.ordered_by = k;
  return row;
}

// A row that talks to the sound server, which may accept and never answer:
// it waits off the command thread. Mute and restore keep their call order,
// so a restore sent while its mute still waits never runs first.
Row sound_server(Row row) { return blocking(std::move(row)); }
// Sets both the ordering key and the blocking flag, which makes dispatch_row use a pool lane.
// Dropping either one changes the guarantee: without the key two calls may overlap, without the
// flag the wait leaves the pool threads.
Row sound_server_in_order(Row row) { return in_order(StateKey::SoundServer, blocking(std::move(row))); }

// Keeps the address, not a copy. The pointer stays in the table and read_params follows it on each
// call, so the definition passed in must live as long as the table; a temporary would bind here
// and leave a dangling pointer.
const args::RecordDef* rec(const args::RecordDef& d) { return &d; }

// Turns an optional text argument into std::optional. A value that is not a string, such as the
// null of a left-out key, becomes nullopt, while an empty string stays a present value.
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<std::uint64_t> opt_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

using shell::answer_of;

// Builds the open command's parameters in the order they are checked, so a bad config is reported
// before bad hotwords. The workspace flag appends workspaceId for the groups that take it, and it
// comes last, leaving the error order of the others unchanged.
std::vector<Param> live_open(bool workspace) {
  std::vector<Param> p{arg("config", Type::Record, rec(R::asr_provider_config())),
                       arg("hotwords", Type::OptTextList), arg("realtime", Type::OptBool)};
  if (workspace) p.push_back(arg("workspaceId", Type::OptText));
  return p;
}

// The four bodies of one live provider; an empty one answers not-implemented.
struct LiveBodies {
  // The member order is relied on: the braced lists in build_table fill it by position, and
  // add_live_group pairs it with names[0] to names[3]. All four have the same type, so a swapped
  // pair would still compile.
  Body open, send, finish, close;
};

// Every live command waits on a socket, so all four run on the live pool.
void add_live_group(std::vector<Row>& t, const std::string_view names[4], bool workspace, LiveBodies bodies = {}) {
  using shell::Pool;
  // The names array arrives as a plain pointer, so its length is not checked here; callers must
  // pass four names in the order open, send, finish, close. Each body is moved out of the by-value
  // bundle once.
  t.push_back(waits_on(Pool::Live, async(names[0], "streaming", live_open(workspace), std::move(bodies.open))));
  t.push_back(waits_on(Pool::Live, async(names[1], "streaming", {arg("pcmB64", Type::Text)}, std::move(bodies.send))));
  t.push_back(waits_on(Pool::Live, async(names[2], "streaming", {}, std::move(bodies.finish))));
  t.push_back(waits_on(Pool::Live, async(names[3], "streaming", {}, std::move(bodies.close))));
}

// `asr-partial` and the other events of live readers go to every window.
streaming::EventSink live_events(Context& c) {
  // The sink captures the App pointer and not the Context, because the Context is a local of run
  // and ends with the open command, while a live reader may still send events later. The App must
  // therefore outlive any sink made here.
  shell::App* app = &c.app();
  return [app](std::string_view event, const Json& payload) { app->emit_all(event, payload); };
}

// Gemini and OpenAI live take the same arguments; only their functions differ.
LiveBodies plain_live_bodies(decltype(&streaming::gemini_live_open) open, decltype(&streaming::gemini_live_send) send,
                             decltype(&streaming::gemini_live_finish) finish, decltype(&streaming::gemini_live_close) close) {
  // The parameter types are taken from the Gemini functions, so a provider can be passed here only
  // if its four functions have exactly the same signatures. The function pointers are captured by
  // value, which lets the bodies outlive this call inside the table.
  return {[open](Context& c) {
            // Hotwords that were left out stay nullopt, so the provider can tell them from an
            // empty list. A missing realtime flag has no such third state and reads as false.
            std::optional<std::vector<std::string>> hotwords;
            if (c["hotwords"].is_array()) hotwords = c["hotwords"].get<std::vector<std::string>>();
            const bool realtime = c["realtime"].is_boolean() && c["realtime"].get<bool>();
            return answer_of(open(providers::asr_config_from(c["config"]), hotwords, realtime, live_events(c),
                                  *streaming::live_env()));
          },
          [send](Context& c) { return answer_of(send(c["pcmB64"].get<std::string>(), *streaming::live_env())); },
          [finish](Context&) { return answer_of(finish(*streaming::live_env())); },
          [close](Context&) { return answer_of(close(*streaming::live_env())); }};
}

// Lists the commands once, in the order the pages expect. To add one, append a row with its
// parameters in the order they should be checked, then wrap it by how it waits: plain for quick
// work, blocking for the disk, waits_on for a peer, in_order when call order matters.
std::vector<Row> build_table() {
  std::vector<Row> t;
  // Only saves reallocations while the rows are appended. Row pointers are taken from the finished
  // static table, so growing past this number does no harm.
  t.reserve(128);

  // Storage
  t.push_back(sync("store_get", "storage", {arg("key", Type::Text), state(kStorage)}, storage::cmd_store_get));
  t.push_back(sync("store_set", "storage", {arg("key", Type::Text), arg("value", Type::Value), state(kStorage)}, storage::cmd_store_set));
  t.push_back(sync("store_delete", "storage", {arg("key", Type::Text), state(kStorage)}, storage::cmd_store_delete));
  t.push_back(sync("history_add", "storage", {arg("record", Type::Value), state(kStorage)}, storage::cmd_history_add));
  t.push_back(sync("history_update", "storage", {arg("id", Type::Text), arg("patch", Type::Value), state(kStorage)}, storage::cmd_history_update));
  t.push_back(sync("history_set_favorite", "storage",
                   {arg("id", Type::Text), arg("favorite", Type::Bool), state(kStorage)}, storage::cmd_history_set_favorite));
  t.push_back(sync("history_delete", "storage", {arg("id", Type::Text), state(kStorage)}, storage::cmd_history_delete));
  t.push_back(sync("history_count", "storage", {arg("query", Type::OptValue), state(kStorage)}, storage::cmd_history_count));
  t.push_back(sync("history_list", "storage", {arg("query", Type::OptValue), state(kStorage)}, storage::cmd_history_list));
  t.push_back(sync("save_pcm_as_wav", "storage",
                   {arg("id", Type::Text), arg("pcmBase64", Type::Text), arg("sampleRate", Type::OptU32)}, storage::cmd_save_pcm_as_wav));
  // The framed form of save_pcm_as_wav: the parameters arrive as a header checked against the
  // record, and the audio follows as bytes. The body finds them under the header key and in the
  // context's payload instead of under separate argument names.
  t.push_back(sync("save_pcm_as_wav_raw", "storage", {framed(R::save_pcm_meta())}, storage::cmd_save_pcm_as_wav_raw));
  t.push_back(sync("save_audio_file", "storage", {arg("id", Type::Text), arg("wavBase64", Type::Text)}, storage::cmd_save_audio_file));
  t.push_back(sync("read_audio_file", "storage", {arg("filePath", Type::Text)}, storage::cmd_read_audio_file));
  t.push_back(sync("read_audio_file_bytes", "storage", {arg("filePath", Type::Text)}, storage::cmd_read_audio_file_bytes));
  t.push_back(sync("delete_audio_file", "storage", {arg("filePath", Type::Text)}, storage::cmd_delete_audio_file));
  t.push_back(sync("audio_file_exists", "storage", {arg("filePath", Type::Text)}, storage::cmd_audio_file_exists));
  t.push_back(sync("save_recording_to_downloads", "storage",
                   {arg("filePath", Type::Text), arg("filename", Type::Text)}, storage::cmd_save_recording_to_downloads));
  t.push_back(sync("save_audio_to_downloads", "storage",
                   {arg("base64Data", Type::Text), arg("filename", Type::Text)}, storage::cmd_save_audio_to_downloads));
  t.push_back(sync("save_text_export", "storage", {arg("payload", Type::Record, rec(R::text_export_payload()))}, storage::cmd_save_text_export));
  t.push_back(sync("save_export_bundle", "storage",
                   {arg("payload", Type::Record, rec(R::export_bundle_payload()))}, storage::cmd_save_export_bundle));
  t.push_back(blocking(async("save_history_export", "storage",
                             {arg("path", Type::Text), arg("keyword", Type::OptText), arg("exportedAt", Type::Text), state(kStorage)},
                             storage::cmd_save_history_export)));
  t.push_back(blocking(async("save_full_export", "storage", {arg("payload", Type::Record, rec(R::full_export_payload()))},
                             storage::cmd_save_full_export)));

  // Context and text insertion
  t.push_back(sync("paste_text", "context",
                   {arg("text", Type::Text), arg("hwnd", Type::OptText), arg("focusHwnd", Type::OptText),
                    arg("restoreClipboard", Type::OptBool), state(kWindowState)},
                   [](Context& c) -> shell::Answer {
                     // A handle that is missing or null reaches the paste as nullopt, so the paste
                     // code can tell it from an empty string.
                     auto text_arg = [&c](std::string_view key) -> std::optional<std::string> {
                       const Json& v = c[key];
                       return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
                     };
                     const bool restore = c["restoreClipboard"].is_boolean() && c["restoreClipboard"].get<bool>();
                     // The card callback borrows the Context by reference and shows its card
                     // through the overlay state. It is valid only while this body runs, so it
                     // must not be kept for use after the paste returns.
                     auto r = insertion::paste_into_target(
                         platform::desktop(), c["text"].get<std::string>(), text_arg("hwnd"), text_arg("focusHwnd"),
                         restore, [&c](const Json& card) { overlay::set_overlay_state(c.state<WindowState>(), c.app(), card); });
                     return insertion::serialize_paste_result(r);
                   }));
  // The Detector state is declared but not read by the body: the declaration makes the command
  // fail when that object is not managed. The capture passes false for the flag that
  // get_recording_context fills from includeTextContext.
  t.push_back(sync("get_probe_result", "context", {state(kDetector)}, [](Context&) -> shell::Answer {
    auto d = platform::desktop();
    // The two clock readings bracket the capture, and nothing else should be placed between them,
    // since the report receives them as the start and completion of the probe.
    const std::int64_t started = d->clock().unix_ms();
    auto snapshot = context::capture_app_context(*d, "probe", false);
    const std::int64_t completed = d->clock().unix_ms();
    return context::editability_report(snapshot, started, completed, d->processes().GetCurrentProcessId());
  }));
  t.push_back(sync("get_recording_context", "context", {arg("includeTextContext", Type::OptBool), state(kDetector)},
                   [](Context& c) -> shell::Answer {
                     auto d = platform::desktop();
                     const bool include = c["includeTextContext"].is_boolean() && c["includeTextContext"].get<bool>();
                     const std::int64_t started = d->clock().unix_ms();
                     // One snapshot feeds both halves of the answer, so the context and the probe
                     // report describe the same moment. Capturing twice could return two different
                     // foreground windows. A missing includeTextContext counts as false.
                     auto snapshot = context::capture_app_context(*d, "recording_start", include);
                     const std::int64_t completed = d->clock().unix_ms();
                     return Json{{"appContext", context::serialize_app_context(snapshot)},
                                 {"probe", context::editability_report(snapshot, started, completed,
                                                                       d->processes().GetCurrentProcessId())}};
                   }));
  t.push_back(sync("get_active_app_context", "context", {state(kDetector)}, [](Context&) -> shell::Answer {
    return context::serialize_app_context(context::capture_app_context(*platform::desktop(), "query", false));
  }));

  // Hotkeys and push-to-talk
  t.push_back(sync("shortcuts_changed", "keyboard", {state(kStorage), state(kHook)}, [](Context& c) -> shell::Answer {
    auto& store = c.state<storage::Storage>();
    keyboard::shortcuts_changed(c.state<KeyboardHookManager>(), c.app(), storage::storage_get(store, "shortcutPTT"),
                                storage::storage_get(store, "shortcutHandsFree"),
                                storage::storage_get(store, "shortcutToggleAi"));
    keyboard::register_global_shortcuts(c.app(), keyboard::global_shortcuts(c.app()), [&store](std::string_view k) { return storage::storage_get(store, k); });
    return Json(nullptr);
  }));
  // The hook manager is looked up with try_get instead of being declared as a parameter, so
  // capture also starts when no hook is managed. When there is one, its own desktop supplies the
  // input, otherwise the platform's does.
  t.push_back(sync("begin_shortcut_capture", "keyboard", {}, [](Context& c) -> shell::Answer {
    auto* hook = c.app().state().try_get<KeyboardHookManager>();
    auto desktop = hook ? hook->desktop() : platform::desktop();
    keyboard::begin_shortcut_capture(desktop->input(), keyboard::global_shortcuts(c.app()));
    return Json(nullptr);
  }));
  t.push_back(sync("end_shortcut_capture", "keyboard", {state(kStorage)}, [](Context& c) -> shell::Answer {
    // The shared global shortcut set is the one begin_shortcut_capture was given. Storage is a
    // declared parameter here because ending the capture is handed a lookup for the stored
    // shortcuts, which beginning it does not need.
    keyboard::end_shortcut_capture(c.app(), keyboard::global_shortcuts(c.app()),
                                   [&c](std::string_view k) { return storage::storage_get(c.state<storage::Storage>(), k); });
    return Json(nullptr);
  }));
  t.push_back(sync("set_ptt_lab_config", "keyboard", {arg("data", Type::Value)}, [](Context& c) -> shell::Answer {
    // The result is unpacked by hand because its value is already the answer to send: an error is
    // wrapped as Error, and the value is moved out, not copied. The other keyboard setters below
    // follow the same pattern.
    auto r = keyboard::set_ptt_lab_config(c.app(), c["data"], platform::desktop());
    if (!r) return Error{r.error()};
    return std::move(r).value();
  }));
  t.push_back(sync("set_card_hotkeys", "keyboard", {arg("actions", Type::TextList), arg("token", Type::U64)},
                   [](Context& c) -> shell::Answer {
                     auto r = keyboard::set_card_hotkeys(*platform::desktop(),
                                                         c["actions"].get<std::vector<std::string>>(),
                                                         c["token"].get<std::uint64_t>());
                     if (!r) return Error{r.error()};
                     return std::move(r).value();
                   }));
  t.push_back(sync("set_escape_action_mode", "keyboard", {arg("mode", Type::Text), arg("token", Type::U64)},
                   [](Context& c) -> shell::Answer {
                     auto r = keyboard::set_escape_action_mode(*platform::desktop(),
                                                               c["mode"].get<std::string>(),
                                                               c["token"].get<std::uint64_t>());
                     if (!r) return Error{r.error()};
                     return std::move(r).value();
                   }));
  t.push_back(sync("get_ptt_physical_key_states", "keyboard", {arg("codes", Type::TextList)},
                   [](Context& c) -> shell::Answer {
                     return keyboard::get_ptt_physical_key_states(platform::desktop()->input(),
                                                                  c["codes"].get<std::vector<std::string>>());
                   }));
  t.push_back(sync("test_shortcut", "keyboard", {arg("accelerator", Type::Text), state(kStorage)},
                   [](Context& c) -> shell::Answer {
                     // The test is given the app's registered shortcut set and a storage lookup
                     // along with the accelerator, so the candidate can be judged against what is
                     // in use now.
                     return Json(keyboard::test_shortcut(c.app(), keyboard::global_shortcuts(c.app()),
                                                         [&c](std::string_view k) { return storage::storage_get(c.state<storage::Storage>(), k); },
                                                         c["accelerator"].get<std::string>()));
                   }));

  // Windows and tray
  // What the overlay shows is what the page asked for last.
  t.push_back(in_order(kWindowState, async("show_overlay", "window", {state(kWindowState)}, [](Context& c) -> shell::Answer {
    auto& ws = c.state<WindowState>();
    return Json(overlay::present_overlay_window(ws, c.app(), overlay::show_overlay_payload(ws)));
  })));
  t.push_back(in_order(kWindowState, async("present_overlay", "window", {arg("data", Type::Value), state(kWindowState)},
                                           [](Context& c) -> shell::Answer {
                                             // The payload is checked before the window state is
                                             // touched, so a refused one changes nothing. The flag
                                             // is true here and false in update_overlay_state; the
                                             // two commands ask for different checks, so do not
                                             // copy one call into the other.
                                             if (auto refused = overlay::overlay_state_refusal(c["data"], true)) {
                                               return Error{*refused};
                                             }
                                             return Json(overlay::present_overlay_window(c.state<WindowState>(), c.app(),
                                                                                         c["data"]));
                                           })));
  t.push_back(in_order(kWindowState, async("hide_overlay", "window", {arg("showId", Type::OptU64), state(kWindowState)}, [](Context& c) -> shell::Answer {
    // The showId is optional: a caller that leaves it out passes nullopt, and one that names a
    // show passes its number on. Either way the command answers null.
    overlay::hide_overlay(c.state<WindowState>(), c.app(), opt_u64(c["showId"]));
    return Json(nullptr);
  })));
  t.push_back(in_order(kWindowState, async("update_overlay_state", "window", {arg("data", Type::Value), state(kWindowState)},
                                           [](Context& c) -> shell::Answer {
                                             if (auto refused = overlay::overlay_state_refusal(c["data"], false)) {
                                               return Error{*refused};
                                             }
                                             overlay::set_overlay_state(c.state<WindowState>(), c.app(), c["data"]);
                                             return Json(nullptr);
                                           })));
  // The overlay page's liveness answer: nothing on the native side depends on it.
  t.push_back(sync("overlay_pong", "window", {arg("seq", Type::U64)},
                   [](Context&) -> shell::Answer { return Json(nullptr); }));
  t.push_back(sync("get_overlay_health", "window", {arg("showId", Type::U64), state(kWindowState)},
                   [](Context& c) -> shell::Answer {
                     return overlay::get_overlay_health(c.state<WindowState>(), c.app(), c["showId"].get<std::uint64_t>());
                   }));
  t.push_back(sync("overlay_ready", "window", {arg("devicePixelRatio", Type::OptNumber), state(kWindowState)},
                   [](Context& c) -> shell::Answer {
                     // A page that does not report its pixel ratio passes nullopt and not a
                     // made-up 1.0, so the overlay code can see that the value is unknown.
                     const Json& dpr = c["devicePixelRatio"];
                     overlay::overlay_ready(c.state<WindowState>(), c.app(),
                                            dpr.is_number() ? std::optional<double>(dpr.get<double>()) : std::nullopt);
                     return Json(nullptr);
                   }));
  t.push_back(sync("overlay_render_ack", "window", {arg("data", Type::Value), state(kWindowState)},
                   [](Context& c) -> shell::Answer {
                     overlay::overlay_render_ack(c.state<WindowState>(), c.app(), c["data"]);
                     return Json(nullptr);
                   }));
  t.push_back(sync("refresh_native_menus", "window", {}, [](Context& c) -> shell::Answer {
    window::refresh_native_menus(c.app());
    return Json(nullptr);
  }));
  t.push_back(sync("set_tray_ai_enabled", "window", {arg("enabled", Type::Bool)}, [](Context& c) -> shell::Answer {
    window::set_tray_ai_label(c.app(), c["enabled"].get<bool>());
    return Json(nullptr);
  }));
  t.push_back(sync("set_tray_ai_unavailable", "window", {arg("unavailable", Type::Bool)}, [](Context& c) -> shell::Answer {
    window::set_tray_ai_unavailable(c.app(), c["unavailable"].get<bool>());
    return Json(nullptr);
  }));
  // Lets a page say what closing the main window does on this desktop.
  t.push_back(sync("main_window_close_action", "window", {}, [](Context& c) -> shell::Answer {
    // Only Minimize is named; whatever else the window code returns is reported as hide. A new
    // close action would need its own word here before a page could tell it apart.
    return Json(window::main_window_close_action(c.app()) == window::MainWindowClose::Minimize ? "minimize" : "hide");
  }));

  // Cloud transcription
  t.push_back(waits_on(shell::Pool::Transcription, async("cloud_transcribe", "providers",
                             {arg("request", Type::Record, rec(R::cloud_transcribe_request()))},
                             [](Context& c) { return answer_of(providers::cloud_transcribe(c["request"], streaming::live_env()->asr)); })));
  // Uses the same record as cloud_transcribe, but as the header of a framed body, so the audio
  // travels as raw bytes and is not embedded in the JSON.
  t.push_back(waits_on(shell::Pool::Transcription, async("cloud_transcribe_raw", "providers", {framed(R::cloud_transcribe_request())},
                             [](Context& c) {
                               const auto& bytes = c.payload();
                               // This view copies nothing and points into the context's payload.
                               // That is enough because the transcription finishes before the body
                               // returns; work that outlives the body would need its own copy of
                               // the audio.
                               const std::string_view audio(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                               return answer_of(providers::cloud_transcribe_raw(c["header"], audio, streaming::live_env()->asr));
                             })));
  // Runs on the Network pool although it talks to a transcription service, so a test against a
  // server that does not answer takes no thread from the Transcription pool.
  t.push_back(waits_on(shell::Pool::Network, async("test_asr_connection", "providers",
                             {arg("config", Type::Record, rec(R::asr_provider_config()))},
                             [](Context& c) {
                               return answer_of(providers::test_asr_connection(c["config"], streaming::live_env()->asr));
                             })));
  t.push_back(sync("asr_hotword_capability", "providers", {arg("provider", Type::Text), arg("extra", Type::OptValue)},
                   [](Context& c) -> shell::Answer {
                     return providers::to_json(providers::hotword_capability(c["provider"].get<std::string>(), c["extra"]));
                   }));
  t.push_back(sync("asr_hotword_capability_matrix", "providers", {},
                   [](Context&) -> shell::Answer { return providers::hotword_capability_matrix(); }));

  // Text polishing
  t.push_back(waits_on(shell::Pool::Polish, async("cloud_polish", "providers", {arg("request", Type::Record, rec(R::cloud_polish_request()))},
                             [](Context& c) { return answer_of(polish::cloud_polish(c["request"])); })));
  t.push_back(waits_on(shell::Pool::Network, async("test_ai_connection", "providers",
                             {arg("config", Type::Record, rec(R::ai_provider_config()))},
                             [](Context& c) { return answer_of(polish::test_ai_connection(c["config"])); })));

  // Streaming transcription: one block per live provider.
  static constexpr std::string_view gemini[4] = {"gemini_live_open", "gemini_live_send", "gemini_live_finish",
                                                 "gemini_live_close"};
  add_live_group(t, gemini, false,
                 plain_live_bodies(streaming::gemini_live_open, streaming::gemini_live_send, streaming::gemini_live_finish,
                                   streaming::gemini_live_close));

  static constexpr std::string_view openai[4] = {"openai_live_open", "openai_live_send", "openai_live_finish",
                                                 "openai_live_close"};
  add_live_group(t, openai, false,
                 plain_live_bodies(streaming::openai_live_open, streaming::openai_live_send, streaming::openai_live_finish,
                                   streaming::openai_live_close));

  static constexpr std::string_view qwen_audio[4] = {"qwen_audio_stream_open", "qwen_audio_stream_send",
                                                     "qwen_audio_stream_finish", "qwen_audio_stream_close"};
  // Passes true for the workspace flag, which adds workspaceId to the open command. These
  // functions take the whole argument object instead of separate values, so the key names in
  // live_open must match what they read. Closing yields no result to convert, hence the plain null
  // answer.
  add_live_group(t, qwen_audio, true,
                 {[](Context& c) {
                    return answer_of(streaming::qwen_audio_stream_open(c.args(), live_events(c), *streaming::live_env()));
                  },
                  [](Context& c) { return answer_of(streaming::qwen_audio_stream_send(c.args(), *streaming::live_env())); },
                  [](Context&) { return answer_of(streaming::qwen_audio_stream_finish(*streaming::live_env())); },
                  [](Context&) -> shell::Answer {
                    streaming::qwen_audio_stream_close(*streaming::live_env());
                    return Json(nullptr);
                  }});

  static constexpr std::string_view qwen[4] = {"qwen_stream_open", "qwen_stream_send", "qwen_stream_finish",
                                               "qwen_stream_close"};
  add_live_group(t, qwen, true,
                 {[](Context& c) { return answer_of(streaming::qwen_stream_open(c.args(), live_events(c), *streaming::live_env())); },
                  [](Context& c) { return answer_of(streaming::qwen_stream_send(c.args(), *streaming::live_env())); },
                  [](Context&) { return answer_of(streaming::qwen_stream_finish(*streaming::live_env())); },
                  [](Context&) -> shell::Answer {
                    streaming::qwen_stream_close(*streaming::live_env());
                    return Json(nullptr);
                  }});

  // Doubao's rows are written out because its open command needs a required sampleRate, which the
  // shared parameter list does not have. It stands between config and hotwords, so a missing rate
  // is reported before a malformed hotword list.
  t.push_back(waits_on(shell::Pool::Live, async("doubao_stream_open", "streaming",
                             {arg("config", Type::Record, rec(R::asr_provider_config())), arg("sampleRate", Type::U32),
                              arg("hotwords", Type::OptTextList), arg("realtime", Type::OptBool)},
                             [](Context& c) {
                               // Unlike the Gemini and OpenAI bodies, a left-out list and an empty
                               // one are the same here: both give an empty vector.
                               std::vector<std::string> hotwords;
                               if (c["hotwords"].is_array()) hotwords = c["hotwords"].get<std::vector<std::string>>();
                               return answer_of(streaming::doubao_stream_open(
                                   providers::asr_config_from(c["config"]), c["sampleRate"].get<std::uint32_t>(), hotwords,
                                   c["realtime"].is_boolean() && c["realtime"].get<bool>(), live_events(c),
                                   *streaming::live_env()));
                             })));
  t.push_back(waits_on(shell::Pool::Live, async("doubao_stream_send", "streaming", {arg("pcmB64", Type::Text)}, [](Context& c) {
    return answer_of(streaming::doubao_stream_send(c["pcmB64"].get<std::string>(), *streaming::live_env()));
  })));
  t.push_back(waits_on(shell::Pool::Live, async("doubao_stream_finish", "streaming", {}, [](Context&) {
    auto text = streaming::doubao_stream_finish(*streaming::live_env());
    // Both branches are spelled out as shell::Answer because the conditional operator needs one
    // common type, and a Json and an Error have none of their own.
    return text ? shell::Answer(Json(*text)) : shell::Answer(Error{text.error()});
  })));
  t.push_back(waits_on(shell::Pool::Live, async("doubao_stream_close", "streaming", {}, [](Context&) -> shell::Answer {
    streaming::doubao_stream_close(*streaming::live_env());
    return Json(nullptr);
  })));

  // Local transcription
  t.push_back(waits_on(shell::Pool::Transcription, async("local_transcribe", "models",
                             {arg("audioB64", Type::Text), arg("modelId", Type::Text), arg("language", Type::OptText),
                              arg("accelerator", Type::OptText), arg("gpuDevice", Type::OptText)},
                             local::cmd_local_transcribe)));
  t.push_back(waits_on(shell::Pool::Transcription, async("local_transcribe_raw", "models", {framed(R::local_transcribe_meta())},
                             local::cmd_local_transcribe_raw)));
  // Preloading goes through blocking and keeps the default pool choice, while the two
  // transcription commands above name the Transcription pool explicitly.
  t.push_back(blocking(async("preload_local_model", "models",
                             {arg("modelId", Type::Text), arg("accelerator", Type::OptText),
                              arg("gpuDevice", Type::OptText)},
                             local::cmd_preload_local_model)));
  // Waits for the model cache lock, which a load or a run holds for seconds.
  t.push_back(blocking(async("unload_local_model", "models", {}, local::cmd_unload_local_model)));
  t.push_back(blocking(async("gguf_asr_diagnostics", "models", {}, local::cmd_gguf_asr_diagnostics)));
  t.push_back(blocking(async("get_test_audio_b64", "models", {}, local::cmd_get_test_audio_b64)));
  t.push_back(blocking(async("run_asr_benchmark", "models",
                             {arg("modelId", Type::Text), arg("language", Type::OptText),
                              arg("audioB64", Type::OptText)},
                             local::cmd_run_asr_benchmark)));
  // The folder is optional but moveExisting is required, so a caller has to say what happens to
  // the models already there. The row waits off the command thread since moving files can take
  // long.
  t.push_back(blocking(async("set_models_dir", "models",
                             {arg("dir", Type::OptText), arg("moveExisting", Type::Bool), state(kStorage)},
                             local::cmd_set_models_dir)));
  t.push_back(sync("get_models_dir", "models", {}, local::cmd_get_models_dir));
  // Folder openers wait for the desktop's verdict, so off the command thread.
  t.push_back(blocking(async("open_model_folder", "models", {arg("modelId", Type::Text)}, local::cmd_open_model_folder)));
  t.push_back(blocking(async("open_models_folder", "models", {}, local::cmd_open_models_folder)));
  t.push_back(sync("delete_model", "models", {arg("modelId", Type::Text)}, local::cmd_delete_model));
  t.push_back(sync("list_downloaded_models", "models", {}, local::cmd_list_downloaded_models));
  t.push_back(sync("list_available_models", "models", {}, local::cmd_list_available_models));
  t.push_back(sync("set_local_model_idle_unload", "models", {arg("idleMinutes", Type::U64)},
                   local::cmd_set_local_model_idle_unload));
  t.push_back(sync("legacy_models_reclaimed_bytes", "models", {}, local::cmd_legacy_models_reclaimed_bytes));

  // Model download
  t.push_back(waits_on(shell::Pool::Network, async("download_model", "models", {arg("modelId", Type::Text), arg("source", Type::Text)},
                             downloads::cmd_download_model)));

  // System services and updates
  t.push_back(waits_on(shell::Pool::Network, async("download_update", "system",
                             {arg("url", Type::Text), arg("sha512", Type::OptText), state(kStorage),
                              arg("signature", Type::OptText), arg("version", Type::OptText),
                              arg("size", Type::OptU64)},
                             [](Context& c) -> shell::Answer {
                               // The request is filled by position: url, sha512, signature,
                               // version, size. The three middle fields are all optional text, so
                               // swapping two of them would compile and send a value to the wrong
                               // check.
                               update::DownloadRequest req{c["url"].get<std::string>(), opt_text(c["sha512"]),
                                                           opt_text(c["signature"]), opt_text(c["version"]),
                                                           opt_u64(c["size"])};
                               // Progress is reported through the App and not the Context, and it
                               // goes to every window, not just the one that called. The command
                               // itself answers once, when the download has ended.
                               shell::App& app = c.app();
                               auto r = update::download_update(
                                   c.state<storage::Storage>(), req,
                                   [&app](const Json& p) { app.emit_all("update-download-progress", p); },
                                   update::download_settings_from_environment());
                               if (!r) return Error{r.error()};
                               return Json(*r);
                             })));
  // Takes the same optional hash, signature and version as download_update, but for a file already
  // on disk. A value left out reaches the check as nullopt.
  t.push_back(sync("verify_update_package", "system",
                   {arg("filePath", Type::Text), arg("sha512", Type::OptText), arg("signature", Type::OptText),
                    arg("version", Type::OptText)},
                   [](Context& c) -> shell::Answer {
                     auto r = update::verify_update_package(c["filePath"].get<std::string>(), opt_text(c["sha512"]),
                                                            opt_text(c["signature"]), opt_text(c["version"]));
                     if (!r) return Error{r.error()};
                     return Json(*r);
                   }));
  t.push_back(sync("install_downloaded_update", "system",
                   {arg("filePath", Type::Text), arg("relaunch", Type::Bool), state(kStorage)},
                   [](Context& c) -> shell::Answer {
                     return answer_of(update::install_downloaded_update(
                         c.app(), c.state<storage::Storage>(), c["filePath"].get<std::string>(),
                         c["relaunch"].get<bool>()));
                   }));
  t.push_back(sync("get_update_notification", "system", {state(kUpdateState)}, [](Context& c) -> shell::Answer {
    return update::get_update_notification(c.state<UpdateNotificationState>());
  }));
  // The state stands first, so a missing notification manager is reported before a malformed
  // snapshot; fit_update_notification has it last, with the opposite effect. Both rows are plain
  // async, so neither has a guaranteed order relative to other calls.
  t.push_back(async("sync_update_notification", "system",
                    {state(kUpdateState), arg("snapshot", Type::Record, rec(R::notification_snapshot()))},
                    [](Context& c) -> shell::Answer {
                      return answer_of(update::sync_update_notification(
                          c.app(), c.state<UpdateNotificationState>(), c.window(), c["snapshot"]));
                    }));
  t.push_back(async("fit_update_notification", "system",
                    {arg("revision", Type::U64), arg("width", Type::Number), arg("height", Type::Number),
                     arg("devicePixelRatio", Type::Number), state(kUpdateState)},
                    [](Context& c) -> shell::Answer {
                      return answer_of(update::fit_update_notification(
                          c.app(), c.state<UpdateNotificationState>(), c.window(), c["revision"].get<std::uint64_t>(),
                          c["width"].get<double>(), c["height"].get<double>(), c["devicePixelRatio"].get<double>()));
                    }));
  t.push_back(sync("set_auto_launch", "system", {arg("enable", Type::Bool)}, [](Context& c) -> shell::Answer {
    auto& f = c.app().facilities();
    // Both facility calls must return the same result type for this conditional to compile, and
    // answer_of turns either outcome into the reply.
    return answer_of(c["enable"].get<bool>() ? f.autostart_enable() : f.autostart_disable());
  }));
  t.push_back(sync("get_auto_launch", "system", {}, [](Context& c) -> shell::Answer {
    auto r = c.app().facilities().autostart_enabled();
    if (!r) return Error{r.error()};
    return Json(*r);
  }));
  t.push_back(sync("get_system_ui_language", "system", {},
                   [](Context&) -> shell::Answer { return Json(locale::system_ui_language()); }));
  t.push_back(sync("copy_text", "system", {arg("text", Type::Text)}, [](Context& c) -> shell::Answer {
    // The user asked for this copy, so the former clipboard is not kept.
    if (insertion::write_clipboard_text(*platform::desktop(), c["text"].get<std::string>(), 5, std::chrono::milliseconds(30))) {
      return Json(nullptr);
    }
    // Reached when the clipboard write reports failure after being given its retry settings, so
    // the page learns that nothing was copied and does not get a false success.
    return err("clipboard write failed");
  }));
  // The pane argument is not used, but it is still declared, so a call without it gets the
  // missing-key error first and the macOS message only when the arguments are in order.
  t.push_back(sync("open_privacy_settings", "system", {arg("pane", Type::Text)},
                   [](Context&) -> shell::Answer { return err("Privacy settings are only needed on macOS"); }));
  t.push_back(sync("get_platform_permissions", "system", {},
                   [](Context&) -> shell::Answer { return platform_permissions(); }));
  // Answers true at once without asking the system for anything, so a page that waits for this
  // permission can go on.
  t.push_back(sync("request_accessibility_permission", "system", {},
                   [](Context&) -> shell::Answer { return Json(true); }));
  t.push_back(sound_server(async("list_capture_endpoints", "system", {},
                                 [](Context&) -> shell::Answer { return audio::list_capture_endpoints(); })));
  t.push_back(sound_server(async("get_mic_mute_state", "system", {arg("deviceLabel", Type::OptText)}, [](Context& c) -> shell::Answer {
    return audio::get_mic_mute_state(opt_text(c["deviceLabel"]));
  })));
  // Shares the SoundServer lane with restore_system_output. If a page sends mute and then restore
  // while the server is slow, the restore stays queued until the mute has returned, so the output
  // does not end up muted.
  t.push_back(sound_server_in_order(async("mute_system_output", "system", {}, [](Context&) -> shell::Answer {
    auto r = audio::mute_system_output();
    if (!r) return Error{r.error()};
    return Json(*r);
  })));
  t.push_back(sound_server_in_order(async("restore_system_output", "system", {}, [](Context&) -> shell::Answer {
    auto r = audio::restore_system_output();
    if (!r) return Error{r.error()};
    return Json(*r);
  })));
  t.push_back(blocking(async("open_folder", "system", {arg("folderPath", Type::Text)}, [](Context& c) -> shell::Answer {
    return answer_of(desktop::open_folder(c["folderPath"].get<std::string>()));
  })));
  t.push_back(blocking(async("reveal_file_in_folder", "system", {arg("filePath", Type::Text)}, [](Context& c) -> shell::Answer {
    return answer_of(desktop::reveal_file_in_folder(c["filePath"].get<std::string>()));
  })));
  // The program ends and starts again; the page goes with it.
  t.push_back(sync("restart_app", "system", {}, [](Context& c) -> shell::Answer {
    update::request_restart(c.app());
    return Json(nullptr);
  }));
  t.push_back(sync("get_client_runtime_info", "system", {state(kStorage)}, [](Context& c) -> shell::Answer {
    return client_runtime_info(c.state<storage::Storage>());
  }));

  // Backup and sync
  t.push_back(blocking(async("export_full", "backup", {arg("scope", Type::Record, rec(R::backup_scope())), state(kStorage)},
                             backup::cmd_export_full)));
  // The selection record is checked before the body runs, so a malformed selection is refused
  // without any file being written.
  t.push_back(blocking(async("export_config", "backup",
                             {arg("selection", Type::Record, rec(R::config_export_selection())), state(kStorage)},
                             backup::cmd_export_config)));
  t.push_back(blocking(async("inspect_config_import", "backup", {arg("inPath", Type::Text), state(kStorage)},
                             backup::cmd_inspect_config_import)));
  // The import token is a required text, so an import without one fails while the parameters are
  // read and the storage is not touched.
  t.push_back(blocking(async("import_config", "backup",
                             {arg("inPath", Type::Text), arg("expectedImportToken", Type::Text), state(kStorage)},
                             backup::cmd_import_config)));
  t.push_back(blocking(async("import_full", "backup", {arg("inPath", Type::Text), state(kStorage)}, backup::cmd_import_full)));
  t.push_back(sync("get_backup_directory", "backup", {arg("create", Type::OptBool)}, backup::cmd_get_backup_directory));
  t.push_back(waits_on(shell::Pool::Network, async("webdav_test", "backup", {arg("config", Type::Record, rec(R::webdav_config()))},
                             webdav::cmd_webdav_test)));
  t.push_back(waits_on(shell::Pool::Network, async("webdav_list", "backup", {state(kStorage)}, webdav::cmd_webdav_list)));
  t.push_back(waits_on(shell::Pool::Network, async("webdav_backup_now", "backup", {state(kStorage)}, webdav::cmd_webdav_backup_now)));
  t.push_back(waits_on(shell::Pool::Network, async("webdav_restore", "backup", {arg("name", Type::Text), state(kStorage)},
                             webdav::cmd_webdav_restore)));

  // Diagnostics
  t.push_back(sync("append_debug_log", "diagnostics", {arg("payload", Type::Value)}, diagnostics::cmd_append_debug_log));
  // Opening the folder waits on the desktop, so it leaves the command thread, while read_log_file
  // next to it stays synchronous.
  t.push_back(blocking(async("open_log_folder", "diagnostics", {}, diagnostics::cmd_open_log_folder)));
  t.push_back(sync("read_log_file", "diagnostics", {arg("logType", Type::Text)}, diagnostics::cmd_read_log_file));
  // Zips and the log scan read megabytes: the blocking pool, never the command thread.
  t.push_back(blocking(async("copy_diagnostics_zip", "diagnostics", {arg("source", Type::Text), arg("destination", Type::Text)},
                             diagnostics::cmd_copy_diagnostics_zip)));
  t.push_back(blocking(async("read_diagnostics_zip", "diagnostics", {arg("path", Type::Text)}, diagnostics::cmd_read_diagnostics_zip)));
  t.push_back(blocking(async("read_diagnostics_zip_bytes", "diagnostics", {arg("path", Type::Text)},
                             diagnostics::cmd_read_diagnostics_zip_bytes)));
  t.push_back(blocking(async("create_diagnostics_zip", "diagnostics", {arg("data", Type::Value)},
                             diagnostics::cmd_create_diagnostics_zip)));
  // The framed counterpart of create_diagnostics_zip: its request is checked as a header record,
  // and the bulk data follows as bytes outside the JSON.
  t.push_back(blocking(async("create_diagnostics_zip_raw", "diagnostics", {framed(R::diagnostics_zip_request())},
                             diagnostics::cmd_create_diagnostics_zip_raw)));
  t.push_back(blocking(async("get_diagnostics_preview", "diagnostics", {arg("data", Type::Value)},
                             diagnostics::cmd_get_diagnostics_preview)));
  t.push_back(sync("collect_settings", "diagnostics", {state(kStorage)}, diagnostics::cmd_collect_settings));

  return t;
}

// Built on first use; the language makes that initialisation happen once even when several threads
// arrive together. The vector is constant afterwards, so the spans and row pointers handed out
// from it stay valid until the program ends.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = build_table();
  return rows;
}

// Tells whether the object behind a key is registered, without handing it out. A new StateKey
// needs a case here: a key that matches none falls through to false, and each command declaring it
// would answer that the state is not managed.
bool state_present(shell::App& app, StateKey k) {
  auto& reg = app.state();
  switch (k) {
    case StateKey::Storage: return reg.try_get<storage::Storage>() != nullptr;
    case StateKey::WindowState: return reg.try_get<WindowState>() != nullptr;
    case StateKey::Hook: return reg.try_get<KeyboardHookManager>() != nullptr;
    case StateKey::Detector: return reg.try_get<ContextDetector>() != nullptr;
    case StateKey::UpdateState: return reg.try_get<UpdateNotificationState>() != nullptr;
    case StateKey::SoundServer: return true;  // orders rows only; no object
  }
  return false;
}

// Reads every parameter in row order; the first failure is the answer.
Result<Context> read_params(shell::App& app, const Row& row, const shell::CommandCall& call) {
  // Only declared parameters are copied into this object, so a body sees checked values under
  // known keys, and extra keys sent by a page are ignored.
  Json values = Json::object();
  shell::Bytes payload;
  // Null when the call came with bytes instead of JSON. State and framed parameters do not need
  // it, so the complaint is raised only when a plain value is reached.
  const Json* object = std::get_if<Json>(&call.payload);

  for (const Param& p : row.params) {
    switch (p.kind) {
      case Param::Kind::State:
        if (!state_present(app, p.state)) {
          return err(fmt::format("state not managed for field `{}` on command `{}`", p.key, row.name));
        }
        break;

      case Param::Kind::FramedBody: {
        auto body = read_framed_body(call.payload, *p.record);
        if (!body) return err(body.error());
        values["header"] = std::move(body->header);
        payload = std::move(body->payload);
        break;
      }

      case Param::Kind::Value: {
        if (object == nullptr) {
          // A call that sends bytes to a command with plain arguments gets its own message,
          // because reporting the key as missing would hide the real mistake, which is the kind of
          // payload.
          return err(fmt::format(
              "command {} expected a value for key {} but the IPC call used a bytes payload", row.name, p.key));
        }
        const Json* found = nullptr;
        // A payload that is JSON but not an object, such as an array or null, is not an error by
        // itself: no key is found in it, so optional parameters take their absent value and the
        // first required one is reported missing.
        if (object->is_object()) {
          auto it = object->find(p.key);
          if (it != object->end()) found = &*it;
        }
        if (found == nullptr) {
          if (!args::is_optional(p.type)) {
            return err(fmt::format("command {} missing required key {}", row.name, p.key));
          }
          // The key is filled even when the page left it out, so bodies can index it and test its
          // type. For example, hide_overlay without a showId reads the stored absent value and
          // passes nullopt on.
          values[p.key] = args::absent_value(p.type);
          break;
        }
        // A key that is present is checked even when its type is optional, so a wrong type gives
        // an error and is not treated as absent. The result is stored in place of the raw value,
        // so bodies read what the check returned.
        auto read = args::read_value(p.type, *found, p.record);
        if (!read) return err(fmt::format("invalid args `{}` for command `{}`: {}", p.key, row.name, read.error()));
        values[p.key] = std::move(read).value();
        break;
      }
    }
  }
  return Context(app, call.window, std::move(values), std::move(payload));
}

// Carries one call through reading, the body and the reply, on whichever thread dispatch_row
// chose. Parameter errors come before the not-implemented answer. Exceptions from either step
// become errors, so the call still gets its answer and the worker thread does not unwind.
void run(shell::App& app, const Row& row, const shell::CommandCall& call) {
  shell::Answer answer = Json(nullptr);
  try {
    auto ctx = read_params(app, row, call);
    if (!ctx) {
      answer = Error{ctx.error()};
    } else if (!row.body) {
      answer = Error{fmt::format("vokra_error:not_implemented:{}", row.name)};
    } else {
      // The responder must be bound before the body runs, because a body that defers needs it to
      // answer later.
      ctx->bind_responder(call.respond);
      answer = row.body(*ctx);
      // A deferred body has taken over the reply, so the function must leave here; going on would
      // send a second answer for the same call.
      if (ctx->deferred()) return;
    }
  } catch (const std::exception& e) {
    // Nothing crosses the bridge as an exception.
    answer = Error{fmt::format("command {} failed: {}", row.name, e.what())};
  } catch (...) {
    answer = Error{fmt::format("command {} failed", row.name)};
  }
  // Whatever a peer echoed into an error, no credential reaches a page.
  if (auto* e = std::get_if<Error>(&answer)) e->message = secrets::redact(e->message);
  call.respond(std::move(answer));
}

// An ordered lane on a pool: one task at a time, in the order posted, each
// on a pool thread, so ordered work that waits on a peer holds no async
// worker. A lane holds a bounded number of calls.
constexpr std::size_t kLaneLimit = 32;

struct PoolLane {
  // Guards both fields below. It is held just long enough to change the queue, not while a task
  // runs.
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  // True from the moment a first turn is posted until a turn finds the queue empty or is dropped.
  // While it is true nobody else may start a turn, and this is what keeps the tasks one at a time.
  // The task being executed is no longer in the queue.
  bool running = false;
};

// Finds or creates the lane for an app and a name. The app's address is part of the key, so two
// App objects do not queue behind each other. Lanes are held by pointer and are not erased, so the
// returned reference stays valid after the map's lock is released.
PoolLane& pool_lane(const shell::App& app, std::string_view name) {
  static std::mutex mu;
  static std::map<std::pair<const shell::App*, std::string>, std::unique_ptr<PoolLane>> lanes;
  std::lock_guard lock(mu);
  auto& lane = lanes[{&app, std::string(name)}];
  if (!lane) lane = std::make_unique<PoolLane>();
  return *lane;
}

// Posts the lane's front task; when it is done, the next one, until none
// is left. A turn dropped unrun (its pool stopped) frees the lane and its
// queue, so a lane never waits on a task that will not come.
void run_lane(shell::App& app, shell::Pool pool, PoolLane& lane) {
  struct Turn {
    PoolLane& lane;
    // Tells a turn that ran from one whose closure was destroyed unrun. The destructor does its
    // clean-up only in the second case.
    bool ran = false;
    ~Turn() {
      if (ran) return;
      // Declared before the lock, so it is destroyed after it: the mutex is released first and the
      // queued tasks are destroyed next. Each task owns its call, and the destructors that run
      // with it should not execute while the lane is locked.
      std::deque<std::function<void()>> dropped;
      std::lock_guard lock(lane.mu);
      dropped.swap(lane.tasks);
      // Clears the flag along with the queue, so the next call posted to this lane starts a new
      // turn and does not wait behind one that is gone.
      lane.running = false;
    }
  };
  // Shared, so that copies of the closure refer to one Turn. Held by value, each copy or
  // moved-from closure would run the destructor with ran still false and empty the queue of a
  // working lane.
  std::shared_ptr<Turn> turn(new Turn{lane});
  app.post_pool(pool, [&app, pool, turn] {
    PoolLane& own = turn->lane;
    // Set before the task is taken: from here on this closure is responsible for continuing the
    // lane, and the destructor must leave the queue alone.
    turn->ran = true;
    std::function<void()> task;
    {
      std::lock_guard lock(own.mu);
      // The queue cannot be empty here: a turn is posted only after a task was pushed or while
      // tasks remain, and with one turn at a time nobody else removes from the front.
      task = std::move(own.tasks.front());
      own.tasks.pop_front();
    }
    // Runs without the lock, so callers can go on adding to the lane while this task waits on a
    // slow peer.
    task();
    {
      std::lock_guard lock(own.mu);
      // The empty check and the clearing of the flag share one lock with the push in
      // post_pool_in_order. A new task is therefore either seen here or finds running false and
      // starts its own turn; with two separate locks it could be left stranded.
      if (own.tasks.empty()) {
        own.running = false;
        return;
      }
    }
    // Posts a new turn instead of looping, so the thread goes back to the pool between two tasks
    // and other work can get in. The following tasks run on the pool of the call that started the
    // lane, since lanes are keyed by name and not by pool.
    run_lane(app, pool, own);
  });
}

// Queues a task and starts the lane if it is idle; false means the lane is full and the task was
// not taken. With call 1 already executing, calls 2 to 33 fill the 32 waiting places and call 34
// is refused. If call 1 has not started yet it still counts, and call 33 is refused.
bool post_pool_in_order(shell::App& app, shell::Pool pool, std::string_view name, std::function<void()> task) {
  PoolLane& lane = pool_lane(app, name);
  {
    std::lock_guard lock(lane.mu);
    if (lane.tasks.size() >= kLaneLimit) return false;
    lane.tasks.push_back(std::move(task));
    if (lane.running) return true;
    lane.running = true;
  }
  // Called after the lock is released. If the pool discards the closure at once, the Turn's
  // destructor locks the same mutex on this thread, and holding it here would deadlock.
  run_lane(app, pool, lane);
  return true;
}

}  // namespace

std::span<const Row> command_table() { return table(); }

// Looks a name up in an index built once from the table. The index stores pointers into the static
// rows and uses their names as keys, so nothing is copied. If two rows had the same name, emplace
// would keep the first and the second could not be reached by name.
const Row* find_command(std::string_view name) {
  static const std::unordered_map<std::string_view, const Row*> index = [] {
    std::unordered_map<std::string_view, const Row*> m;
    for (const Row& r : table()) m.emplace(r.name, &r);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Returns false for an unknown name and leaves the call untouched and unanswered, so the caller
// can still handle it. True means the call was handed over, not that it succeeded: errors go
// through the responder.
bool dispatch_command(shell::App& app, shell::CommandCall& call) {
  const Row* row = find_command(call.name);
  if (row == nullptr) return false;
  dispatch_row(app, *row, call);
  return true;
}

void dispatch_row(shell::App& app, const Row& row_ref, shell::CommandCall& call) {
  const Row* row = &row_ref;
  if (row->mode == Mode::Sync) {
    // Runs on the caller's thread and borrows its call, so the reply is normally sent before this
    // returns, unless the body deferred it. For the other modes the call is moved from and the
    // caller must not use it afterwards.
    run(app, *row, call);
    return;
  }
  // The task owns the call: its arguments are read (and any argument error
  // answered) from the task, after the dispatcher has returned.
  auto owned = std::make_shared<shell::CommandCall>(std::move(call));
  // The row is kept as a pointer and the app as a reference, so both must outlive the queued task.
  // Rows from the static table do; a caller passing a row of its own has to keep it alive. The
  // shared pointer makes the closure copyable.
  auto task = [&app, row, owned] { run(app, *row, *owned); };
  // The combined case must be tested first, or a row with both settings would match the plain
  // blocking branch and lose its order. For example, mute_system_output takes a lane, webdav_list
  // goes straight to its pool, show_overlay to the ordered queue, and fit_update_notification to
  // the general workers.
  if (row->blocking && row->ordered_by) {
    if (!post_pool_in_order(app, row->pool, state_key_name(*row->ordered_by), std::move(task))) {
      // The task was moved away, but owned still holds the call, so the refusal can be answered
      // from here. Without this reply the page would wait for an answer that no task is left to
      // send.
      owned->respond(Error{fmt::format("command {} refused: {} calls are already waiting", row->name, kLaneLimit)});
    }
  } else if (row->blocking) {
    app.post_pool(row->pool, std::move(task));
  } else if (row->ordered_by) {
    app.post_ordered(state_key_name(*row->ordered_by), std::move(task));
  } else {
    app.post_async(std::move(task));
  }
}

}  // namespace vokra::commands
