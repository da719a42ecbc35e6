/*
 * Tests the two channel kinds. The bounded queue has any number of senders. A failed try_send
 * hands back the refused message, with kFull at capacity and kClosed once the receiver is gone.
 * Messages arrive in order for each sender. receive_blocking returns empty only once every sender
 * is gone and the queue is drained, and assigning over a sender releases its old channel. The
 * one-shot reply channel delivers one value across threads. A wait ends without a value at its
 * deadline or when the sender is dropped. Send fails after a reply or once the receiver is gone,
 * and default-constructed ends neither block nor crash.
 */
#include "base/channel/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::channel {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(BoundedChannel, TrySendRefusesWhenFullOrClosedAndHandsTheMessageBack) {
  // unique_ptr messages show that a refused message comes back intact. A successful try_send
  // returns an empty result, hence EXPECT_FALSE.
  auto [sender, receiver] = bounded_channel<std::unique_ptr<int>>(2);
  EXPECT_FALSE(sender.try_send(std::make_unique<int>(1)));
  EXPECT_FALSE(sender.try_send(std::make_unique<int>(2)));

  auto full = sender.try_send(std::make_unique<int>(3));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, TrySendErrorKind::kFull);
  ASSERT_NE(full->message, nullptr);
  EXPECT_EQ(*full->message, 3);

  // Taking one out makes room for exactly one more.
  EXPECT_EQ(**receiver.receive_blocking(), 1);
  // The queue now holds 2 and 4, so 5 is refused as full.
  EXPECT_FALSE(sender.try_send(std::make_unique<int>(4)));
  EXPECT_TRUE(sender.try_send(std::make_unique<int>(5)));

  { auto gone = std::move(receiver); }
  // The queue is still full, yet the error is kClosed: a missing receiver is reported before a
  // full queue.
  auto closed = sender.try_send(std::make_unique<int>(6));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, TrySendErrorKind::kClosed);
  ASSERT_NE(closed->message, nullptr);
  EXPECT_EQ(*closed->message, 6);
}

TEST(BoundedChannel, ReceivesInOrderAndEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = bounded_channel<std::string>(8);
  // The copy is a second sender on the same channel, and the receiver ends only once both are
  // gone.
  std::optional<Sender<std::string>> copy = sender;
  EXPECT_FALSE(sender.try_send("a"));
  EXPECT_FALSE(copy->try_send("b"));
  EXPECT_FALSE(sender.try_send("c"));
  copy.reset();
  { auto last = std::move(sender); }
  // Queued before the last sender left, so still delivered.
  for (const char* expected : {"a", "b", "c"}) {
    auto message = receiver.receive_blocking();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, expected);
  }
  // With no senders left and the queue drained, receive_blocking returns empty instead of waiting.
  EXPECT_FALSE(receiver.receive_blocking());
}

TEST(BoundedChannel, BlockedReceiverWakesForMessagesAndForTheLastSendersLeaving) {
  // A capacity of 4 against 4000 messages keeps the producers hitting kFull and the receiver
  // waking up again and again.
  auto [sender, receiver] = bounded_channel<int>(4);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender, so the receive loop can end only after every producer
    // has finished.
    producers.emplace_back([p, own = sender]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        // The value encodes its producer: producer 2's message 345 is 2345, and 2345 / 1000 gives
        // back 2.
        int message = p * kPerProducer + i;
        // The refused message is taken back and retried until the queue has room.
        while (auto refused = own.try_send(message)) {
          ASSERT_EQ(refused->kind, TrySendErrorKind::kFull);
          message = refused->message;
          std::this_thread::yield();
        }
      }
    });
  }
  { auto gone = std::move(sender); }
  std::vector<int> last_seen(kProducers, -1);
  int received = 0;
  while (auto message = receiver.receive_blocking()) {
    const int producer = *message / kPerProducer;
    // Only each producer's own order is checked; the producers may interleave freely.
    EXPECT_GT(*message, last_seen[producer]) << "one producer's messages out of order";
    last_seen[producer] = *message;
    ++received;
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
}

