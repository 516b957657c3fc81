#include "launcher/download_meter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik {
namespace {

using Clock = DownloadMeter::Clock;
using std::chrono::milliseconds;

constexpr std::int64_t MB = 1'000'000;
constexpr std::int64_t kTotal = 257 * MB;

// One report of a download, `at` milliseconds after the first.
struct Report {
    int at;
    std::int64_t received;
    std::int64_t total = kTotal;
    bool ended = false;
};

// The lines a meter gives for `reports`, each as "<ms>: <text>", "<ms>: size
// unknown" or "<ms>: ended".
std::vector<std::string> linesFor(const std::vector<Report>& reports) {
    DownloadMeter meter;
    const Clock::time_point start = Clock::now();
    std::vector<std::string> lines;
    for (const Report& r : reports) {
        std::optional<DownloadLine> line =
            meter.take(start + milliseconds(r.at), {.received = r.received, .total = r.total, .ended = r.ended});
        if (!line) continue;
        std::string shown = !line->downloading ? "ended" : line->size_known ? line->text : "size unknown";
        if (!line->size_known) {
            EXPECT_EQ(line->text, "");
        }
        lines.push_back(std::to_string(r.at) + ": " + shown);
    }
    return lines;
}

// Reports every `step` ms from 0 to `to`, the bytes growing at `per_second`.
std::vector<Report> steady(int to, int step, std::int64_t per_second) {
    std::vector<Report> reports;
    for (int at = 0; at <= to; at += step) reports.push_back({at, per_second * at / 1000});
    return reports;
}

TEST(DownloadMeter, GivesTheSizeAtOnceAndTheRateAndTimeLeftOnceTheyMeanSomething) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the size at the first report; no rate, so no time, in the first second",
         {{0, 0}, {100, 1'000}, {300, 2'000}, {900, 40 * MB}},
         {"0: 0 B of 257 MB", "300: 2.0 KB of 257 MB", "900: 40 MB of 257 MB"}},
        {"after a second the average rate and the time it leaves",
         {{0, 0}, {1000, 31 * MB}},
         {"0: 0 B of 257 MB", "1000: 31 MB of 257 MB \u00b7 31 MB/s \u00b7 about 7 s left"}},
        {"a slow first fraction of a second promises no absurd time",
         {{0, 0}, {300, 10}, {600, 20}, {1000, 20 * MB}},
         {"0: 0 B of 257 MB", "300: 10 B of 257 MB", "600: 20 B of 257 MB",
          "1000: 20 MB of 257 MB \u00b7 20 MB/s \u00b7 about 12 s left"}},
        {"a resumed download: the kept bytes are received, not counted in the rate",
         {{0, 200 * MB}, {1000, 210 * MB}},
         {"0: 200 MB of 257 MB", "1000: 210 MB of 257 MB \u00b7 10 MB/s \u00b7 about 5 s left"}},
        {"at most one line in 250 ms however often the download reports",
         steady(1000, 50, 10 * MB),
         {"0: 0 B of 257 MB", "250: 2.5 MB of 257 MB", "500: 5.0 MB of 257 MB", "750: 7.5 MB of 257 MB",
          "1000: 10 MB of 257 MB \u00b7 10 MB/s \u00b7 about 25 s left"}},
        {"the smoothed rate follows a jump part of the way",
         {{0, 0}, {1000, 10 * MB}, {2000, 40 * MB}},
         {"0: 0 B of 257 MB", "1000: 10 MB of 257 MB \u00b7 10 MB/s \u00b7 about 25 s left",
          "2000: 40 MB of 257 MB \u00b7 15 MB/s \u00b7 about 14 s left"}},
        {"a complete file has no time left",
         {{0, 0}, {1000, kTotal}},
         {"0: 0 B of 257 MB", "1000: 257 MB of 257 MB \u00b7 257 MB/s"}},
        {"without a size: a line without text, given once",
         {{0, 0, -1}, {500, 5 * MB, -1}, {1500, 15 * MB, -1}},
         {"0: size unknown"}},
        {"the end takes the line away, and a later download starts afresh",
         {{0, 0}, {1000, 10 * MB}, {1100, 12 * MB, kTotal, true}, {1200, 0}, {1300, 5 * MB}},
         {"0: 0 B of 257 MB", "1000: 10 MB of 257 MB \u00b7 10 MB/s \u00b7 about 25 s left", "1100: ended",
          "1200: 0 B of 257 MB"}},
        {"an end without a line before gives nothing", {{0, 0, kTotal, true}}, {}},
        {"a download that starts over from the first byte starts the estimate over",
         {{0, 0}, {1000, 100 * MB}, {1500, 0}, {2500, 5 * MB}},
         {"0: 0 B of 257 MB", "1000: 100 MB of 257 MB \u00b7 100 MB/s \u00b7 about 2 s left", "1500: 0 B of 257 MB",
          "2500: 5.0 MB of 257 MB \u00b7 5.0 MB/s \u00b7 about 50 s left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesFor(c.reports), c.lines);
    }
}

// Curl reports about once a second while nothing comes; those reports carry
// the same count.
TEST(DownloadMeter, AStallSaysSoAndTheEstimateStartsOverWhenBytesComeAgain) {
    const std::vector<Report> reports = {{0, 0},          {1000, 10 * MB}, {2000, 10 * MB}, {3000, 10 * MB},
                                         {4000, 10 * MB}, {4500, 12 * MB}, {5500, 22 * MB}};
    EXPECT_EQ(linesFor(reports), (std::vector<std::string>{
                                     "0: 0 B of 257 MB",
                                     "1000: 10 MB of 257 MB \u00b7 10 MB/s \u00b7 about 25 s left",
                                     "2000: 10 MB of 257 MB \u00b7 7.1 MB/s \u00b7 about 34 s left",
                                     "3000: 10 MB of 257 MB \u00b7 5.1 MB/s \u00b7 about 48 s left",
                                     "4000: 10 MB of 257 MB \u00b7 waiting for data",
                                     "4500: 12 MB of 257 MB",
                                     "5500: 22 MB of 257 MB \u00b7 12 MB/s \u00b7 about 20 s left",
                                 }));
}

TEST(DownloadMeter, SizesInDecimalUnitsRoundedDown) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1'000, "1.0 KB"},
        {9'999, "9.9 KB"},
        {10'000, "10 KB"},
        {850'000, "850 KB"},
        {999'999, "999 KB"},
        {1'000'000, "1.0 MB"},
        {48'700'000, "48 MB"},
        {256'999'999, "256 MB"},
        {999'999'999, "999 MB"},
        {1'250'000'000, "1.2 GB"},
        {12'000'000'000, "12 GB"},
        {2'000'000'000'000, "2.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

TEST(DownloadMeter, TimeLeftInTheUnitThatFits) {
    const std::pair<double, const char*> cases[] = {
        {0.2, "about 1 s left"},          {7.4, "about 7 s left"},   {59.4, "about 59 s left"},
        {59.6, "about 1 min left"},       {150, "about 3 min left"}, {3'569, "about 59 min left"},
        {3'599, "about 1 h left"},        {5'400, "about 2 h left"}, {86'400, "about 24 h left"},
        {90'000, "more than a day left"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatTimeLeft(seconds), text) << seconds;
}

}  // namespace
}  // namespace zorvik
