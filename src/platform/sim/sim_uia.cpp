// UI Automation over the simulated applications' fields.
#include <algorithm>

#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

namespace {

// Text ranges over a simulated application's text, in UTF-16 units.
class SimRange final : public UiaTextRange {
 public:
  SimRange(std::shared_ptr<SimDesktop::Impl> d, HWND h, std::size_t s, std::size_t e)
      : d_(std::move(d)), h_(h), s_(s), e_(e) {}
  std::shared_ptr<UiaTextRange> Clone() override { return std::make_shared<SimRange>(d_, h_, s_, e_); }
  // The cast assumes that the target is a SimRange too. Only its offset is taken, and an endpoint
  // moved past the other drags it along: moving Start of 2..5 to 8 gives 8..8.
  void MoveEndpointByRange(Endpoint which, const UiaTextRange& target, Endpoint te) override {
    auto& t = static_cast<const SimRange&>(target);
    std::size_t v = te == Endpoint::Start ? t.s_ : t.e_;
    if (which == Endpoint::Start) { s_ = v; e_ = std::max(e_, v); }
    else { e_ = v; s_ = std::min(s_, v); }
  }
  int MoveEndpointByUnit(Endpoint which, TextUnit unit, int count) override {
    // length() locks mu and releases it again, so this method must be called without the lock.
    std::size_t len = length();
    std::size_t& p = which == Endpoint::Start ? s_ : e_;
    // For Document the size of the count does not matter: a negative one goes to the start, a
    // positive one to the end. Any other unit is stepped as single UTF-16 units.
    long target = unit == TextUnit::Document ? (count < 0 ? 0 : static_cast<long>(len))
                                             : static_cast<long>(p) + count;
    target = std::clamp<long>(target, 0, static_cast<long>(len));
    // The distance is taken after clamping, so it is what was really moved: from 8 in a text of
    // 10, a count of 5 yields 2.
    int moved = static_cast<int>(target - static_cast<long>(p));
    p = static_cast<std::size_t>(target);
    // p already refers to the moved endpoint, so the other one is pulled to it. Moving End of 4..6
    // by -5 gives 1..1.
    if (s_ > e_) (which == Endpoint::Start ? e_ : s_) = p;
    // A Document move reports 1 or 0, not the distance.
    return unit == TextUnit::Document ? (moved != 0) : moved;
  }
  std::optional<std::u16string> GetText(int max_length) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return std::nullopt;
    auto& t = it->second.text;
    // The offsets do not follow later edits, and substr throws when its start lies past the end.
    // Clamping turns 4..9 over a text that shrank to 6 units into 4..6.
    std::size_t s = std::min(s_, t.size()), e = std::min(e_, t.size());
    std::u16string out = t.substr(s, e - s);
    // A negative max_length means no limit.
    if (max_length >= 0 && out.size() > static_cast<std::size_t>(max_length)) out.resize(static_cast<std::size_t>(max_length));
    return out;
  }

 private:
  // Takes mu itself, and std::mutex is not recursive, so no caller may hold it. A window that is
  // gone counts as empty text.
  std::size_t length() {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    return it == d_->apps.end() ? 0 : it->second.text.size();
  }
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
  std::size_t s_, e_;
};

// Serves both versions of the text pattern; two_ only decides whether a caret range is offered.
// The application is looked up by handle on each call, so a pattern that outlives its window fails
// instead of reading a dead record.
class SimTextPattern final : public UiaTextPattern {
 public:
  SimTextPattern(std::shared_ptr<SimDesktop::Impl> d, HWND h, bool two) : d_(std::move(d)), h_(h), two_(two) {}
  // No value means the window is gone; an empty list means the field exposes no selection.
  std::optional<std::vector<std::shared_ptr<UiaTextRange>>> GetSelection() override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return std::nullopt;
    std::vector<std::shared_ptr<UiaTextRange>> out;
    const auto& a = it->second;
    // sel_end is the caret and may lie before sel_start, while a range needs its lower offset
    // first: 7 and 3 become 3..7. With nothing selected the list still holds one empty range, at
    // the caret.
    if (a.spec.field.selection)
      out.push_back(std::make_shared<SimRange>(d_, h_, std::min(a.sel_start, a.sel_end), std::max(a.sel_start, a.sel_end)));
    return out;
  }
  bool has_caret_range() const override { return two_; }
  // The flag says whether the caret is active; the range is empty and sits at sel_end. An inactive
  // caret still returns its range.
  std::optional<std::pair<bool, std::shared_ptr<UiaTextRange>>> GetCaretRange() override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (!two_ || it == d_->apps.end()) return std::nullopt;
    const auto& a = it->second;
    return std::make_pair(a.spec.field.caret_active,
                          std::static_pointer_cast<UiaTextRange>(std::make_shared<SimRange>(d_, h_, a.sel_end, a.sel_end)));
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
  bool two_;
};

