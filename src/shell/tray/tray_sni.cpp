// The StatusNotifierItem tray.
//
// One thread ("tray-dbus") owns the bus connection: sd-bus objects are not
// safe to share, so menu changes from other threads only mark the menu dirty
// and wake the thread through an eventfd. Clicks arrive on that thread and go
// to Tray::click_item / icon_event, which wait for the UI thread; the UI
// thread's own menu changes never wait for this thread, so the two cannot
// deadlock.
//
// The item registers with the StatusNotifierWatcher when there is one and
// again whenever a watcher appears (a panel that restarts), so the icon
// comes back without restarting the program.
#include "shell/tray/tray_sni.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/log.h"
#include "common/threads.h"

namespace vokra::shell {

namespace {

// The two object paths and interfaces are exported by this program; kWatcherName belongs to the
// other side and serves as both bus name and interface when the item registers.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Takes both conventions met here: sd-bus returns a negative errno value while errno itself is
// positive, so -5 and 5 give the same text.
std::string errno_text(int r) { return os_error_text(r < 0 ? -r : r); }

// Every append below either succeeds or leaves a message that sd-bus refuses
// to send; the first failure is kept and returned.
struct Writer {
  sd_bus_message* m;
  int r = 0;
  void ok(int v) {
    if (r >= 0 && v < 0) r = v;
  }
  void open(char type, const char* contents) { ok(sd_bus_message_open_container(m, type, contents)); }
  void close() { ok(sd_bus_message_close_container(m)); }
  // Hands sd-bus the address of the value, so T must have the size sd-bus expects for the type:
  // 'b' takes an int, not a C++ bool. Strings go through text() instead, because for them sd-bus
  // wants the character pointer itself.
  template <class T>
  void basic(char type, const T& value) {
    ok(sd_bus_message_append_basic(m, type, &value));
  }
  void text(const std::string& s) { ok(sd_bus_message_append_basic(m, 's', s.c_str())); }
  // Writes one {sv} pair of a property dictionary. `value` must append exactly one value of type
  // `sig` while the variant is open; the two closes then end the variant and the dictionary entry,
  // in that order.
  template <class F>
  void entry(const char* key, const char* sig, F value) {
    open('e', "sv");
    ok(sd_bus_message_append_basic(m, 's', key));
    open('v', sig);
    value();
    close();
    close();
  }
};

// ARGB32 in network byte order, as the item's pixmap properties carry it.
void append_pixmaps(Writer& w, const TrayImage* image) {
  // The array is opened and closed even without an image, so the reply carries an empty list
  // instead of lacking a value.
  w.open('a', "(iiay)");
  if (image != nullptr && image->width > 0) {
    std::vector<std::uint8_t> argb(image->rgba.size());
    // Moves alpha from last to first: the RGBA bytes 10 20 30 255 become 255 10 20 30. The bound i
    // + 3 skips an incomplete last pixel, so 10 bytes convert two pixels and leave the last two
    // bytes zero.
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
      argb[i] = image->rgba[i + 3];
      argb[i + 1] = image->rgba[i];
      argb[i + 2] = image->rgba[i + 1];
      argb[i + 3] = image->rgba[i + 2];
    }
    w.open('r', "iiay");
    w.basic<std::int32_t>('i', image->width);
    w.basic<std::int32_t>('i', image->height);
    w.ok(sd_bus_message_append_array(w.m, 'y', argb.data(), argb.size()));
    w.close();
  }
  w.close();
}

// Owns the bus connection, the eventfd and the bus thread. show() exports the objects and starts
// the thread, loop() then serves the panel's calls through static handlers that get `this` as
// userdata, and stop() ends it. The handlers describe the menu from the copy in menu_, which
// menu_changed() replaces as a whole.
class SniTray final : public TrayBackend {
 public:
  SniTray(Tray& tray, sd_bus* bus) : tray_(tray), bus_(bus) {}
  // stop() comes first, so that the bus thread is done before the connection and the eventfd it
  // polls are closed. Closing the bus also ends the callbacks that carry `this`.
  ~SniTray() override {
    stop();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Call once per object: it replaces wake_fd_ and thread_ without releasing earlier ones. The
  // state is filled in before the objects are exported, so the first property read already sees
  // it. On an error no thread has been started, and the destructor releases what was opened.
  Status show(const TrayConfig& config) override {
    {
      std::lock_guard lock(mu_);
      image_ = config.image;
      tooltip_ = config.tooltip;
      item_is_menu_ = config.menu_on_left_click;
      menu_ = config.menu;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return err("tray: eventfd failed: " + errno_text(errno));
    if (auto st = export_objects(); !st) return st;
    // Started last: from here on the connection belongs to this thread, and other threads may only
    // use mu_, the atomics and wake().
    thread_ = spawn_named("tray-dbus", [this] { loop(); });
    return ok_status();
  }

  // Callable from any thread. The flag is set before the wake, so the bus thread finds it when
  // poll returns; several changes before its next pass merge into one LayoutUpdated signal.
  void menu_changed(const std::vector<TrayMenuItem>& menu) override {
    {
      std::lock_guard lock(mu_);
      menu_ = menu;
      dirty_ = true;
    }
    wake();
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    // A thread cannot join itself, so a stop() that comes from a click handler on the bus thread
    // only sets the flag, and loop() returns once the handler is back. Before a successful show()
    // there is nothing to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // Adds one to the eventfd counter, which stays readable until loop() reads it, so a wake sent
  // while the thread is busy is not lost. Without an eventfd there is no thread to wake.
  void wake() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Runs on the installing thread, before the bus thread exists.
  Status export_objects() {
    // The null slots tie both objects to the life of the connection, so `this` must outlive it;
    // the destructor closes the bus before the members go.
    int r = sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemInterface, kItemVtable, this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuInterface, kMenuVtable, this);
    if (r < 0) return err("tray: cannot export the tray objects: " + errno_text(r));
    // The process id keeps two running instances apart: process 4242 asks for
    // org.kde.StatusNotifierItem-4242-1. Flags of 0 below mean that a name already owned is an
    // error, not a place in a queue.
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    r = sd_bus_request_name(bus_, name_.c_str(), 0);
    if (r < 0) return err(fmt::format("tray: cannot own the bus name {}: {}", name_, errno_text(r)));
    // Watching starts before the first registration, so a watcher that appears between the two
    // steps is still noticed.
    r = sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", &SniTray::on_name_owner_changed, this);
    if (r < 0) return err("tray: cannot watch for a StatusNotifierWatcher: " + errno_text(r));
    register_with_watcher();
    log::line("[tray] StatusNotifierItem {} on the session bus", name_);
    return ok_status();
  }

  // Only queues the call; the answer reaches on_registered when loop() processes the bus. It runs
  // first on the installing thread and later on the bus thread, each time a watcher gains an
  // owner.
  void register_with_watcher() {
    int r = sd_bus_call_method_async(bus_, nullptr, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                     "RegisterStatusNotifierItem", &SniTray::on_registered, this, "s", name_.c_str());
    if (r < 0) {
      log::line("[tray] cannot ask the StatusNotifierWatcher to show the icon: {}", errno_text(r));
      // No reply will come for a call that was not sent, so the question counts as answered here,
      // with registered_ still false.
      answered_ = true;
    }
  }

  // Both are read from other threads, hence the atomics. shown() means little until shown_known()
  // is true: before that, false can also mean that the answer is still on its way.
  bool shown() const override { return registered_.load(); }
  bool shown_known() const override { return answered_.load(); }

  static int on_registered(sd_bus_message* reply, void* self, sd_bus_error*) {
    // registered_ is stored before answered_, so a reader that sees answered_ true and then reads
    // registered_ gets the result of this reply. A call that times out arrives here too, as an
    // error reply.
    static_cast<SniTray*>(self)->registered_ = sd_bus_message_get_error(reply) == nullptr;
    static_cast<SniTray*>(self)->answered_ = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
      // No panel yet: the item stays exported and registers when one appears.
      log::line("[tray] no StatusNotifierWatcher took the icon yet: {}", e->message ? e->message : e->name);
    } else {
      log::line("[tray] the StatusNotifierWatcher shows the icon");
    }
    return 0;
  }

  static int on_name_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // A signal that cannot be read is ignored: returning 0 keeps the loop going and lets other
    // handlers see the message.
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // The match lets through the owner changes of every name on the bus, so the others are dropped
    // here.
    if (std::strcmp(name, kWatcherName) != 0) return 0;
    // A panel that went took the icon with it.
    static_cast<SniTray*>(self)->registered_ = false;
    // An empty new owner means the watcher left, and there is nobody to ask. A change from no
    // owner to one, or from one owner to another, registers again.
    if (new_owner[0] != '\0') static_cast<SniTray*>(self)->register_with_watcher();
    return 0;
  }