TEST(BoundedChannel, AssigningOverASenderReleasesTheOldChannel) {
  auto [first_sender, first_receiver] = bounded_channel<int>(1);
  auto [second_sender, second_receiver] = bounded_channel<int>(1);
  // first_sender now feeds the second channel. The first channel then has no sender left, so its
  // receiver returns empty at once.
  first_sender = second_sender;
  EXPECT_FALSE(first_receiver.receive_blocking());
  EXPECT_FALSE(first_sender.try_send(7));
  // The 7 went to the second channel.
  EXPECT_EQ(second_receiver.receive_blocking(), 7);
}

TEST(ReplyChannel, DeliversTheValueFromAnotherThread) {
  auto [sender, receiver] = reply_channel<std::string>();
  // send returns true while the receiver is still there to take the value.
  std::thread replier([sender = std::move(sender)]() mutable { EXPECT_TRUE(sender.send("done")); });
  EXPECT_EQ(receiver.receive_with_deadline(steady_clock::now() + 60s), "done");
  replier.join();
}

TEST(ReplyChannel, WaitEndsWithoutAValue) {
  struct Case {
    std::string name;
    bool drop_sender;
  };
  // Two ways a bounded wait can end without a value.
  const Case cases[] = {{"deadline passes", false}, {"sender dropped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = reply_channel<int>();
    std::optional<ReplySender<int>> held(std::move(sender));
    if (c.drop_sender) held.reset();
    const auto start = steady_clock::now();
    // A dropped sender ends the wait long before this deadline.
    const auto deadline = start + (c.drop_sender ? 60s : 50ms);
    EXPECT_EQ(receiver.receive_with_deadline(deadline), std::nullopt);
    if (!c.drop_sender) {
      // With the sender still held, the receive waits out the full 50 ms.
      EXPECT_GE(steady_clock::now(), deadline);
    } else {
      EXPECT_LT(steady_clock::now(), deadline);
    }
  }
}

TEST(ReplyChannel, BlockingReceiveEndsWhenTheSenderIsDroppedOnAnotherThread) {
  auto [sender, receiver] = reply_channel<int>();
  // The sender is destroyed on another thread while the receiver waits, and that must wake the
  // receiver.
  std::thread dropper([sender = std::move(sender)] {});
  EXPECT_EQ(receiver.receive_blocking(), std::nullopt);
  dropper.join();
}

TEST(ReplyChannel, SendFailsOnceTheReceiverIsGoneOrAReplyWasSent) {
  {
    auto [sender, receiver] = reply_channel<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
  }
  {
    auto [sender, receiver] = reply_channel<int>();
    EXPECT_TRUE(sender.send(1));
    // Even before anything is received, a second reply is refused.
    EXPECT_FALSE(sender.send(2));
    EXPECT_EQ(receiver.receive_blocking(), 1);
    EXPECT_FALSE(sender.send(3)) << "a one-shot channel took a second reply";
    // A deadline of now makes the receive a poll that does not wait.
    EXPECT_EQ(receiver.receive_with_deadline(steady_clock::now()), std::nullopt)
        << "the one reply came out twice";
  }
}

TEST(ReplyChannel, AssigningOverAnEndReleasesTheOldChannel) {
  {
    auto [sender, receiver] = reply_channel<int>();
    auto [other_sender, other_receiver] = reply_channel<int>();
    // Move-assigning releases the sender's old channel, whose receiver is still held.
    sender = std::move(other_sender);
    // The first channel's sender is gone: its receiver must not wait for the deadline.
    EXPECT_EQ(receiver.receive_with_deadline(steady_clock::now() + 60s), std::nullopt);
  }
  {
    auto [sender, receiver] = reply_channel<int>();
    auto [other_sender, other_receiver] = reply_channel<int>();
    receiver = std::move(other_receiver);
    EXPECT_FALSE(sender.send(1)) << "the first channel's receiver is gone";
    EXPECT_TRUE(other_sender.send(2));
    EXPECT_EQ(receiver.receive_blocking(), 2);
  }
}

TEST(ReplyChannel, EmptyEndsNeitherCrashNorWait) {
  // Default-constructed ends belong to no channel.
  ReplySender<int> sender;
  ReplyReceiver<int> receiver;
  EXPECT_FALSE(sender.send(1));
  EXPECT_EQ(receiver.receive_blocking(), std::nullopt);
  EXPECT_EQ(receiver.receive_with_deadline(steady_clock::now() + 60s), std::nullopt);
  Receiver<int> queue;
  EXPECT_EQ(queue.receive_blocking(), std::nullopt);
}

}  // namespace
}  // namespace vandrel::channel
