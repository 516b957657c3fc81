#include "net/file_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// cpp-httplib brings the system's socket headers (Winsock on Windows).
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_dist_service.h"
#include "support/files.h"
#include "support/http_fetch.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/random_bytes.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::FakeDistService;
using test::MatchesPattern;
using test::ScopedHome;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(PassThru, ReportsTheTruncatedPercentageAfterEveryRead) {
    struct Case {
        const char* name;
        std::int64_t total;
        std::vector<std::size_t> reads;
        std::vector<int> reports;
    };
    const Case cases[] = {
        {"four reads of 1000", 1000, {300, 300, 300, 100}, {30, 60, 90, 100}},
        {"truncated, not rounded", 3, {1, 1, 1}, {33, 66, 100}},
        {"empty reads report too", 10, {0, 5}, {0, 50}},
        {"no length: progress stays", -1, {300, 300}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> reports;
        PassThru counter(c.total, [&](int percent) { reports.push_back(percent); });
        for (std::size_t read : c.reads) counter.onRead(read);
        EXPECT_THAT(reports, ElementsAreArray(c.reports));
    }
}

class FileSinkDownload : public ::testing::Test {
protected:
    FileSinkDownload() {
        test::writeFile(home_.dir() / "archive.zip", content_);
        md5_ = service_.publish("app", "1.0", home_.dir() / "archive.zip");
    }

    std::string target(const std::string& name = "downloads/archive.zip") const {
        return (home_.dir() / name).string();
    }
    std::string url() const { return service_.downloadUrl("app", "1.0"); }

    ScopedHome home_;
    FakeDistService service_;
    // Several of the client's receive buffers, so that progress is reported
    // more than once.
    const std::string content_ = test::randomBytes(1 << 20, 7);
    std::string md5_;
};

TEST_F(FileSinkDownload, WritesTheBodyAndReportsProgressUpToHundred) {
    test::LogCapture log;
    std::vector<int> reports;
    auto status = test::download(url(), target(), [&](int percent) { reports.push_back(percent); });

    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(test::readFile(target()), content_);
    ASSERT_GT(reports.size(), 1u);
    EXPECT_TRUE(std::ranges::is_sorted(reports));
    EXPECT_GE(reports.front(), 0);
    EXPECT_EQ(reports.back(), 100);
    EXPECT_THAT(log.lines(), ElementsAre("downloadFile: " + url() + "  ->  " + target()));
}

TEST_F(FileSinkDownload, WithoutALengthReportsNothing) {
    service_.hideDownloadLength();
    std::vector<int> reports;
    auto status = test::download(url(), target(), [&](int percent) { reports.push_back(percent); });

    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(test::readFile(target()), content_);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(FileSinkDownload, GivesTheDigestOfTheBytesWritten) {
    Result<http::FileDownload> downloaded = test::download(url(), target(), nullptr);
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    EXPECT_EQ(downloaded->md5, md5_);
    EXPECT_EQ(downloaded->resumed_from, 0);
    EXPECT_EQ(test::readFile(target()), content_);
}

TEST_F(FileSinkDownload, FollowsNineRedirectsButNotTen) {
    service_.redirectDownloads(9);
    auto nine = test::download(url(), target(), nullptr);
    ASSERT_TRUE(nine) << nine.error().text();
    EXPECT_EQ(test::readFile(target()), content_);
    EXPECT_EQ(service_.requests().size(), 10u);

    service_.redirectDownloads(10);
    auto ten = test::download(url(), target(), nullptr);
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error(), Error(ErrorKind::refused, "Maximum (9) redirects followed"));
    EXPECT_EQ(service_.requests().size(), 20u);
}

// A capped download never puts more than its cap on disk, whether the answer
// announces its length or not.
TEST_F(FileSinkDownload, ACapRefusesALargerBodyBeforeItIsWritten) {
    const std::int64_t size = static_cast<std::int64_t>(content_.size());
    struct Case {
        const char* name;
        bool announced_length;
        std::int64_t cap;
        bool fits;
    };
    const Case cases[] = {
        // The announced ones first: the service hides the length from then on.
        {"length announced, over the cap", true, 64 << 10, false},
        {"length announced, exactly the cap", true, size, true},
        {"no length, over the cap", false, 64 << 10, false},
        {"no length, exactly the cap", false, size, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.announced_length) service_.hideDownloadLength();
        http::Request request;
        request.url = url();
        http::FileSink sink(target(), nullptr, http::Resume::no, c.cap);
        Result<http::FileDownload> downloaded = sink.fetch(request);

        if (c.fits) {
            ASSERT_TRUE(downloaded) << downloaded.error().text();
            EXPECT_EQ(test::readFile(target()), content_);
        } else {
            ASSERT_FALSE(downloaded);
            EXPECT_EQ(downloaded.error(),
                      Error(ErrorKind::bad_data, "answer larger than " + std::to_string(c.cap) + " bytes"));
            EXPECT_LE(static_cast<std::int64_t>(fs::file_size(target())), c.cap);
        }
    }
}

TEST_F(FileSinkDownload, BadStatusLeavesAnEmptyFile) {
    service_.failDownloads(404);
    test::writeFile(target("old.zip"), "an earlier, broken download");
    std::vector<int> reports;
    auto status = test::download(url(), target("old.zip"), [&](int percent) { reports.push_back(percent); });

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), Error(ErrorKind::refused, "bad status: 404 Not Found"));
    EXPECT_TRUE(fs::exists(target("old.zip")));
    EXPECT_EQ(fs::file_size(target("old.zip")), 0u);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(FileSinkDownload, RefusedConnectionGivesTheTransportErrorAndAnEmptyFile) {
    // A bound socket that never listens: connections to its port are refused.
    socket_t sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(sock, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/archive.zip";

    auto status = test::download(refused, target(), nullptr);
    httplib::detail::close_socket(sock);

    ASSERT_FALSE(status);
    // The time the attempt took is the one part of the text that varies.
    EXPECT_THAT(status.error().text(),
                MatchesPattern("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port) +
                               " after [0-9]+ ms: Couldn't connect to server"));
    EXPECT_EQ(status.error().kind(), ErrorKind::network);
    EXPECT_EQ(fs::file_size(target()), 0u);
}

TEST_F(FileSinkDownload, StalledTransferFailsAndKeepsTheBytesReceived) {
    service_.stallDownloadsAfter(4);
    http::Limits limits;
    limits.stall_timeout = std::chrono::seconds(1);
    auto status = test::download(url(), target(), nullptr, http::Resume::no, limits);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), Error(ErrorKind::timeout, "transfer stalled: fewer than 1024 bytes in 1000 ms"));
    EXPECT_EQ(test::readFile(target()), content_.substr(0, 4));
}

