#include "shell/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "shell/bind.h"
#include "support/log_capture.h"
#include "support/page_recorder.h"
#include "support/process_helpers.h"

namespace zorvik::shell {
namespace {

using test::PageRecorder;

std::string callText(int id, const std::string& name, Json args) {
    return Json{{"type", "call"}, {"id", id}, {"name", name}, {"args", std::move(args)}}.dump();
}

class RuntimeTest : public ::testing::Test {
protected:
    // The bound lambdas capture the fixture, so they are usable only while it lives. Declared
    // return types matter here: a bare {} deduces nothing, and with Status it stands for success,
    // which the page sees as null.
    void SetUp() override {
        runtime.attach(&page);
        runtime.bind("T.Add", makeBinding<int, int>("T.Add", [this](int a, int b) {
                         ++calls;
                         return a + b;
                     }));
        runtime.bind("T.Greet", makeBinding<std::string, bool>("T.Greet", [this](std::string name, bool loud) {
                         ++calls;
                         return loud ? "HELLO " + name : "hello " + name;
                     }));
        runtime.bind("T.Fail", makeBinding<>("T.Fail", [this]() -> Status {
                         ++calls;
                         return fail("bad status: 401 Unauthorized");
                     }));
        runtime.bind("T.Succeed", makeBinding<>("T.Succeed", [this]() -> Status {
                         ++calls;
                         return {};
                     }));
        runtime.bind("T.Nothing", makeBinding<>("T.Nothing", [this] { ++calls; }));
        // Leaves the counter alone, which is why its row in the table expects 0 calls although the
        // operation runs.
        runtime.bind("T.Value", makeBinding<>("T.Value", []() -> Result<int> { return 7; }));
    }

    void TearDown() override { runtime.attach(nullptr); }

