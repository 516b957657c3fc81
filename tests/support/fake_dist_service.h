#pragma once

// A fake distribution service on the loopback interface, for tests.
//
// It listens on 127.0.0.1 on a port the system picks, is ready when the
// constructor returns and stops in the destructor (releasing any stalled
// download first). It answers from a table of published archives:
//
//   POST <apiUrl()>/get_dist_info           {"version","release_notes","md5"}
//                                           of the app's current version
//                                           (the last one published), with
//                                           the archive's real MD5 digest;
//   POST <apiUrl()>/get_dist_download_url   {"url","expiration"}: where that
//                                           version's archive is served;
//   GET  /download/<id>                     the archive's bytes, streamed
//                                           from its file as it is now;
//   GET  /redirect/<n>/<id>                 "302 Found", n hops before the
//                                           archive itself;
//   anything else                           "404 Not Found".
//
// An unknown app or version gets "404 Not Found" with a JSON error; a body
// that is not a JSON object "400 Bad Request"; with requireAccount() set, any
// other "Zorvik-User" and "Zorvik-Api-Key" values "401 Unauthorized".
//
// Every request is recorded before it is answered: method, path, header names with the
// capitalisation they had on the wire, and the exact body bytes. cpp-httplib
// keeps no header order, so the recorded headers are in name order.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::test {

class FakeDistService {
public:
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first value of the header called `name`, matched ignoring case.
        std::optional<std::string> header(std::string_view name) const;
    };

    // A fixed answer that replaces the table's for one endpoint.
    struct Answer {
        int status = 200;
        std::string body;
    };

    // Starts listening; throws std::runtime_error when no port can be bound.
    FakeDistService();
    ~FakeDistService();
    FakeDistService(const FakeDistService&) = delete;
    FakeDistService& operator=(const FakeDistService&) = delete;

    // "http://127.0.0.1:<port>", without a trailing "/".
    std::string url() const;
    // url() followed by "/api/v1": the base URL a Dist's ApiUrl holds.
    std::string apiUrl() const;

    // Publishes the archive file `archive` as `version` of `app`, making it
    // the app's current version, and returns its MD5 digest (lowercase
    // hexadecimal). The file is read again for each download.
    std::string publish(const std::string& app, const std::string& version, const std::filesystem::path& archive);
    // Makes an already published version current again.
    void setCurrent(const std::string& app, const std::string& version);
    // get_dist_info gives `md5` for this version instead of its real digest.
    void lieAboutDigest(const std::string& app, const std::string& version, const std::string& md5);

    // The endpoint ("get_dist_info" or "get_dist_download_url") answers
    // `answer` from now on, whatever it is asked.
    void answer(const std::string& endpoint, Answer answer);
    // Calls must carry this user name and API key.
    void requireAccount(const std::string& user, const std::string& key);

    // Downloads answer with this status (and a short text body) instead.
    void failDownloads(int status);
    // Downloads send this many bytes, then nothing more until the service
    // stops; with Content-Length announced, so the client waits for the rest.
    void stallDownloadsAfter(std::size_t bytes);
    // Downloads are sent in chunks without a Content-Length.
    void hideDownloadLength();
    // Download URLs lead through this many redirects first.
    void redirectDownloads(int hops);

    // The address get_dist_download_url gives for a published version.
    std::string downloadUrl(const std::string& app, const std::string& version) const;

    // Every request received so far, in order of arrival.
    std::vector<Request> requests() const;
    // The requests whose path ends with `suffix` ("/get_dist_info").
    std::vector<Request> requestsTo(std::string_view suffix) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::test
