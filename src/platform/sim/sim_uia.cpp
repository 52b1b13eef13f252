// UI Automation over the simulated applications' fields.
#include <algorithm>

#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

namespace {

// UI Automation over a simulated application's text: the focused element is
// an edit control whose text pattern (with caret range) reads the app text.
class SimRange final : public UiaTextRange {
 public:
  SimRange(std::shared_ptr<SimDesktop::Impl> d, HWND h, std::size_t s, std::size_t e)
      : d_(std::move(d)), h_(h), s_(s), e_(e) {}
  std::shared_ptr<UiaTextRange> Clone() override { return std::make_shared<SimRange>(d_, h_, s_, e_); }
  void MoveEndpointByRange(Endpoint which, const UiaTextRange& target, Endpoint te) override {
    auto& t = static_cast<const SimRange&>(target);
    std::size_t v = te == Endpoint::Start ? t.s_ : t.e_;
    if (which == Endpoint::Start) { s_ = v; e_ = std::max(e_, v); }
    else { e_ = v; s_ = std::min(s_, v); }
  }
  int MoveEndpointByUnit(Endpoint which, TextUnit unit, int count) override {
    std::size_t len = length();
    std::size_t& p = which == Endpoint::Start ? s_ : e_;
    long target = unit == TextUnit::Document ? (count < 0 ? 0 : static_cast<long>(len))
                                             : static_cast<long>(p) + count;
    target = std::clamp<long>(target, 0, static_cast<long>(len));
    int moved = static_cast<int>(target - static_cast<long>(p));
    p = static_cast<std::size_t>(target);
    if (s_ > e_) (which == Endpoint::Start ? e_ : s_) = p;
    return unit == TextUnit::Document ? (moved != 0) : moved;
  }
  std::optional<std::u16string> GetText(int max_length) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return std::nullopt;
    auto& t = it->second.text;
    std::size_t s = std::min(s_, t.size()), e = std::min(e_, t.size());
    std::u16string out = t.substr(s, e - s);
    if (max_length >= 0 && out.size() > static_cast<std::size_t>(max_length)) out.resize(static_cast<std::size_t>(max_length));
    return out;
  }

 private:
  std::size_t length() {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    return it == d_->apps.end() ? 0 : it->second.text.size();
  }
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
  std::size_t s_, e_;
};

class SimTextPattern final : public UiaTextPattern {
 public:
  SimTextPattern(std::shared_ptr<SimDesktop::Impl> d, HWND h) : d_(std::move(d)), h_(h) {}
  std::optional<std::vector<std::shared_ptr<UiaTextRange>>> GetSelection() override {
    auto [s, e] = sel();
    return std::vector<std::shared_ptr<UiaTextRange>>{std::make_shared<SimRange>(d_, h_, s, e)};
  }
  bool has_caret_range() const override { return true; }
  std::optional<std::pair<bool, std::shared_ptr<UiaTextRange>>> GetCaretRange() override {
    auto [s, e] = sel();
    return std::make_pair(true, std::static_pointer_cast<UiaTextRange>(std::make_shared<SimRange>(d_, h_, e, e)));
  }

 private:
  std::pair<std::size_t, std::size_t> sel() {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return {0, 0};
    return {std::min(it->second.sel_start, it->second.sel_end), std::max(it->second.sel_start, it->second.sel_end)};
  }
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
};

class SimElement final : public UiaElement {
 public:
  SimElement(std::shared_ptr<SimDesktop::Impl> d, HWND h) : d_(std::move(d)), h_(h) {}
  UiaElementFacts facts() override {
    std::lock_guard l(d_->mu);
    UiaElementFacts f;
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return f;
    f.control_type = 50004;  // Edit
    f.class_name = it->second.spec.focus_class;
    f.is_enabled = f.is_keyboard_focusable = f.has_keyboard_focus = true;
    f.value_pattern = true;
    f.value_is_read_only = (it->second.spec.style & ES_READONLY) != 0;
    return f;
  }
  std::optional<std::string> value() override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return std::nullopt;
    return to_u8(it->second.text);
  }
  std::shared_ptr<UiaTextPattern> text_pattern() override { return std::make_shared<SimTextPattern>(d_, h_); }
  std::shared_ptr<UiaElement> parent() override { return nullptr; }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
};

class SimUia final : public UiAutomation {
 public:
  explicit SimUia(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  std::shared_ptr<UiaElement> GetFocusedElement() override {
    std::lock_guard l(d_->mu);
    if (!d_->apps.count(d_->foreground)) return nullptr;
    return std::make_shared<SimElement>(d_, d_->foreground);
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

}  // namespace

std::unique_ptr<UiAutomation> make_uia(std::shared_ptr<SimDesktop::Impl> d) { return std::make_unique<SimUia>(std::move(d)); }

}  // namespace vokra::platform::sim
