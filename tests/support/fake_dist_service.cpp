#include "support/fake_dist_service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/digest.h"
#include "support/running_server.h"

namespace zorvik::test {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kChunkSize = 64 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void answerJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

}  // namespace

class FakeDistService::Impl {
public:
    struct Archive {
        std::string app;
        std::string version;
        std::filesystem::path path;
        std::string md5;
        std::string reported_md5;
    };

    ~Impl() {
        // Stalled downloads are released first: stopping the server waits for them.
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
    }

    std::string url() const { return server_.url(); }

    std::string publish(const std::string& app, const std::string& version, const std::filesystem::path& path) {
        std::string md5 = md5OfFile(path);
        std::lock_guard lock(mutex_);
        archives_.push_back(Archive{app, version, path, md5, md5});
        current_[app] = archives_.size() - 1;
        return md5;
    }

    void setCurrent(const std::string& app, const std::string& version) {
        std::lock_guard lock(mutex_);
        current_[app] = indexOf(app, version);
    }

    void lieAboutDigest(const std::string& app, const std::string& version, const std::string& md5) {
        std::lock_guard lock(mutex_);
        archives_[indexOf(app, version)].reported_md5 = md5;
    }

    std::string downloadUrl(const std::string& app, const std::string& version) const {
        std::lock_guard lock(mutex_);
        return downloadUrlOf(indexOf(app, version));
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::optional<std::pair<std::string, std::string>> account_;
    int download_status_ = 200;
    std::optional<std::size_t> stall_after_;
    bool hide_length_ = false;
    int redirect_hops_ = 0;

private:
    void addRoutes(httplib::Server& server) {
        server.set_keep_alive_timeout(1);
        server.Post(R"(/api/v1/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            handleApi(request, response);
        });
        server.Get(R"(/download/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            handleDownload(std::stoul(request.matches[1].str()), response);
        });
        server.Get(R"(/redirect/(\d+)/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            int hops = std::stoi(request.matches[1].str());
            std::string id = request.matches[2].str();
            response.set_redirect(hops <= 1 ? "/download/" + id : "/redirect/" + std::to_string(hops - 1) + "/" + id);
        });
        auto unknown = [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.status = 404;
        };
        server.Get(".*", unknown);
        server.Post(".*", unknown);
        server.Put(".*", unknown);
        server.Delete(".*", unknown);
    }

    std::size_t indexOf(const std::string& app, const std::string& version) const {
        for (std::size_t i = 0; i < archives_.size(); ++i) {
            if (archives_[i].app == app && archives_[i].version == version) return i;
        }
        throw std::invalid_argument("FakeDistService: " + app + " " + version + " is not published");
    }

    std::string downloadUrlOf(std::size_t index) const {
        if (redirect_hops_ > 0)
            return url() + "/redirect/" + std::to_string(redirect_hops_) + "/" + std::to_string(index);
        return url() + "/download/" + std::to_string(index);
    }

    // Called first thing by every handler, so that a request is on record
    // before its client can see the answer.
    void record(const httplib::Request& request) {
        Request recorded{request.method, request.path, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            // cpp-httplib files the connection's addresses among the headers.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            recorded.headers.emplace_back(name, value);
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(recorded));
    }

    void handleApi(const httplib::Request& request, httplib::Response& response) {
        const std::string endpoint = request.matches[1].str();
        std::lock_guard lock(mutex_);
        if (auto fixed = answers_.find(endpoint); fixed != answers_.end()) {
            response.status = fixed->second.status;
            response.set_content(fixed->second.body, "application/json");
            return;
        }
        if (account_ && (request.get_header_value("Zorvik-User") != account_->first ||
                         request.get_header_value("Zorvik-Api-Key") != account_->second)) {
            return answerJson(response, 401, {{"error", "unknown account"}});
        }
        Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object()) return answerJson(response, 400, {{"error", "the body is not a JSON object"}});
        const std::string app = body.value("app_name", "");
        if (endpoint == "get_dist_info") {
            auto current = current_.find(app);
            if (current == current_.end()) return answerJson(response, 404, {{"error", "unknown application"}});
            const Archive& archive = archives_[current->second];
            return answerJson(response, 200,
                              {{"version", archive.version},
                               {"release_notes", "Release " + archive.version},
                               {"md5", archive.reported_md5}});
        }
        if (endpoint == "get_dist_download_url") {
            const std::string version = body.value("version", "");
            for (std::size_t i = 0; i < archives_.size(); ++i) {
                if (archives_[i].app == app && archives_[i].version == version)
                    return answerJson(response, 200, {{"url", downloadUrlOf(i)}, {"expiration", 1893456000}});
            }
            return answerJson(response, 404, {{"error", "unknown version"}});
        }
        answerJson(response, 404, {{"error", "unknown endpoint"}});
    }

    void handleDownload(std::size_t index, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        if (index >= archives_.size()) {
            response.status = 404;
            return;
        }
        if (download_status_ != 200) {
            response.status = download_status_;
            response.set_content("no archive here", "text/plain");
            return;
        }
        auto file = std::make_shared<std::ifstream>(archives_[index].path, std::ios::binary);
        std::error_code ec;
        const std::size_t size = std::filesystem::file_size(archives_[index].path, ec);
        const std::optional<std::size_t> stall_after = stall_after_;
        const bool hide_length = hide_length_;
        lock.unlock();

        // Sends from `offset` on, up to a stall point if one is set.
        auto provide = [this, file, stall_after](std::size_t offset, httplib::DataSink& sink) {
            if (stall_after && offset >= *stall_after) {
                std::unique_lock wait(mutex_);
                released_.wait(wait, [this] { return stopping_; });
                return false;
            }
            std::size_t limit = stall_after ? *stall_after - offset : kChunkSize;
            std::vector<char> buffer(std::min(kChunkSize, limit));
            file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            std::size_t count = static_cast<std::size_t>(file->gcount());
            if (count == 0) {
                sink.done();
                return true;
            }
            return sink.write(buffer.data(), count);
        };
        if (hide_length) {
            response.set_chunked_content_provider(
                "application/zip",
                [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
        } else {
            response.set_content_provider(
                size, "application/zip",
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
        }
    }

    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<Archive> archives_;
    std::map<std::string, std::size_t> current_;
    std::vector<Request> requests_;
    // Last, so that it starts when everything it serves from is ready and
    // stops before any of that goes.
    RunningServer server_{[this](httplib::Server& server) { addRoutes(server); }};
};

std::optional<std::string> FakeDistService::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

FakeDistService::FakeDistService() : impl_(std::make_unique<Impl>()) {}
FakeDistService::~FakeDistService() = default;

std::string FakeDistService::url() const { return impl_->url(); }
std::string FakeDistService::apiUrl() const { return impl_->url() + "/api/v1"; }

std::string FakeDistService::publish(const std::string& app, const std::string& version,
                                     const std::filesystem::path& archive) {
    return impl_->publish(app, version, archive);
}

void FakeDistService::setCurrent(const std::string& app, const std::string& version) {
    impl_->setCurrent(app, version);
}

void FakeDistService::lieAboutDigest(const std::string& app, const std::string& version, const std::string& md5) {
    impl_->lieAboutDigest(app, version, md5);
}

void FakeDistService::answer(const std::string& endpoint, Answer answer) {
    std::lock_guard lock(impl_->mutex_);
    impl_->answers_[endpoint] = std::move(answer);
}

void FakeDistService::requireAccount(const std::string& user, const std::string& key) {
    std::lock_guard lock(impl_->mutex_);
    impl_->account_.emplace(user, key);
}

void FakeDistService::failDownloads(int status) {
    std::lock_guard lock(impl_->mutex_);
    impl_->download_status_ = status;
}

void FakeDistService::stallDownloadsAfter(std::size_t bytes) {
    std::lock_guard lock(impl_->mutex_);
    impl_->stall_after_ = bytes;
}

void FakeDistService::hideDownloadLength() {
    std::lock_guard lock(impl_->mutex_);
    impl_->hide_length_ = true;
}

void FakeDistService::redirectDownloads(int hops) {
    std::lock_guard lock(impl_->mutex_);
    impl_->redirect_hops_ = hops;
}

std::string FakeDistService::downloadUrl(const std::string& app, const std::string& version) const {
    return impl_->downloadUrl(app, version);
}

std::vector<FakeDistService::Request> FakeDistService::requests() const { return impl_->requests(); }

std::vector<FakeDistService::Request> FakeDistService::requestsTo(std::string_view suffix) const {
    std::vector<Request> matching;
    for (Request& request : impl_->requests()) {
        if (request.path.ends_with(suffix)) matching.push_back(std::move(request));
    }
    return matching;
}

}  // namespace zorvik::test