    PageRecorder page;
    Runtime runtime;
    // Atomic because an operation may run on another thread while the test reads the count.
    std::atomic<int> calls{0};
};

TEST_F(RuntimeTest, BoundCallsFollowTheBindingRules) {
    struct Case {
        const char* name;
        std::string operation;
        Json args;
        bool ok;
        Json value;         // when ok
        std::string error;  // when not ok
        int calls;          // whether the operation ran
    };
    // Braces such as {2, 3} become a JSON array, but empty braces would become null, so rows
    // without arguments spell out Json::array(). Error texts count arguments from 1: in {1, 2.5}
    // the fraction is argument 2.
    const Case cases[] = {
        {"result as JSON", "T.Add", {2, 3}, true, 5, "", 1},
        {"texts and booleans convert", "T.Greet", {"ann", true}, true, "HELLO ann", "", 1},
        {"set error rejects with its text", "T.Fail", Json::array(), false, nullptr, "bad status: 401 Unauthorized", 1},
        {"unset error gives null", "T.Succeed", Json::array(), true, nullptr, "", 1},
        {"no result gives null", "T.Nothing", Json::array(), true, nullptr, "", 1},
        {"result of an expected", "T.Value", Json::array(), true, 7, "", 0},
        {"too few arguments", "T.Add", {1}, false, nullptr, "T.Add: expected 2 argument(s), got 1", 0},
        {"too many arguments", "T.Nothing", {1}, false, nullptr, "T.Nothing: expected 0 argument(s), got 1", 0},
        {"text for an integer",
         "T.Add",
         {"1", 2},
         false,
         nullptr,
         "T.Add: argument 1: expected an integer, got string",
         0},
        {"fraction for an integer",
         "T.Add",
         {1, 2.5},
         false,
         nullptr,
         "T.Add: argument 2: expected an integer, got number",
         0},
        {"null for a text",
         "T.Greet",
         {nullptr, true},
         false,
         nullptr,
         "T.Greet: argument 1: expected a string, got null",
         0},
        {"name not bound", "T.Missing", Json::array(), false, nullptr, "unknown binding: T.Missing", 0},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        // Each row takes a fresh id, since the page keeps earlier replies and a reused id could
        // match an old one.
        runtime.receive(callText(++id, c.operation, c.args));
        Json reply = page.reply(id);
        // Stops here when no reply came; indexing a null Json would quietly turn it into an object
        // and blur the failure.
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["ok"], c.ok);
        if (c.ok)
            EXPECT_EQ(reply["value"], c.value);
        else
            EXPECT_EQ(reply["error"], c.error);
        // The operation counts before it returns its result, so the count is settled once the
        // reply is there. Rows refused for their arguments expect 0: conversion fails before the
        // operation starts.
        EXPECT_EQ(calls, c.calls);
    }
}

// The shell's own diagnostics go to standard output only, never to the
// user's log file.
TEST_F(RuntimeTest, MalformedMessagesAreLoggedAndDropped) {
    test::LogCapture capture;
    // Covers text that isn't JSON, JSON that isn't an object, a type that isn't text, and calls
    // whose id is absent or not a number. The byte counts expected below are the lengths of these
    // texts, for example 10 for {"type":5}.
    for (const char* text : {"", "not json", "[1,2]", "{\"type\":5}", "{\"type\":\"call\",\"name\":\"T.Add\"}",
                             "{\"type\":\"unknown\"}", "{\"type\":\"call\",\"id\":\"x\",\"name\":\"T.Add\"}"}) {
        runtime.receive(text);
    }
    // A call without a name still gets a rejection: it has an id to answer.
    runtime.receive(R"({"type":"call","id":99,"args":[]})");
    EXPECT_EQ(page.reply(99)["error"], "call without a name");
    runtime.receive(callText(100, "T.Add", {1, 1}));
    EXPECT_EQ(page.reply(100)["value"], 2);
    // Only ids 99 and 100 were answered; the seven dropped messages sent the page nothing.
    EXPECT_EQ(page.messages().size(), 2u);
    EXPECT_THAT(capture.consoleLines(),
                ::testing::ElementsAre("shell: dropped a malformed message from the page (0 bytes)",
                                       "shell: dropped a malformed message from the page (8 bytes)",
                                       "shell: dropped a malformed message from the page (5 bytes)",
                                       "shell: dropped a malformed message from the page (10 bytes)",
                                       "shell: dropped a call without an id",
                                       "shell: dropped a message of unknown type from the page",
                                       "shell: dropped a call without an id"));
    EXPECT_EQ(capture.text(), "");
}

// A call nested deeper than the reader takes is rejected with its id, so the
// page's promise ends, and the next call works. The id comes back as sent,
// whatever integer it is.
TEST_F(RuntimeTest, DeeplyNestedArgumentsAreRejectedAndTheNextCallWorks) {
    test::LogCapture capture;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* id : {"7", "-9223372036854775808", "18446744073709551615"}) {
        SCOPED_TRACE(id);
        // The id goes in as bare digits, because callText takes an int and couldn't carry the two
        // extremes of the 64-bit range.
        runtime.receive(zorvik::sprintf(R"({"type":"call","id":%s,"name":"T.Add","args":%s})", id, deep));
        // Compared as text: nlohmann takes 18446744073709551615 and -1 for equal.
        Json reply = page.waitFor([&](const Json& m) { return m["type"] == "reply" && m["id"].dump() == id; });
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], "T.Add: json: nesting deeper than 512 levels");
    }
    EXPECT_EQ(page.messages().size(), 3u);
    runtime.receive(callText(8, "T.Add", {2, 3}));
    EXPECT_EQ(page.reply(8)["value"], 5);
}

// The header is read as the parsed message would be: only top-level
// members count, and a member given twice counts as its last value.
TEST(CallHeader, ReadsTheTopLevelMembersAsAParsedMessageHasThem) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string text;
        std::string type;
        std::optional<Json> id;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {R"({"type":"call","id":7,"name":"T.Add","args":)" + deep + "}", "call", Json(7), "T.Add"},
        {R"({"type":"call","id":7,"name":"T.Add","type":5})", "", Json(7), "T.Add"},
        {R"({"type":"call","id":7,"id":"7","name":"T.Add"})", "call", std::nullopt, "T.Add"},
        {R"({"type":"call","id":7,"name":"T.Add","name":[1]})", "call", Json(7), std::nullopt},
        {R"({"args":{"type":"call","id":7,"name":"T.Add"}})", "", std::nullopt, std::nullopt},
        {R"([{"type":"call","id":7,"name":"T.Add"}])", "", std::nullopt, std::nullopt},
        {R"({"type":"call","id":7,"name":"T.Add")", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        CallHeader header = readCallHeader(c.text);
        EXPECT_EQ(header.type, c.type);
        EXPECT_EQ(header.id, c.id);
        EXPECT_EQ(header.name, c.name);
    }
}

