/*
 * Tests the one-shot channel. make_one_shot_channel returns a sender and a receiver that can be
 * moved to different threads. The first send succeeds and any later send returns false. wait
 * blocks until a message arrives, or returns nullopt once the sender is destroyed without sending,
 * and sending to a receiver that is gone returns false.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/app/channel.h"

namespace korvi::platform {
namespace {

TEST(OneShotChannel, TheMessageCrossesThreadsOnce) {
  auto [sender, receiver] = make_one_shot_channel<std::string>();
  // The sender is moved into the thread, so only that thread can send.
  std::thread sending([sender = std::move(sender)]() mutable {
    EXPECT_TRUE(sender.send("first"));
    EXPECT_FALSE(sender.send("second"));
  });
  EXPECT_EQ(receiver.wait(), std::optional<std::string>("first"));
  sending.join();
}

TEST(OneShotChannel, ASenderDroppedWithoutAMessageWakesTheReceiverWithNone) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  std::thread dropping([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Moving the sender into a local destroys it when the lambda ends, after the delay, without
    // ever sending.
    auto gone = std::move(sender);
  });
  EXPECT_EQ(receiver.wait(), std::nullopt);
  dropping.join();
}

TEST(OneShotChannel, AMessageForAReceiverThatIsGoneIsDropped) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace korvi::platform
