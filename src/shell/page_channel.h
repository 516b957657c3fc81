#pragma once

// The way from the runtime to one page, shared by every transport: messages
// for the page wait until it has loaded, then reach it in the order posted,
// on the page's own thread. A transport supplies only the two things that
// differ: how to ask its page's thread to deliver (wake), and how to send
// one text there (deliver's `send`). A transport whose page thread asks for
// messages itself (a stream that waits for them) uses wait() instead of a
// wake.
//
// Also here, once for every window: the order in which the page's parts
// reach the fixed page.

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvik::shell {

// What each window adds to the fixed page, in this order: the bridge first,
// so that the bound operations exist before anything calls them; then the
// style sheet, so that the styles the interface adds later come after it;
// then the interface.
enum class PagePart { bridge, style, script };
inline constexpr std::array<PagePart, 3> kPageParts = {PagePart::bridge, PagePart::style, PagePart::script};

// A script that adds `css` to the document's head as a <style> element, for
// the windows, which add scripts only.
std::string styleScript(std::string_view css);

// `text` as a JavaScript string literal.
std::string scriptLiteral(std::string_view text);

class PageChannel {
public:
    // Asks the page's thread to call deliver() soon; true when it could.
    // Called from any thread, never under the channel's lock, and only
    // once until deliver() runs.
    using Wake = std::function<bool()>;
    // Page thread: sends one message text to the page; false when it could
    // not, which leaves the message first in line for the next delivery.
    using Send = std::function<bool(const std::string& message)>;

    // Without a wake the page's thread waits for messages itself (wait()).
    explicit PageChannel(Wake wake = nullptr);

    // Any thread: queues `message` for the page; dropped once closed.
    void post(std::string message);

    // Page thread: the page has loaded (and its bridge listens); what
    // waited goes to it.
    void pageLoaded();

    // Page thread: the page is gone until it has loaded again (its process
    // ended); messages wait meanwhile.
    void pageGone();

    // Page thread: sends the waiting messages in order while the page is
    // loaded, until `send` refuses one.
    void deliver(const Send& send);

    // Waits up to `limit` for a message the loaded page can take. False once
    // the channel is closed.
    bool wait(std::chrono::milliseconds limit);

    // Takes the waiting messages out, in order, for another page to have.
    std::deque<std::string> takeAll();

    // The page is gone for good: waiting and later messages are dropped,
    // and wait() gives false at once.
    void close();

private:
    // Asks for a delivery when one can happen and none is asked for yet.
    void wakeLocked(std::unique_lock<std::mutex>& lock);

    const Wake wake_;
    // Held for a whole delivery: two page threads that deliver at once (a
    // stream of a page loaded again, while the old one still runs) never
    // interleave their messages.
    std::mutex delivering_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool loaded_ = false;
    bool woken_ = false;
    bool closed_ = false;
};

}  // namespace zorvik::shell