// The counts go from the head to the end; while a stalled transfer waits,
// curl's ticks repeat the count, so that a screen can say it waits.
TEST(FileSinkObserver, SeesTheCountsFromTheHeadToTheEndAndWhileNothingComes) {
    struct Case {
        const char* name;
        std::function<void(FakeDistService&)> arrange;
        bool succeeds;
        std::int64_t total;
        std::size_t last_received;
    };
    constexpr std::size_t kSize = 1 << 20;
    const Case cases[] = {
        {"with a length", [](FakeDistService&) {}, true, kSize, kSize},
        {"without a length", [](FakeDistService& s) { s.hideDownloadLength(); }, true, -1, kSize},
        {"stalled after four bytes", [](FakeDistService& s) { s.stallDownloadsAfter(4); }, false, kSize, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        FakeDistService service;
        test::writeFile(home.dir() / "archive.zip", test::randomBytes(kSize, 3));
        service.publish("app", "1.0", home.dir() / "archive.zip");
        c.arrange(service);

        std::vector<http::TransferProgress> seen;
        http::FileSink sink(home.dir() / "downloads" / "archive.zip", nullptr);
        sink.observe([&](const http::TransferProgress& p) { seen.push_back(p); });
        http::Request request;
        request.url = service.downloadUrl("app", "1.0");
        request.limits.stall_timeout = std::chrono::milliseconds(2500);
        EXPECT_EQ(sink.fetch(request).has_value(), c.succeeds);

        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen.front().received, 0);
        EXPECT_TRUE(seen.back().ended);
        EXPECT_EQ(seen.back().received, static_cast<std::int64_t>(c.last_received));
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].total, c.total) << i;
            EXPECT_EQ(seen[i].ended, i + 1 == seen.size()) << i;
            if (i > 0) {
                EXPECT_GE(seen[i].received, seen[i - 1].received) << i;
            }
        }
        if (!c.succeeds) {
            // The part written, then a tick a second at least while nothing came.
            const auto waiting = std::ranges::count_if(
                seen, [](const http::TransferProgress& p) { return p.received == 4 && !p.ended; });
            EXPECT_GE(waiting, 3);
        }
    }
}

// A reader on another thread follows the download: every size it is told
// is there in the file, and the end wakes it, whole or, after a stop, not.
TEST_F(FileSinkDownload, TellsAFollowingReaderHowFarTheFileIsWritten) {
    constexpr std::int64_t kStallAt = 256 << 10;
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped while the transfer stalls" : "whole");
        if (stopped) service_.stallDownloadsAfter(kStallAt);
        auto written = std::make_shared<http::WrittenPart>();
        std::stop_source stop;
        std::vector<std::int64_t> sizes;
        bool all_there = true;
        http::WrittenPart::Seen last;
        std::thread reader([&] {
            for (;;) {
                last = written->waitBeyond(sizes.empty() ? 0 : sizes.back());
                if (last.size > (sizes.empty() ? 0 : sizes.back())) {
                    const std::string bytes = test::readFile(target());
                    const auto size = static_cast<std::size_t>(last.size);
                    all_there = all_there && bytes.size() >= size && bytes.compare(0, size, content_, 0, size) == 0;
                    sizes.push_back(last.size);
                }
                if (stopped && last.size >= kStallAt) stop.request_stop();
                if (last.ended) return;
            }
        });
        http::FileSink sink(target(), {}, http::Resume::no, std::nullopt, written);
        http::Request request;
        request.url = url();
        request.limits.stop = stop.get_token();
        Result<http::FileDownload> got = sink.fetch(request);
        reader.join();

        EXPECT_TRUE(all_there);
        EXPECT_TRUE(std::ranges::is_sorted(sizes));
        EXPECT_TRUE(last.ended);
        EXPECT_FALSE(last.shrunk);
        if (stopped) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), ErrorKind::cancelled);
            EXPECT_FALSE(last.whole);
            EXPECT_EQ(last.size, kStallAt);
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_TRUE(last.whole);
            EXPECT_EQ(last.size, static_cast<std::int64_t>(content_.size()));
            EXPECT_GT(sizes.size(), 1u);
        }
    }
}

TEST_F(FileSinkDownload, TargetThatCantBeOpenedFailsBeforeAnyRequest) {
    test::writeFile(target("file"), "not a folder");
    auto status = test::download(url(), target("file/archive.zip"), nullptr);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(),
              Error(ErrorKind::file_system, "open " + target("file/archive.zip") + ": " + test::notAFolderText()));
    EXPECT_THAT(service_.requests(), IsEmpty());
}

}  // namespace
}  // namespace zorvik
