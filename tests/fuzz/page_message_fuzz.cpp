// Hands arbitrary message texts from the page to the shell's runtime, with a
// few typed bindings in place so that calls reach argument conversion. Every
// call with an integer id gets exactly one reply carrying that id, nothing
// else gets an answer, and every message for the page is valid JSON; a
// typed binding that runs got its arguments unchanged.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "fuzz_support.h"
#include "shell/bind.h"
#include "shell/runtime.h"

namespace {

using namespace zorvik;
using shell::Json;

// Keeps what the runtime posts, in order.
class Recorder final : public shell::Transport {
public:
    void post(std::string message) override {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        changed_.notify_all();
    }
    void close() override {}

    // Waits up to `limit` until at least `count` messages came; gives all.
    std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
        return messages_;
    }

    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
};

Recorder& recorder() {
    static auto* instance = new Recorder();
    return *instance;
}

// Lives as long as the process: tasks of bound calls may still be finishing
// when the fuzzer ends.
shell::Runtime& runtime() {
    static shell::Runtime* instance = [] {
        auto* runtime = new shell::Runtime();
        runtime->attach(&recorder());
        runtime->bind("Fuzz.Typed",
                      shell::makeBinding<std::string, bool, int, std::uint16_t, std::int64_t, std::uint64_t>(
                          "Fuzz.Typed", [](std::string text, bool flag, int small, std::uint16_t port,
                                           std::int64_t wide, std::uint64_t size) {
                              return Json::array({text, flag, small, port, wide, size});
                          }));
        runtime->bind("Fuzz.Number", shell::makeBinding<double, float, Json>(
                                         "Fuzz.Number", [](double wide, float narrow, Json any) -> Result<Json> {
                                             if (any.is_string() && any.get_ref<const std::string&>() == "fail")
                                                 return fail("refused by the binding");
                                             if (any.is_string() && any.get_ref<const std::string&>() == "throw")
                                                 throw std::runtime_error("thrown by the binding");
                                             return Json::array({wide, narrow, std::move(any)});
                                         }));
        runtime->bind("Fuzz.Nothing", shell::makeBinding<>("Fuzz.Nothing", [] {}));
        return runtime;
    }();
    return *instance;
}

// The id of the reply a message must get: a call's integer "id", read as
// the runtime reads it, so that messages nested too deep to parse count too.
std::optional<Json> expectedReplyId(const shell::CallHeader& header) {
    if (header.type != "call") return std::nullopt;
    return header.id;
}

// A typed binding's answer holds its arguments as converted; integers and
// texts must come back exactly as sent. A binding ran, so the message parsed.
void requireArgumentsKept(std::string_view text, const shell::CallHeader& header, const Json& reply) {
    if (header.name != "Fuzz.Typed") return;
    Result<Json> message = parseJson<Json>(text);
    fuzz::require(message.has_value(), "a call that does not parse was answered");
    const Json args = message->value("args", Json::array());
    const Json& value = reply["value"];
    fuzz::require(value.is_array() && value.size() == args.size(), "Fuzz.Typed answered another shape");
    for (std::size_t i = 0; i < args.size(); ++i)
        fuzz::require(value[i].dump() == args[i].dump(),
                      "Fuzz.Typed received " + value[i].dump() + " for " + args[i].dump());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The runtime's diagnostics would drown the fuzzer's own lines.
    log::redirect(nullptr, nullptr);
    runtime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const shell::CallHeader header = shell::readCallHeader(text);
    const std::optional<Json> id = expectedReplyId(header);
    runtime().receive(text);

    if (!id) {
        std::vector<std::string> posted = recorder().take();
        fuzz::require(posted.empty(), "a message that is no call was answered: " + std::string(text.substr(0, 200)));
        return 0;
    }
    recorder().waitFor(1, std::chrono::seconds(10));
    std::vector<std::string> posted = recorder().take();
    fuzz::require(posted.size() == 1, "a call got " + std::to_string(posted.size()) + " replies");
    fuzz::require(fuzz::isUtf8(posted.front()), "a reply is not UTF-8");
    Json reply = Json::parse(posted.front(), nullptr, false);
    fuzz::require(!reply.is_discarded() && reply.is_object(), "a reply is not a JSON object");
    fuzz::require(reply.value("type", Json()) == "reply", "a call's answer is not a reply");
    fuzz::require(reply["id"].dump() == id->dump(), "a reply carries id " + reply["id"].dump() + " for " + id->dump());
    fuzz::require(reply["ok"].is_boolean(), "a reply has no ok");
    if (reply["ok"]) {
        requireArgumentsKept(text, header, reply);
    } else {
        fuzz::require(reply["error"].is_string(), "a rejection has no error text");
    }
    return 0;
}
