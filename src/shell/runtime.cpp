#include "shell/runtime.h"

#include <optional>

#include "core/json.h"
#include "core/log.h"
#include "shell/task.h"

namespace zorvik::shell {
namespace {

// Integers of either sign are one type to the page.
Json::value_t kindOf(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
            return Json::value_t::number_integer;
        default:
            return value.type();
    }
}

// Reads only the top-level members of a message, at any nesting depth and
// without building (or recursing over) what lies deeper: the parser itself
// keeps its own stack. A member given twice counts as its last value, as in
// a parsed message.
class CallHeaderReader : public nlohmann::json_sax<Json> {
public:
    bool null() override { return scalar(Json()); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(value); }
    bool binary(binary_t&) override { return scalar(Json()); }
    bool start_object(std::size_t) override { return container(); }
    bool key(string_t& name) override {
        if (depth_ == 1) key_ = name;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return container(); }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    const CallHeader& header() const { return header_; }

private:
    bool scalar(const Json& value) {
        if (depth_ != 1) return true;
        if (key_ == "type") header_.type = value.is_string() ? value.get<std::string>() : std::string();
        if (key_ == "id") header_.id = value.is_number_integer() ? std::optional(value) : std::nullopt;
        if (key_ == "name") header_.name = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
        return true;
    }

    // A list or an object as a top-level member's value replaces what the
    // member held.
    bool container() {
        if (depth_ == 1) scalar(Json::object());
        ++depth_;
        return true;
    }

    int depth_ = 0;
    std::string key_;
    CallHeader header_;
};

}  // namespace

CallHeader readCallHeader(std::string_view text) {
    CallHeaderReader reader;
    try {
        if (!Json::sax_parse(text, &reader)) return {};
    } catch (const Json::exception&) {
        return {};
    }
    return reader.header();
}

SyncStore::SyncStore(std::string name, Json initial, std::function<void(const std::string&, const Json&)> forward)
    : name_(std::move(name)), type_(kindOf(initial)), forward_(std::move(forward)), value_(std::move(initial)) {}

Status SyncStore::set(Json value) {
    if (kindOf(value) != type_) {
        return failf("store %s: a value of type %s can't replace one of type %s", name_, value.type_name(),
                     Json(type_).type_name());
    }
    std::vector<Subscriber> subscribers;
    {
        // Forwarding under the lock keeps the page's values in the order set.
        std::lock_guard lock(mutex_);
        value_ = value;
        forward_(name_, value_);
        subscribers = subscribers_;
    }
    for (Subscriber& subscriber : subscribers) {
        if (Status started = startTask([subscriber = std::move(subscriber), value] { subscriber(value); }); !started) {
            logf("shell: store %s: a subscriber missed a value: %s", name_, started.error().text());
        }
    }
    return {};
}

Json SyncStore::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void SyncStore::subscribe(Subscriber subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
}

Runtime::Runtime() : dispatcher_([this] { dispatchEvents(); }) {}

Runtime::~Runtime() {
    shutdown();
    std::unique_lock lock(calls_mutex_);
    calls_done_.wait(lock, [this] { return running_calls_ == 0; });
}

void Runtime::attach(Transport* transport) {
    std::lock_guard lock(mutex_);
    // A transport taken off for good leaves no window behind.
    if (transport == nullptr && transport_ != nullptr) window_gone_ = true;
    transport_ = transport;
    if (transport_ == nullptr) return;
    window_gone_ = false;
    for (std::string& message : pending_) transport_->post(std::move(message));
    pending_.clear();
    if (quit_requested_) transport_->close();
}

void Runtime::post(Json message) {
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    if (transport_ != nullptr) {
        transport_->post(std::move(text));
    } else {
        pending_.push_back(std::move(text));
    }
}

void Runtime::bind(const std::string& name, Binding binding) {
    std::lock_guard lock(mutex_);
    bindings_[name] = std::move(binding);
}

void Runtime::receive(std::string_view text) {
    Result<Json> parsed = parseJson<Json>(text);
    if (!parsed) {
        // Well-formed but nested too deep to take apart: the call is still
        // answered, so that the page's promise doesn't wait forever.
        if (CallHeader header = readCallHeader(text); header.type == "call" && header.id && header.name) {
            post(Json{{"type", "reply"},
                      {"id", *header.id},
                      {"ok", false},
                      {"error", sprintf("%s: %s", *header.name, parsed.error())}});
            return;
        }
        consolef("shell: dropped a malformed message from the page (%d bytes)", static_cast<int>(text.size()));
        return;
    }
    Json& message = *parsed;
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        consolef("shell: dropped a malformed message from the page (%d bytes)", static_cast<int>(text.size()));
        return;
    }
    const std::string& type = message["type"].get_ref<const std::string&>();
    if (type == "call") {
        call(std::move(message));
    } else if (type == "ready") {
        // The page's bridge is listening: nothing for the runtime to do, but
        // the start-up benchmark's probe times the page by it.
    } else {
        consolef("shell: dropped a message of unknown type from the page");
    }
}

