// The CLIPBOARD selection is not served yet: every call fails the way a
// clipboard held open by another program does, so callers keep the text and
// report the failure instead of claiming a paste.
#include "platform/x11/x11_state.h"

namespace vokra::platform::x11 {

namespace {

class UnavailableClipboard final : public Clipboard {
 public:
  bool OpenClipboard() override {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  bool CloseClipboard() override { return false; }
  bool EmptyClipboard() override { return false; }
  UINT EnumClipboardFormats(UINT) override { return 0; }
  std::optional<std::vector<std::uint8_t>> GetClipboardData(UINT) override { return std::nullopt; }
  bool SetClipboardData(UINT, std::vector<std::uint8_t>) override { return false; }
  UINT RegisterClipboardFormatW(const std::string&) override { return 0; }
  DWORD GetClipboardSequenceNumber() override { return 0; }
  HWND GetOpenClipboardWindow() override { return 0; }
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<Shared>) { return std::make_unique<UnavailableClipboard>(); }

}  // namespace vokra::platform::x11