// The focused element (depth 0) or one of its ancestors, which are plain
// panes; the text patterns sit at the field's pattern depth.
class SimElement final : public UiaElement {
 public:
  SimElement(std::shared_ptr<SimDesktop::Impl> d, HWND h, int depth) : d_(std::move(d)), h_(h), depth_(depth) {}
  UiaElementFacts facts() override {
    std::lock_guard l(d_->mu);
    UiaElementFacts f;
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return f;
    const FieldSpec& fs = it->second.spec.field;
    // A property named in failing_properties keeps its default in the returned facts, as if the
    // query had failed. Only the focused element can fail this way, never its ancestors.
    auto fails = [&](const char* name) {
      return depth_ == 0 && std::find(fs.failing_properties.begin(), fs.failing_properties.end(), name) !=
                                fs.failing_properties.end();
    };
    const bool top = depth_ == 0;
    // With a pattern depth of 2, the focused element denies having text patterns and its
    // grandparent reports them.
    const bool patterns_here = depth_ == fs.pattern_depth;
    if (!fails("ControlType")) f.control_type = top ? fs.control_type : 50033;  // Pane
    if (!fails("AutomationId")) f.automation_id = top ? fs.automation_id : std::string();
    if (!fails("IsValuePatternAvailable")) f.is_value_pattern_available = top && fs.value_pattern;
    if (!fails("IsTextPatternAvailable")) f.is_text_pattern_available = patterns_here && fs.text_pattern;
    if (!fails("IsTextPattern2Available")) f.is_text_pattern2_available = patterns_here && fs.text_pattern2;
    if (!fails("IsPassword")) f.is_password = top && fs.password;
    if (!fails("IsKeyboardFocusable")) f.is_keyboard_focusable = top ? fs.keyboard_focusable : false;
    if (!fails("IsEnabled")) f.is_enabled = top ? fs.enabled : true;
    // Left unset unless the field has a value pattern and its spec states read_only, which also
    // guards the dereference.
    if (!fails("ValueIsReadOnly") && top && fs.value_pattern && fs.read_only) f.value_is_read_only = *fs.read_only;
    return f;
  }
  // Does not look at failing_properties, so the pattern can be present even when facts() could not
  // report it.
  bool has_value_pattern() override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    return depth_ == 0 && it != d_->apps.end() && it->second.spec.field.value_pattern;
  }
  // An empty field gives an empty string; no value means there is no pattern to ask.
  std::optional<std::u16string> value() override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (depth_ != 0 || it == d_->apps.end() || !it->second.spec.field.value_pattern) return std::nullopt;
    return it->second.text;
  }
  std::shared_ptr<UiaTextPattern> text_pattern2() override { return pattern(true); }
  std::shared_ptr<UiaTextPattern> text_pattern() override { return pattern(false); }
  // Ancestors are not stored: each call makes a new element one level up for the same window. From
  // the focused element there are six parents, then null, which ends a caller's walk.
  std::shared_ptr<UiaElement> parent() override {
    if (depth_ >= kTopDepth) return nullptr;
    return std::make_shared<SimElement>(d_, h_, depth_ + 1);
  }

 private:
  static constexpr int kTopDepth = 6;  // the window's own element
  std::shared_ptr<UiaTextPattern> pattern(bool two) {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return nullptr;
    const FieldSpec& fs = it->second.spec.field;
    // Both the depth and the spec's switch for this version must match, so a caller may have to
    // climb with parent() before it gets a pattern.
    if (depth_ != fs.pattern_depth || !(two ? fs.text_pattern2 : fs.text_pattern)) return nullptr;
    return std::make_shared<SimTextPattern>(d_, h_, two);
  }
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
  int depth_;
};

class SimUia final : public UiAutomation {
 public:
  explicit SimUia(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  // Read afresh on each call. GetFocusedElement does not check this flag, so callers have to ask
  // here first.
  std::optional<std::string> creation_error() override {
    std::lock_guard l(d_->mu);
    if (d_->uia_unavailable) return std::string("Class not registered (0x80040154)");
    return std::nullopt;
  }
  // The element stays bound to the window in front at this moment; a later change of foreground
  // does not redirect it.
  std::shared_ptr<UiaElement> GetFocusedElement() override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(d_->foreground);
    if (it == d_->apps.end() || !it->second.spec.uia_focus) return nullptr;
    return std::make_shared<SimElement>(d_, d_->foreground, 0);
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

}  // namespace

std::unique_ptr<UiAutomation> make_uia(std::shared_ptr<SimDesktop::Impl> d) { return std::make_unique<SimUia>(std::move(d)); }

}  // namespace vokra::platform::sim