void Runtime::call(Json message) {
    if (!message.contains("id") || !message["id"].is_number_integer()) {
        consolef("shell: dropped a call without an id");
        return;
    }
    Json id = message["id"];
    auto reject = [this, &id](const std::string& text) {
        post(Json{{"type", "reply"}, {"id", id}, {"ok", false}, {"error", text}});
    };
    if (!message.contains("name") || !message["name"].is_string()) return reject("call without a name");
    std::string name = message["name"];
    Json args = message.contains("args") ? message["args"] : Json::array();
    if (!args.is_array()) return reject(name + ": arguments must be an array");

    Binding binding;
    {
        std::lock_guard lock(mutex_);
        auto it = bindings_.find(name);
        if (it != bindings_.end()) binding = it->second;
    }
    if (!binding) return reject("unknown binding: " + name);

    {
        std::lock_guard lock(calls_mutex_);
        ++running_calls_;
    }
    Status started = startTask([this, binding = std::move(binding), args = std::move(args), id, name] {
        Result<Json> result = [&]() -> Result<Json> {
            try {
                return binding(args);
            } catch (const std::exception& e) {
                consolef("shell: %s failed: %s", name, e.what());
                return failf("%s: internal error", name);
            }
        }();
        if (result) {
            post(Json{{"type", "reply"}, {"id", id}, {"ok", true}, {"value", std::move(*result)}});
        } else {
            post(Json{{"type", "reply"}, {"id", id}, {"ok", false}, {"error", result.error().text()}});
        }
        // The last use of the runtime: its destructor may go on once this
        // count is down.
        std::lock_guard lock(calls_mutex_);
        if (--running_calls_ == 0) calls_done_.notify_all();
    });
    if (!started) {
        // The call never ran: the page hears so rather than wait for ever.
        logf("shell: %s: %s", name, started.error().text());
        post(Json{{"type", "reply"}, {"id", id}, {"ok", false}, {"error", name + ": " + started.error().text()}});
        std::lock_guard lock(calls_mutex_);
        if (--running_calls_ == 0) calls_done_.notify_all();
    }
}

Result<std::shared_ptr<SyncStore>> Runtime::createStore(const std::string& name, Json initial) {
    std::lock_guard lock(mutex_);
    if (stores_.contains(name)) return failf("store %s exists already", name);
    auto forward = [this](const std::string& store_name, const Json& value) {
        post(Json{{"type", "store"}, {"name", store_name}, {"value", value}});
    };
    auto store = std::make_shared<SyncStore>(name, std::move(initial), forward);
    stores_[name] = store;
    return store;
}

std::shared_ptr<SyncStore> Runtime::store(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(name);
    return it == stores_.end() ? nullptr : it->second;
}

void Runtime::on(const std::string& name, EventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[name].push_back(std::move(handler));
}

void Runtime::emit(const std::string& name, Json data) {
    std::unique_lock lock(events_mutex_);
    events_changed_.wait(lock, [this] { return events_.size() < kEventQueueCapacity || stopping_; });
    if (stopping_) return;
    events_.push_back(Event{name, std::move(data)});
    events_changed_.notify_all();
}

void Runtime::dispatchEvents() {
    for (;;) {
        Event event;
        {
            std::unique_lock lock(events_mutex_);
            events_changed_.wait(lock, [this] { return !events_.empty() || stopping_; });
            if (stopping_) return;
            event = std::move(events_.front());
            events_.pop_front();
            events_changed_.notify_all();
        }
        post(Json{{"type", "event"}, {"name", event.name}, {"data", event.data}});
        std::vector<EventHandler> handlers;
        {
            std::lock_guard lock(mutex_);
            if (auto it = handlers_.find(event.name); it != handlers_.end()) handlers = it->second;
        }
        for (EventHandler& handler : handlers) {
            if (Status started = startTask([handler = std::move(handler), data = event.data] { handler(data); });
                !started) {
                logf("shell: event %s: a handler missed it: %s", event.name, started.error().text());
            }
        }
    }
}

void Runtime::quit() {
    std::lock_guard lock(mutex_);
    quit_requested_ = true;
    if (transport_ != nullptr) transport_->close();
}

bool Runtime::present() {
    std::lock_guard lock(mutex_);
    if (transport_ != nullptr) return transport_->present();
    return !window_gone_;
}

void Runtime::shutdown() {
    {
        std::lock_guard lock(events_mutex_);
        stopping_ = true;
        events_changed_.notify_all();
    }
    if (dispatcher_.joinable()) dispatcher_.join();
}

}  // namespace zorvik::shell
