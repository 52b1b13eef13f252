// Which running session gives its place to a new start, with the server's own
// timings: a dictation streams in real time, 32,000 bytes a second.
#include <gtest/gtest.h>

#include "server_impl.h"

namespace vokra::server::test {
namespace {

using namespace std::chrono_literals;

TEST(SessionPlaces, OnlyASessionFarBelowRealTimeAfterItsGraceGivesWay) {
  struct Case {
    const char* label;
    std::chrono::milliseconds age;
    std::uint64_t bytes;
    bool stopped;
    bool gives_way;
  };
  const Timings timings;
  for (const Case c : {
           Case{"real time for a minute", 60s, 32000 * 60, false, false},
           Case{"half of real time", 60s, 16000 * 60, false, false},
           Case{"a quarter of real time", 20s, 8000 * 20, false, false},
           Case{"just under a quarter of real time", 20s, 7999 * 20, false, true},
           Case{"silent inside its 10 s grace", 9900ms, 0, false, false},
           Case{"silent just past its grace", 10100ms, 0, false, true},
           Case{"silent for a minute after its stop", 60s, 0, true, false},
       }) {
    SCOPED_TRACE(c.label);
    RunningSessions sessions;
    auto audio = std::make_shared<RunningSessions::Audio>();
    audio->bytes = c.bytes;
    audio->stopped = c.stopped;
    bool ended = false;
    sessions.add(audio, [&ended] { ended = true; });
    EXPECT_EQ(sessions.end_slowest(timings.session_grace, timings.session_min_rate, RunningSessions::Room::place,
                                   std::nullopt, audio->started + c.age),
              c.gives_way);
    EXPECT_EQ(ended, c.gives_way);
  }
}

TEST(SessionPlaces, TheSlowestOfSeveralGivesWayAndOnlyOnce) {
  const Timings timings;
  RunningSessions sessions;
  const auto now = RunningSessions::Clock::now();
  std::vector<int> ended;
  for (int i = 0; i < 3; ++i) {
    auto audio = std::make_shared<RunningSessions::Audio>();
    audio->started = now - 30s;
    audio->bytes = std::vector<std::uint64_t>{4000, 1000, 6000}[i] * 30;
    sessions.add(audio, [&ended, i] { ended.push_back(i); });
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sessions.end_slowest(timings.session_grace, timings.session_min_rate, RunningSessions::Room::place,
                                     std::nullopt, now));
  }
  EXPECT_EQ(ended, (std::vector<int>{1, 0}));
}

// A session asking for a decoder is given one only by a slow session that
// holds one, never by itself.
TEST(SessionPlaces, OnlyASlowSessionHoldingADecoderGivesItUp) {
  const Timings timings;
  RunningSessions sessions;
  const auto now = RunningSessions::Clock::now();
  std::vector<int> ended;
  std::vector<RunningSessions::Id> ids;
  std::vector<std::shared_ptr<RunningSessions::Audio>> audio;
  for (int i = 0; i < 3; ++i) {
    audio.push_back(std::make_shared<RunningSessions::Audio>());
    audio.back()->started = now - 30s;
    audio.back()->bytes = std::vector<std::uint64_t>{100, 1000, 2000}[i];  // all far below the rate
    audio.back()->decoders = i == 0 ? 0 : 1;
    ids.push_back(sessions.add(audio.back(), [&ended, i] { ended.push_back(i); }));
  }
  const auto decoder = [&](std::optional<RunningSessions::Id> except) {
    return sessions.end_slowest(timings.session_grace, timings.session_min_rate, RunningSessions::Room::decoder,
                                except, now);
  };
  EXPECT_TRUE(decoder(ids[2]));
  EXPECT_FALSE(decoder(ids[2])) << "the asking session gave its own decoder";
  EXPECT_EQ(ended, (std::vector<int>{1})) << "the slowest session holds no decoder; the next slowest gave one";
}

// Which WebSocket that never sent a message gives way when sockets run out,
// with the server's own grace: one silent past it (no client that keeps its
// socket for dictation is) goes first, oldest first; then the newest, so a
// flood takes its places from itself and not from a client there before it.
// One starting a session may not go.
TEST(SocketPlaces, SilentSocketsPastTheirGraceGoOldestFirstThenTheNewest) {
  const Timings timings;
  Evictables silent;
  const auto now = Evictables::Clock::now();
  std::vector<int> gone;
  const std::vector<std::chrono::milliseconds> ages = {60s, 50s, timings.silent_grace, 30s, 5s, 1s};
  for (int i = 0; i < static_cast<int>(ages.size()); ++i) {
    Evictables::MayGo may_go;
    if (i == 1) may_go = [] { return false; };
    silent.add([&gone, i] { gone.push_back(i); }, may_go, now - ages[i]);
  }
  while (silent.evict_stale_else_newest(timings.silent_grace, now)) {
  }
  EXPECT_EQ(gone, (std::vector<int>{0, 2, 5, 4, 3}));
}

// A socket read one message of the largest size the server takes, then idles:
// what the message took is given back, while everyday messages keep theirs.
TEST(SocketMemory, AReadBufferKeepsLittleOnceALargeMessageIsHandled) {
  const Limits limits;
  for (const std::size_t message : {std::size_t{4} << 10, std::max(limits.max_binary_frame, limits.max_text_frame)}) {
    SCOPED_TRACE(message);
    beast::flat_buffer buffer;
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(message), boost::asio::buffer(std::string(message, 'x'))));
    const std::size_t before = buffer.capacity();
    consume_message(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_LE(buffer.capacity(), kKeptReadBuffer);
    if (before <= kKeptReadBuffer) {
      EXPECT_EQ(buffer.capacity(), before) << "a small message's room is kept for the next";
    }
  }
}

}  // namespace
}  // namespace vokra::server::test