  void loop() {
    for (;;) {
      int r;
      // sd_bus_process handles one step at a time and returns 0 when nothing is left. Draining it
      // first matters, because messages already read into sd-bus's own queue would not make the
      // socket readable for poll.
      do {
        r = sd_bus_process(bus_, nullptr);
      } while (r > 0);
      if (r < 0) {
        log::line("[tray] the session bus connection ended: {}", errno_text(r));
        return;
      }
      bool changed;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // Taking and clearing the flag under one lock keeps a change that arrives just after it:
        // that change sets the flag again, and its wake ends the next poll at once.
        changed = std::exchange(dirty_, false);
      }
      if (changed) {
        // The new number tells the panel that its layout is old; the parent id 0 in the signal
        // stands for the whole menu. Two changes in one pass raise the revision from 1 to 2, not
        // to 3.
        ++revision_;
        (void)sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
      }
      std::uint64_t until = 0;
      int timeout = -1;
      // sd-bus gives an absolute time on the monotonic clock in microseconds, and UINT64_MAX for
      // no deadline; poll wants milliseconds from now, with -1 for no limit.
      if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        // Rounded up: 1500 microseconds left give 2 ms. Rounding down would wake the thread before
        // the deadline and make it spin through the last fraction. A deadline already past gives
        // 0.
        timeout = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
      }
      // The events are asked for anew in each pass, because sd-bus wants POLLOUT only while it has
      // unsent data.
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_fd_, POLLIN, 0}};
      // An interrupted poll leaves revents at the 0 set above, so the pass simply starts over.
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        log::line("[tray] poll failed: {}", errno_text(errno));
        return;
      }
      if (fds[1].revents & POLLIN) {
        // One read resets the counter to zero however many wakes were added, and the flags they
        // announced are checked at the top of the next pass.
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  // ---- org.kde.StatusNotifierItem

  static int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                           sd_bus_error*) {
    auto* t = static_cast<SniTray*>(self);
    // sd-bus has already opened the variant around a property's value, so the branches append the
    // bare value. get_property, an ordinary method, has to open its own.
    Writer w{reply};
    std::lock_guard lock(t->mu_);
    std::string_view p = property;
    if (p == "Category") w.text("ApplicationStatus");
    else if (p == "Id") w.text("vokra");
    else if (p == "Title") w.text(t->tooltip_);
    else if (p == "Status") w.text("Active");
    else if (p == "WindowId") w.basic<std::int32_t>('i', 0);
    else if (p == "IconPixmap") append_pixmaps(w, &t->image_);
    else if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") append_pixmaps(w, nullptr);
    else if (p == "ItemIsMenu") w.basic<int>('b', t->item_is_menu_ ? 1 : 0);
    else if (p == "Menu") w.ok(sd_bus_message_append_basic(reply, 'o', kMenuPath));
    else if (p == "ToolTip") {
      w.open('r', "sa(iiay)ss");
      w.text("");
      append_pixmaps(w, nullptr);
      w.text(t->tooltip_);
      w.text("");
      w.close();
    } else {
      w.text("");  // IconName, OverlayIconName, AttentionIconName, AttentionMovieName
    }
    return w.r;
  }

  // Activate is the primary click (the left button released); the desktop
  // opens the menu itself, so a context-menu request has nothing to add.
  static int item_method(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* t = static_cast<SniTray*>(self);
    std::string_view member = sd_bus_message_get_member(m);
    // The reply is sent and flushed before the event runs, since icon_event waits for the UI
    // thread and the panel should not wait with it. Members without a branch below are only
    // acknowledged.
    int r = sd_bus_reply_method_return(m, "");
    if (r < 0) return r;
    (void)sd_bus_flush(t->bus_);
    if (member == "Activate") (void)t->tray_.icon_event(TrayIconEvent::LeftUp);
    else if (member == "ContextMenu") (void)t->tray_.icon_event(TrayIconEvent::RightUp);
    return 1;
  }

  // ---- com.canonical.dbusmenu: the root is id 0, menu entry i is id i + 1.

  static bool wanted(const std::vector<std::string>& names, std::string_view name) {
    // An empty list of names asks for every property.
    if (names.empty()) return true;
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  }

  // Caller holds mu_.
  void append_properties(Writer& w, int id, const std::vector<std::string>& names) {
    // The dictionary is written for the root too, so each id yields a complete value. The id must
    // have passed valid_id: id 1 reads menu_[0], and nothing here checks the bound again.
    w.open('a', "{sv}");
    if (id == 0) {
      if (wanted(names, "children-display")) w.entry("children-display", "s", [&] { w.text("submenu"); });
    } else {
      const TrayMenuItem& item = menu_[static_cast<std::size_t>(id - 1)];
      if (item.kind == TrayMenuItem::Kind::Separator) {
        if (wanted(names, "type")) w.entry("type", "s", [&] { w.text("separator"); });
      } else {
        if (wanted(names, "label")) w.entry("label", "s", [&] { w.text(item.text); });
        if (wanted(names, "enabled")) w.entry("enabled", "b", [&] { w.basic<int>('b', item.enabled ? 1 : 0); });
      }
      if (item.kind == TrayMenuItem::Kind::Check) {
        if (wanted(names, "toggle-type")) w.entry("toggle-type", "s", [&] { w.text("checkmark"); });
        if (wanted(names, "toggle-state")) w.entry("toggle-state", "i", [&] { w.basic<std::int32_t>('i', item.checked ? 1 : 0); });
      }
      if (wanted(names, "visible")) w.entry("visible", "b", [&] { w.basic<int>('b', 1); });
    }
    w.close();
  }

  // Writes an item as (id, properties, children); the caller holds mu_. Only the root has
  // children, so the recursion ends after one level. Depth 0 leaves the child list empty, 1 gives
  // the entries, and a negative depth, which asks for all levels, gives the same as 1.
  void append_layout(Writer& w, int id, int depth, const std::vector<std::string>& names) {
    w.open('r', "ia{sv}av");
    w.basic<std::int32_t>('i', id);
    append_properties(w, id, names);
    w.open('a', "v");
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < menu_.size(); ++i) {
        w.open('v', "(ia{sv}av)");
        append_layout(w, static_cast<int>(i) + 1, depth - 1, names);
        w.close();
      }
    }
    w.close();
    w.close();
  }

  // The root counts as valid, so a menu of three entries accepts 0 to 3. The sign is tested first
  // because the cast would turn a negative id into a huge number.
  bool valid_id(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= menu_.size(); }

  // sd-bus hands over a newly allocated list that the caller must free, both each string and the
  // array; the names are copied out first. An empty list may come back as null.
  static int read_names(sd_bus_message* m, std::vector<std::string>& names) {
    char** list = nullptr;
    int r = sd_bus_message_read_strv(m, &list);
    if (r < 0) return r;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
      names.emplace_back(*p);
      free(*p);
    }
    free(list);
    return 0;
  }

  // Builds a method's reply with `fill`, under mu_, and sends it. `fill`
  // answers why the request cannot be answered (an invalid-arguments error
  // for the caller), or nullptr.
  template <class Fill>
  int send_reply(sd_bus_message* m, sd_bus_error* e, Fill fill) {
    sd_bus_message* out = nullptr;
    if (int r = sd_bus_message_new_method_return(m, &out); r < 0) return r;
    Writer w{out};
    const char* refusal;
    {
      std::lock_guard lock(mu_);
      refusal = fill(w);
    }
    // Sent after mu_ is released. The null bus means the one the message belongs to, and the unref
    // below drops only this function's reference.
    if (refusal == nullptr && w.r >= 0) w.ok(sd_bus_send(nullptr, out, nullptr));
    sd_bus_message_unref(out);
    // The half-built reply is thrown away and sd-bus sends the error in `e` to the caller. The 1
    // below means the call was handled.
    if (refusal != nullptr) return sd_bus_error_set(e, SD_BUS_ERROR_INVALID_ARGS, refusal);
    return w.r < 0 ? w.r : 1;
  }

  static int get_layout(sd_bus_message* m, void* self, sd_bus_error* e) {
    auto* t = static_cast<SniTray*>(self);
    std::int32_t parent = 0, depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0 || (r = read_names(m, names)) < 0) return r;
    return t->send_reply(m, e, [&](Writer& w) -> const char* {
      if (!t->valid_id(parent)) return "no such menu item";
      // A call served between menu_changed() and the next pass pairs the new menu with the old
      // number; the LayoutUpdated that follows carries a higher one.
      w.basic<std::uint32_t>('u', t->revision_);
      t->append_layout(w, parent, depth, names);
      return nullptr;
    });
  }

  static int get_group_properties(sd_bus_message* m, void* self, sd_bus_error* e) {
    auto* t = static_cast<SniTray*>(self);
    const void* ids_data = nullptr;
    std::size_t ids_size = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read_array(m, 'i', &ids_data, &ids_size);
    if (r < 0 || (r = read_names(m, names)) < 0) return r;
    // The size is in bytes, so 12 bytes hold three ids. They are copied because the array belongs
    // to the message and the list may have to grow below.
    std::vector<std::int32_t> ids(ids_size / sizeof(std::int32_t));
    if (!ids.empty()) std::memcpy(ids.data(), ids_data, ids.size() * sizeof(std::int32_t));
    return t->send_reply(m, e, [&](Writer& w) -> const char* {
      // No ids means all of them, the root included: two entries give 0, 1 and 2. It is filled in
      // here because menu_ may only be read under the lock that send_reply holds.
      if (ids.empty()) {
        for (std::size_t i = 0; i <= t->menu_.size(); ++i) ids.push_back(static_cast<std::int32_t>(i));
      }
      w.open('a', "(ia{sv})");
      for (std::int32_t id : ids) {
        // Unknown ids are left out without failing the rest, so a panel with an older layout still
        // gets the items that exist.
        if (!t->valid_id(id)) continue;
        w.open('r', "ia{sv}");
        w.basic<std::int32_t>('i', id);
        t->append_properties(w, id, names);
        w.close();
      }
      w.close();
      return nullptr;
    });
  }

  static int get_property(sd_bus_message* m, void* self, sd_bus_error* e) {
    auto* t = static_cast<SniTray*>(self);
    std::int32_t id = 0;
    const char* name = nullptr;
    if (int r = sd_bus_message_read(m, "is", &id, &name); r < 0) return r;
    return t->send_reply(m, e, [&](Writer& w) -> const char* {
      if (!t->valid_id(id)) return "no such menu item";
      std::string_view p = name;
      // Points into menu_, so it is valid only while send_reply holds mu_. It is null for the
      // root, which therefore ends at "no such property".
      const TrayMenuItem* item = id == 0 ? nullptr : &t->menu_[static_cast<std::size_t>(id - 1)];
      if (p == "label" && item != nullptr) {
        w.open('v', "s");
        w.text(item->text);
        w.close();
      } else if (p == "enabled" && item != nullptr) {
        w.open('v', "b");
        w.basic<int>('b', item->enabled ? 1 : 0);
        w.close();
      } else if (p == "toggle-state" && item != nullptr && item->kind == TrayMenuItem::Kind::Check) {
        w.open('v', "i");
        w.basic<std::int32_t>('i', item->checked ? 1 : 0);
        w.close();
      } else {
        return "no such property";
      }
      return nullptr;
    });
  }

  // The item id a dbusmenu id stands for, or empty.
  std::string item_id_of(int id) {
    // Returns a copy, so the caller can use the id after the lock is gone and the menu has
    // changed.
    std::lock_guard lock(mu_);
    if (id < 1 || static_cast<std::size_t>(id) > menu_.size()) return {};
    return menu_[static_cast<std::size_t>(id - 1)].id;
  }

  static int event(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* t = static_cast<SniTray*>(self);
    std::int32_t id = 0;
    const char* kind = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &kind);
    if (r < 0) return r;
    std::string clicked = std::string_view(kind) == "clicked" ? t->item_id_of(id) : std::string();
    // Answered before the click runs: quitting must not leave the panel
    // waiting for a reply.
    if ((r = sd_bus_reply_method_return(m, "")) < 0) return r;
    (void)sd_bus_flush(t->bus_);
    // mu_ must not be held here: click_item waits for the UI thread, which may itself be in
    // menu_changed() waiting for mu_.
    if (!clicked.empty()) (void)t->tray_.click_item(clicked);
    return 1;
  }

  static int event_group(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* t = static_cast<SniTray*>(self);
    std::vector<std::string> clicks;
    std::vector<std::int32_t> bad;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    for (;;) {
      std::int32_t id = 0;
      const char* kind = nullptr;
      r = sd_bus_message_enter_container(m, 'r', "isvu");
      // 0 marks the end of the array and a negative value a failure; the check after the loop
      // tells them apart.
      if (r <= 0) break;
      if ((r = sd_bus_message_read(m, "is", &id, &kind)) < 0) return r;
      // The event data and timestamp are not used, but sd-bus refuses to leave a container that
      // has not been read to its end.
      if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      std::string item = t->item_id_of(id);
      // Ids that lead to no item go back to the panel. With two entries, clicks on 1 and 5 run the
      // first and return [5].
      if (item.empty()) bad.push_back(id);
      else if (std::string_view(kind) == "clicked") clicks.push_back(item);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    r = sd_bus_message_append_array(reply, 'i', bad.data(), bad.size() * sizeof(std::int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0) return r;
    (void)sd_bus_flush(t->bus_);
    // All ids were resolved before the first click runs, so a click that changes the menu does not
    // shift the targets of the later ones.
    for (const auto& item : clicks) (void)t->tray_.click_item(item);
    return 1;
  }

  // False tells the panel that its layout needs no refresh first; changes are announced through
  // LayoutUpdated instead.
  static int about_to_show(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

  static int about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
    // The two zeros are element counts: both arrays are empty.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    std::string_view p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }

  // sd-bus keeps pointers to these tables, so they must live as long as the connection. As static
  // members their initializers may name the private handlers.
  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  Tray& tray_;
  sd_bus* bus_;
  int wake_fd_ = -1;
  std::string name_;
  std::thread thread_;
  std::uint32_t revision_ = 1;  // bus thread only

  std::mutex mu_;  // guards what follows; never held across a bus call that waits
  TrayImage image_;
  std::string tooltip_;
  bool item_is_menu_ = false;
  std::vector<TrayMenuItem> menu_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::atomic<bool> registered_{false};
  std::atomic<bool> answered_{false};
};

// The offset 0 passes `this` to the handler unchanged. The constant flag lets clients cache the
// values, which holds because the fields behind them are set only in show(), before the export.
#define VOKRA_ITEM_PROPERTY(name, sig) \
  SD_BUS_PROPERTY(name, sig, SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST)

const sd_bus_vtable SniTray::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    VOKRA_ITEM_PROPERTY("Category", "s"),
    VOKRA_ITEM_PROPERTY("Id", "s"),
    VOKRA_ITEM_PROPERTY("Title", "s"),
    VOKRA_ITEM_PROPERTY("Status", "s"),
    VOKRA_ITEM_PROPERTY("WindowId", "i"),
    VOKRA_ITEM_PROPERTY("IconName", "s"),
    VOKRA_ITEM_PROPERTY("IconPixmap", "a(iiay)"),
    VOKRA_ITEM_PROPERTY("OverlayIconName", "s"),
    VOKRA_ITEM_PROPERTY("OverlayIconPixmap", "a(iiay)"),
    VOKRA_ITEM_PROPERTY("AttentionIconName", "s"),
    VOKRA_ITEM_PROPERTY("AttentionIconPixmap", "a(iiay)"),
    VOKRA_ITEM_PROPERTY("AttentionMovieName", "s"),
    VOKRA_ITEM_PROPERTY("ToolTip", "(sa(iiay)ss)"),
    VOKRA_ITEM_PROPERTY("ItemIsMenu", "b"),
    VOKRA_ITEM_PROPERTY("Menu", "o"),
    SD_BUS_METHOD("ContextMenu", "ii", "", SniTray::item_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", SniTray::item_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", SniTray::item_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", SniTray::item_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

#undef VOKRA_ITEM_PROPERTY

// The first signature is what sd-bus checks a call against before the handler runs; it must match
// the reads in the handler, and the second what the handler writes.
const sd_bus_vtable SniTray::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", SniTray::get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", SniTray::get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", SniTray::get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", SniTray::event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", SniTray::event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", SniTray::about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", SniTray::about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_VTABLE_END};

}  // namespace

// The backend keeps a reference to `tray`, which must outlive it. Nothing is shown yet: this only
// connects, and show() does the rest.
std::unique_ptr<TrayBackend> open_status_notifier_tray(Tray& tray) {
  // How the program marks a desktop without a bus, so that nothing starts one.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && std::string_view(address) == "disabled:") {
    log::line("[tray] no session bus (none on this desktop), the tray stays headless");
    return nullptr;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user_with_description(&bus, "vokra-tray");
  if (r < 0) {
    log::line("[tray] no session bus ({}), the tray stays headless", errno_text(r));
    return nullptr;
  }
  // From here the backend owns the connection and closes it in its destructor.
  return std::make_unique<SniTray>(tray, bus);
}

}  // namespace vokra::shell
