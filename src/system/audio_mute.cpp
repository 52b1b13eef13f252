/*
 * Silences the default output and later gives back its earlier mute state, and answers questions
 * about microphones through the same replaceable sound-server backend. Muting and restoring share
 * one saved value: the first mute fills it, a restore takes it out and puts it back if the server
 * refuses. The four commands that talk to the server each set a single time bound before their
 * first request, so several lookups share one deadline. Microphone labels are compared only after
 * normalizing both sides, which lets a page's label match the server's name for the device.
 */
#include "system/audio_mute.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "system/audio_endpoints.h"

namespace vokra::audio {

namespace {

// Guards the pointer only, not calls made through it: endpoints() hands out a reference after
// unlocking, so the backend must not be replaced while a command is running.
std::mutex g_backend_mu;
std::unique_ptr<AudioEndpoints> g_backend;

std::mutex g_saved_mu;
// Empty means there is nothing to give back; false is a real saved value, meaning the output was
// audible.
std::optional<bool> g_saved_mute;

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // would lower "I" to a dotless letter and break the matching.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_separator(char32_t c) {
  return text::is_white_space(c) || c == U'-' || c == U':' || c == U'\u2013' || c == U'\u2014';
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// All the sound-server requests of one command end within this.
constexpr std::chrono::milliseconds kCommandBound{2000};

}  // namespace

AudioEndpoints& endpoints() {
  std::lock_guard lock(g_backend_mu);
  if (!g_backend) g_backend = make_pulse_endpoints();
  return *g_backend;
}

void set_endpoints_for_test(std::unique_ptr<AudioEndpoints> backend) {
  std::lock_guard lock(g_backend_mu);
  g_backend = std::move(backend);
  // Taken while the backend lock is held. The other functions never hold both locks at once, so
  // this order cannot deadlock with them.
  std::lock_guard saved(g_saved_mu);
  g_saved_mute.reset();
}

Result<bool> mute_system_output() {
  CallBound bound(kCommandBound);
  AudioEndpoints& ep = endpoints();
  auto id = ep.default_output();
  if (!id) return err(id.error());
  auto prev = ep.output_mute(*id);
  if (!prev) return err(prev.error());
  {
    std::lock_guard lock(g_saved_mu);
    // With an audible output, a first mute saves false; a second one reads true but leaves false
    // in place, so the restore still unmutes.
    if (!g_saved_mute) g_saved_mute = *prev;
  }
  if (!*prev) {
    if (auto st = ep.set_output_mute(*id, true); !st) return err("SetMute(true): " + st.error());
  }
  log::line("{} [audio_mute] muted output (prev_muted={})", log::kOriginTag, bool_text(*prev));
  return true;
}

Result<bool> restore_system_output() {
  std::optional<bool> saved;
  {
    std::lock_guard lock(g_saved_mu);
    // Taking the value out under the lock means that of two concurrent restores only one finds it;
    // the other returns false.
    saved.swap(g_saved_mute);
  }
  if (!saved) return false;
  // A restore that did not get through keeps what it was to give back: the
  // next restore, or the one at exit, still can. Forgetting it would have the
  // next mute save the muted state as the user's, and never give the sound back.
  auto keep = [&saved] {
    std::lock_guard lock(g_saved_mu);
    // The lock was free during the server calls, so a mute may have saved a state meanwhile; that
    // one is kept.
    if (!g_saved_mute) g_saved_mute = saved;
  };
  CallBound bound(kCommandBound);
  AudioEndpoints& ep = endpoints();
  // The output that is the default now, which may not be the one muted.
  auto id = ep.default_output();
  if (!id) {
    keep();
    return err(id.error());
  }
  if (auto st = ep.set_output_mute(*id, *saved); !st) {
    keep();
    return err("SetMute restore: " + st.error());
  }
  log::line("{} [audio_mute] restored output (mute={})", log::kOriginTag, bool_text(*saved));
  return true;
}

void restore_output_on_exit() {
  {
    std::lock_guard lock(g_saved_mu);
    if (!g_saved_mute) return;
  }
  auto r = restore_system_output();
  if (!r) log::line("{} [audio_mute] restore at exit failed: {}", log::kOriginTag, r.error());
}

std::string normalize_device_label(std::string_view label) {
  // Order matters: "默认值" must come before its own prefix "默认", or "值" would stay in the key.
  static constexpr std::string_view kMarkers[] = {"default", "communications", "默认值", "默认", "通信"};
  std::string_view trimmed = text::trim(label);
  std::string lower = unicode_lower(trimmed);
  std::string_view rest = trimmed;
  for (std::string_view marker : kMarkers) {
    // Markers are their own lower case, so the byte length cut is the
    // marker's length whatever case it was written in.
    if (lower.starts_with(marker) && rest.size() >= marker.size()) {
      rest.remove_prefix(marker.size());
      std::size_t i = 0;
      while (i < rest.size()) {
        std::size_t next = i;
        if (!is_separator(text::next_char(rest, next))) break;
        i = next;
      }
      rest.remove_prefix(i);
      break;
    }
  }
  std::string joined;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < rest.size()) {
    std::size_t start = i;
    char32_t c = text::next_char(rest, i);
    if (text::is_white_space(c)) {
      // Runs of white space become one space, written only before a following character, so none
      // leads or trails: "Default - USB  Mic" gives "usb mic".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(rest.substr(start, i - start));
  }
  return unicode_lower(joined);
}

Json list_capture_endpoints() {
  CallBound bound(kCommandBound);
  AudioEndpoints& ep = endpoints();
  auto list = ep.capture_endpoints();
  if (!list) {
    log::line("{} [audio_devices] list_capture_endpoints failed: {}", log::kOriginTag, list.error());
    return Json::array();
  }
  // The server has one default source for every role.
  auto def = ep.default_capture();
  Json out = Json::array();
  for (const auto& e : *list) {
    bool is_default = def && !e.id.empty() && *def == e.id;
    Json entry = Json::object();
    entry["name"] = e.name;
    entry["enumerator"] = e.enumerator;
    entry["isVirtual"] = text::ascii_lower(text::trim(e.enumerator)) == "root";
    entry["isDefault"] = is_default;
    entry["isDefaultCommunications"] = is_default;
    out.push_back(std::move(entry));
  }
  return out;
}

// A failed request, an unknown label and an ambiguous one all answer matched=false, so muted means
// something only when matched is true.
Json get_mic_mute_state(const std::optional<std::string>& device_label) {
  auto answer = [](bool matched, bool muted) {
    Json j = Json::object();
    j["matched"] = matched;
    j["muted"] = muted;
    return j;
  };
  auto fail = [&](const std::string& text) {
    log::line("{} [audio_mute] get_mic_mute_state failed: {}", log::kOriginTag, text);
    return answer(false, false);
  };
  CallBound bound(kCommandBound);
  AudioEndpoints& ep = endpoints();
  std::string label = device_label ? std::string(text::trim(*device_label)) : std::string();
  std::string id;
  if (label.empty()) {
    auto def = ep.default_capture();
    if (!def) return fail(def.error());
    id = *def;
  } else {
    const std::string key = normalize_device_label(label);
    auto list = ep.capture_endpoints();
    if (!list) return fail(list.error());
    std::optional<std::string> match;
    for (const auto& e : *list) {
      if (normalize_device_label(e.name) != key) continue;
      // Two microphones of the same name: guessing could warn about the wrong one.
      if (match) return answer(false, false);
      match = e.id;
    }
    if (!match) return answer(false, false);
    id = *match;
  }
  auto muted = ep.capture_mute(id);
  if (!muted) return fail(muted.error());
  return answer(true, *muted);
}

}  // namespace vokra::audio
