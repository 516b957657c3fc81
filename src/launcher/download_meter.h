#pragma once

// What the updating screen says about the archive's download, worked out
// from the counts the download reports: the bytes received of the total, a
// smoothed rate and the time left ("48 MB of 257 MB · 31 MB/s · about 7 s
// left"), at most a few times a second. The texts are made here, beside the
// update's other messages, so that the page shows what it is given.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/file_sink.h"

namespace zorvik {

// What the updating screen shows of the archive's download.
struct DownloadLine {
    // False once the download has ended: the screen then shows no line, and
    // its bar the update's percentages.
    bool downloading = true;
    // Whether the answer gave the archive's size; without it the bar can't
    // show a share of it.
    bool size_known = false;
    // The bytes received of the total, then the rate and the time left once
    // they are known, joined by " · "; empty when the size is unknown.
    std::string text;

    bool operator==(const DownloadLine&) const = default;
};

// Turns one download's reports into lines for the updating screen.
//
// Bytes already there at the first report (a resumed download's) count as
// received, never toward the rate. The rate is given only after a first
// second of bytes, so that a burst at the start can't promise a time, and is
// smoothed over a few seconds after that. After kStallAfter without a byte
// the line says "waiting for data" instead of a rate; when bytes come again,
// the estimate starts afresh, as it does for a download that starts over.
class DownloadMeter {
public:
    using Clock = std::chrono::steady_clock;

    // The least time between two lines.
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(250);
    // How long bytes must come before a rate is given.
    static constexpr Clock::duration kWarmUp = std::chrono::seconds(1);
    // The time over which the rate is smoothed (of an exponential average).
    static constexpr Clock::duration kSmoothing = std::chrono::seconds(3);
    // How long without a byte makes a stall.
    static constexpr Clock::duration kStallAfter = std::chrono::seconds(3);

    // Takes one report of the download made at `now`. Gives the line the
    // screen should show when it should change: at the first report, then
    // at most once every kInterval and only when the line differs from the
    // last one given, and (with `downloading` false) when a download that
    // gave a line has ended. After the end the meter is as new.
    std::optional<DownloadLine> take(Clock::time_point now, const http::TransferProgress& progress);

private:
    void startEstimate(Clock::time_point now, std::int64_t received);
    DownloadLine lineAt(Clock::time_point now, const http::TransferProgress& progress);

    bool started_ = false;
    // The last line given, and when the last one was worked out (given or
    // not, since it equalled the one before).
    std::optional<DownloadLine> shown_;
    std::optional<Clock::time_point> checked_at_;
    std::int64_t received_ = 0;
    Clock::time_point last_byte_at_{};
    // The estimate: from where it started, the last moment it was brought up
    // to date, and the smoothed rate once there is one.
    Clock::time_point estimate_from_{};
    std::int64_t estimate_base_ = 0;
    Clock::time_point sampled_at_{};
    std::int64_t sampled_bytes_ = 0;
    std::optional<double> bytes_per_second_;
};

// "0 B", "999 B", "4.8 MB", "48 MB", "257 MB", "1.2 GB": decimal units, one
// decimal below ten of a unit, rounded down so that a download shows its
// whole size only once it is complete.
std::string formatBytes(std::int64_t bytes);

// "about 7 s left", "about 4 min left", "about 2 h left", "more than a day
// left": seconds rounded to the nearest unit, at least one second.
std::string formatTimeLeft(double seconds);

}  // namespace zorvik
