#pragma once

// The window shell's runtime: bound calls, named stores and named events,
// independent of the window that shows the page. A transport carries the
// JSON protocol between page and runtime:
//
//   page to back end: {"type":"call","id":7,"name":"Launcher.Login","args":["https://host"]}
//                     {"type":"ready"}
//   back end to page: {"type":"reply","id":7,"ok":true,"value":null}
//                     {"type":"reply","id":7,"ok":false,"error":"bad status: 401 Unauthorized"}
//                     {"type":"store","name":"launcherState","value":"STATE_UPDATING"}
//                     {"type":"event","name":"loggedin","data":[]}

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace zorvik::shell {

using Json = nlohmann::json;

// Where the runtime sends messages for the page. post() may be called from
// any thread and must keep the order of calls.
class Transport {
public:
    virtual ~Transport() = default;
    virtual void post(std::string message) = 0;
    // Asks the window to close; callable from any thread.
    virtual void close() = 0;
    // Brings the window to the front; callable from any thread. Gives false
    // when the window is gone. Transports without a window of their own do
    // nothing and give true: the page is still served.
    virtual bool present() { return true; }
};

// A bound operation: takes the JSON argument array, gives the JSON result or
// the error text that rejects the call.
using Binding = std::function<Result<Json>(const Json& args)>;

// A named value shared with the page. Its type is fixed by its initial value.
class SyncStore {
public:
    using Subscriber = std::function<void(const Json& value)>;

    SyncStore(std::string name, Json initial, std::function<void(const std::string&, const Json&)> forward);

    const std::string& name() const { return name_; }

    // Replaces the value, forwards it to the page and calls each subscriber on
    // a task of its own. Fails, changing nothing, for a value of another type.
    Status set(Json value);

    Json get() const;

    void subscribe(Subscriber subscriber);

private:
    const std::string name_;
    const Json::value_t type_;
    std::function<void(const std::string&, const Json&)> forward_;
    mutable std::mutex mutex_;
    Json value_;
    std::vector<Subscriber> subscribers_;
};

// The top-level "type", "id" and "name" of a message from the page, each
// empty where the message has none of that type (a text, an integer, a
// text), and all empty for a text that is no JSON.
struct CallHeader {
    std::string type;
    // Kept as read: an id past the signed 64-bit range is a valid integer
    // to the parser, and the reply must carry it unchanged.
    std::optional<Json> id;
    std::optional<std::string> name;
};

// Reads a message's header without building (or recursing over) what lies
// deeper, so that a call nested too deep to take apart is still answered.
CallHeader readCallHeader(std::string_view text);

class Runtime {
public:
    using EventHandler = std::function<void(const Json& data)>;
    static constexpr std::size_t kEventQueueCapacity = 100;

    Runtime();
    // Waits for the bound calls still running: each posts its reply here.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Sets where messages for the page go. Messages posted before a transport
    // is attached are kept and delivered to it in order. Taking the transport
    // off (nullptr) means its window is gone.
    void attach(Transport* transport);

    void bind(const std::string& name, Binding binding);

    // Handles one message text from the page. Malformed or unknown messages
    // are logged and dropped.
    void receive(std::string_view text);

    // Stores: created once by name; a second creation of the same name fails.
    Result<std::shared_ptr<SyncStore>> createStore(const std::string& name, Json initial);
    std::shared_ptr<SyncStore> store(const std::string& name) const;

    // Events: handlers run on tasks of their own, after the event has been
    // forwarded to the page. emit() blocks only while the queue is full.
    void on(const std::string& name, EventHandler handler);
    void emit(const std::string& name, Json data = Json::array());

    // Closes the window; callable from any thread.
    void quit();

    // Brings the window to the front; callable from any thread. Gives false
    // once the window is gone (this launcher is closing), true while it is
    // there or still to come.
    bool present();

    // Stops the event dispatcher; pending events are dropped.
    void shutdown();

private:
    struct Event {
        std::string name;
        Json data;
    };

    void post(Json message);
    void call(Json message);
    void dispatchEvents();

    mutable std::mutex mutex_;
    Transport* transport_ = nullptr;
    std::vector<std::string> pending_;
    std::map<std::string, Binding, std::less<>> bindings_;
    std::map<std::string, std::shared_ptr<SyncStore>, std::less<>> stores_;
    std::map<std::string, std::vector<EventHandler>, std::less<>> handlers_;
    bool quit_requested_ = false;
    bool window_gone_ = false;

    // Bound calls whose tasks have not finished yet.
    std::mutex calls_mutex_;
    std::condition_variable calls_done_;
    int running_calls_ = 0;

    std::mutex events_mutex_;
    std::condition_variable events_changed_;
    std::deque<Event> events_;
    bool stopping_ = false;
    std::thread dispatcher_;
};

}  // namespace zorvik::shell