TEST_F(RuntimeTest, StoreSetsReachThePageAndEverySubscriberInOrder) {
    auto store = runtime.createStore("launcherUpdateProgress", 0);
    ASSERT_TRUE(store);
    // A name can be taken once; the second attempt fails even though its initial value has the
    // same type.
    EXPECT_FALSE(runtime.createStore("launcherUpdateProgress", 1));

    std::mutex mutex;
    std::vector<int> seen_a, seen_b;
    (*store)->subscribe([&](const Json& v) {
        std::lock_guard lock(mutex);
        seen_a.push_back(v.get<int>());
    });
    (*store)->subscribe([&](const Json& v) {
        std::lock_guard lock(mutex);
        seen_b.push_back(v.get<int>());
    });
    // The repeated 57 checks that setting an equal value again is still delivered.
    for (int value : {10, 57, 57, 100}) ASSERT_TRUE((*store)->set(value));

    Status refused = (*store)->set("57%");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "store launcherUpdateProgress: a value of type string can't replace one of type number");
    // The refused text left the last accepted value in place.
    EXPECT_EQ((*store)->get(), 100);

    std::vector<int> forwarded;
    for (const Json& m : page.messages()) {
        if (m["type"] == "store") {
            EXPECT_EQ(m["name"], "launcherUpdateProgress");
            forwarded.push_back(m["value"].get<int>());
        }
    }
    // Nothing waits before this check, so it holds only if set() has handed the value to the page
    // by the time it returns. The initial 0 and the refused "57%" don't appear.
    EXPECT_EQ(forwarded, (std::vector<int>{10, 57, 57, 100}));

    // Subscribers run on tasks of their own: every value arrives, in any order.
    for (int i = 0; i < 500; ++i) {
        {
            // The lock ends with the inner block, before the sleep, so that subscribers can append
            // in between. The loop gives up after about 5 seconds, 500 rounds of 10 ms.
            std::lock_guard lock(mutex);
            if (seen_a.size() == 4 && seen_b.size() == 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex);
    EXPECT_THAT(seen_a, ::testing::UnorderedElementsAre(10, 57, 57, 100));
    EXPECT_THAT(seen_b, ::testing::UnorderedElementsAre(10, 57, 57, 100));
}

TEST_F(RuntimeTest, EventsReachThePageInOrderAndStartTheirHandlers) {
    std::atomic<int> handled{0};
    runtime.on("tick", [&](const Json& data) { handled += data[0].get<int>(); });
    for (int i = 1; i <= 20; ++i) runtime.emit("tick", Json::array({i}));
    // Event 20 is emitted last, so once it has arrived the earlier ones should have too, and the
    // order can be compared.
    page.waitFor([](const Json& m) { return m["type"] == "event" && m["data"][0] == 20; });

    std::vector<int> order;
    for (const Json& m : page.messages()) {
        if (m["type"] == "event") order.push_back(m["data"][0].get<int>());
    }
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(order, expected);
    // Handlers may finish after the page has seen the events, hence the polling. The sum 1 + 2 +
    // ... + 20 is 210, whatever order they run in.
    for (int i = 0; i < 500 && handled != 210; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handled, 210);
}

TEST_F(RuntimeTest, FullEventQueueBlocksTheEmitterUntilThereIsRoom) {
    page.hold();  // The dispatcher blocks on the first event it forwards.
    runtime.emit("e");
    // One event is stuck with the dispatcher and these fill the queue behind it. Should the
    // dispatcher be slow to take the first, the last of these emits waits until it has, so the
    // queue ends up full either way.
    for (std::size_t i = 0; i < Runtime::kEventQueueCapacity; ++i) runtime.emit("e");

    std::atomic<bool> returned{false};
    std::thread emitter([&] {
        runtime.emit("last");
        returned = true;
    });
    // Gives the emitter time to reach the full queue; a call that didn't block would have set the
    // flag by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    // Must come before join(): the emitter can't return until the dispatcher moves on and makes
    // room.
    page.release();
    emitter.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(page.waitFor([](const Json& m) { return m["name"] == "last"; }).is_null());
}

TEST_F(RuntimeTest, QuitClosesTheWindowEvenWhenAskedBeforeItExists) {
    Runtime early;
    // No transport is attached yet, so the request has to be remembered and carried out by the
    // later attach().
    early.quit();
    PageRecorder later;
    early.attach(&later);
    EXPECT_TRUE(later.closed());
    // The recorder is declared after the runtime and so destroyed first; detaching keeps the
    // runtime from holding a pointer to it.
    early.attach(nullptr);

    runtime.quit();
    EXPECT_TRUE(page.closed());
}

// What a later start of the launcher is told: the window is there or still to
// come, until the window's transport has been taken off for good.
TEST_F(RuntimeTest, PresentSaysWhetherTheWindowIsStillThere) {
    Runtime starting;
    EXPECT_TRUE(starting.present()) << "before its window exists";
    PageRecorder windowless;
    starting.attach(&windowless);
    EXPECT_TRUE(starting.present()) << "a transport without a window of its own";
    starting.attach(nullptr);
    // No transport is attached here, just as at the start, yet the answer differs: the runtime
    // must tell "not yet attached" from "taken off".
    EXPECT_FALSE(starting.present()) << "after the window is gone";
    starting.attach(&windowless);
    EXPECT_TRUE(starting.present()) << "with a transport again";
    starting.attach(nullptr);
}

// A call still running when its runtime goes: the runtime waits for it, so
// that the call's reply never lands in a runtime that is gone.
TEST(Runtime, ARuntimeWaitsForItsRunningCallsBeforeItGoes) {
    std::atomic<bool> finished = false;
    {
        Runtime runtime;
        runtime.bind("T.Slow", [&finished](const Json&) -> Result<Json> {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
            return Json(1);
        });
        runtime.receive(callText(1, "T.Slow", Json::array()));
    }
    EXPECT_TRUE(finished) << "the runtime went while its call still ran";
}

#ifndef _WIN32
// A call for which no thread can be started, in a child process under a
// user of its own whose process limit is reached: the page gets a failed
// reply, the runtime can still go (it waits for no call that never ran), and
// the process lives on. The limit binds only users other than root, and only
// root can become one.
TEST(Runtime, ACallWithoutAThreadIsAnsweredAsFailed) {
    if (std::optional<std::string> why = test::whyNoChildAsAnotherUser()) GTEST_SKIP() << *why;
    int reply_pipe[2];
    ASSERT_EQ(::pipe(reply_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(reply_pipe[0]);
        // A user no other process has: the limit counts this process and the
        // runtime's event thread, and nothing more can start.
        if (!test::becomeAnotherUserWithProcessLimit(2)) ::_exit(2);
        std::string reply;
        {
            PageRecorder page;
            Runtime runtime;
            runtime.attach(&page);
            runtime.bind("T.Add", makeBinding<int, int>("T.Add", [](int a, int b) { return a + b; }));
            runtime.receive(callText(1, "T.Add", {1, 2}));
            reply = page.reply(1).dump();
            runtime.attach(nullptr);
        }
        const bool written = ::write(reply_pipe[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(reply_pipe[1]);
    std::string reply;
    char buffer[512];
    for (ssize_t got; (got = ::read(reply_pipe[0], buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(reply_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_FALSE(reply.empty());
    Json answer = Json::parse(reply, nullptr, false);
    EXPECT_EQ(answer.value("ok", true), false) << reply;
    EXPECT_EQ(answer.value("error", ""), "T.Add: cannot start a task: Resource temporarily unavailable") << reply;
}
#endif

}  // namespace
}  // namespace zorvik::shell
