// The page channel: what every transport relies on to hand the runtime's
// messages to its page in order, never before the page can take them.

#include "shell/page_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A page thread that delivers only when told, counting the wakes.
struct Page {
    int wakes = 0;
    std::vector<std::string> received;
    PageChannel channel{[this] { return ++wakes, true; }};

    void deliver() {
        channel.deliver([this](const std::string& message) { return received.push_back(message), true; });
    }
};

TEST(PageChannel, MessagesWaitForThePageThenArriveInOrderWithOneWake) {
    Page page;
    page.channel.post("a");
    page.channel.post("b");
    page.deliver();
    EXPECT_THAT(page.received, IsEmpty());
    EXPECT_EQ(page.wakes, 0);

    page.channel.pageLoaded();
    page.channel.post("c");
    EXPECT_EQ(page.wakes, 1) << "one delivery asked for, however many messages wait";
    page.deliver();
    EXPECT_THAT(page.received, ElementsAre("a", "b", "c"));

    page.channel.post("d");
    EXPECT_EQ(page.wakes, 2);
}

TEST(PageChannel, APageThatIsGoneUntilItLoadsAgainGetsWhatWaitedMeanwhile) {
    Page page;
    page.channel.pageLoaded();
    page.channel.pageGone();
    page.channel.post("while loading again");
    page.deliver();
    EXPECT_THAT(page.received, IsEmpty());
    page.channel.pageLoaded();
    page.deliver();
    EXPECT_THAT(page.received, ElementsAre("while loading again"));
}

TEST(PageChannel, AMessageThePageRefusedGoesFirstNextTime) {
    PageChannel channel;
    channel.pageLoaded();
    channel.post("a");
    channel.post("b");
    channel.deliver([](const std::string&) { return false; });
    channel.post("c");
    std::vector<std::string> received;
    channel.deliver([&](const std::string& message) { return received.push_back(message), true; });
    EXPECT_THAT(received, ElementsAre("a", "b", "c"));
}

TEST(PageChannel, ForAnotherPageTheWaitingMessagesAreTakenInOrder) {
    PageChannel channel;
    channel.post("a");
    channel.post("b");
    EXPECT_THAT(channel.takeAll(), ElementsAre("a", "b"));
    EXPECT_THAT(channel.takeAll(), IsEmpty());
}

TEST(PageChannel, AWaitingStreamWakesForAMessageAndEndsWhenTheChannelCloses) {
    PageChannel channel;
    channel.pageLoaded();
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        channel.post("a");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(channel.wait(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    poster.join();

    channel.close();
    channel.post("after the page went");
    EXPECT_FALSE(channel.wait(std::chrono::seconds(10)));
    EXPECT_THAT(channel.takeAll(), IsEmpty());
}

}  // namespace
}  // namespace zorvik::shell
