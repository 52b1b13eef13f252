// Cost of one keyboard hook callback (the system drops a hook that takes
// longer than its time-out, about 1 s by default) and the latency from a key
// press on the simulated desktop to the ptt-down event leaving the native side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "benchmark_main.h"
#include "fake_app.h"
#include "keyboard/hook_manager.h"
#include "keyboard/hook_procs.h"
#include "platform/sim/sim_desktop.h"

using namespace vokra;
using namespace vokra::win;

namespace {

// Runs the procedure on this thread as the hook thread would, with a live
// channel drained by a dispatcher-like reader.
struct DirectHook {
  std::shared_ptr<platform::sim::SimDesktop> sim = platform::sim::SimDesktop::create(platform::system_clock());
  testing::FakeApp app;
  std::shared_ptr<keyboard::PttBinding> binding;
  std::thread reader;

  explicit DirectHook(const std::string& ptt) {
    binding = keyboard::make_binding(&app, sim, keyboard::default_thread_starter(), ptt, "AltRight", "F9");
    auto [tx, rx] = keyboard::make_hook_channel();
    reader = std::thread([rx = std::move(rx)]() mutable {
      while (auto e = rx.recv()) {
        if (e->kind == keyboard::HookEvent::Shutdown) break;
      }
    });
    auto& slots = keyboard::hook_thread_slots();
    slots.desktop = sim.get();
    slots.binding = binding;
    slots.sender = tx;
  }
  ~DirectHook() {
    auto& slots = keyboard::hook_thread_slots();
    keyboard::send_counted(slots.sender, keyboard::HookEvent{keyboard::HookEvent::Shutdown});
    slots = keyboard::HookThreadSlots{};
    reader.join();
  }
  LRESULT key(DWORD vk, bool down) {
    KBDLLHOOKSTRUCT kb{vk, 0x1D, 0, 0, 0};
    return keyboard::keyboard_hook_proc(HC_ACTION, down ? WM_KEYDOWN : WM_KEYUP, reinterpret_cast<LPARAM>(&kb));
  }
};

void BM_HookProcUnboundKey(benchmark::State& state) {
  DirectHook h("ControlLeft+KeyQ");
  for (auto _ : state) benchmark::DoNotOptimize(h.key('A', (state.iterations() & 1) == 0));
}
BENCHMARK(BM_HookProcUnboundKey);

// A full press and release of a two-key binding: four callbacks, two of them
// sending to the dispatcher.
void BM_HookProcPressAndRelease(benchmark::State& state) {
  DirectHook h("ControlLeft+KeyQ");
  for (auto _ : state) {
    h.key(VK_LCONTROL, true);
    h.key('Q', true);
    h.key('Q', false);
    h.key(VK_LCONTROL, false);
  }
  state.SetItemsProcessed(state.iterations() * 4);
  state.counters["max_callback_us"] = static_cast<double>(keyboard::keyboard_status().max_callback_duration_us.load());
}
BENCHMARK(BM_HookProcPressAndRelease);

// Key-down on the desktop (hook thread, dispatcher, JSON payload) until the
// App is asked to emit ptt-down; real threads and the system clock.
void BM_KeyDownToPttDown(benchmark::State& state) {
  auto sim = platform::sim::SimDesktop::create(platform::system_clock());
  sim->set_foreground(sim->add_app({}));
  testing::FakeApp app;
  keyboard::KeyboardHookManager mgr(sim);
  mgr.start(app, "ControlRight", "", "");
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    sim->key_down(VK_RCONTROL);
    app.wait_for("ptt-down", ++n);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    sim->key_up(VK_RCONTROL);
    app.wait_for("ptt-up", n);
  }
  mgr.stop();
}
BENCHMARK(BM_KeyDownToPttDown)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vokra::bench::sized(2000, 1));

}  // namespace

VOKRA_BENCHMARK_MAIN()
