#include "launcher/download_meter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/error.h"

namespace zorvik {
namespace {

constexpr const char* kSeparator = " \u00b7 ";

double secondsOf(DownloadMeter::Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

std::optional<DownloadLine> DownloadMeter::take(Clock::time_point now, const http::TransferProgress& progress) {
    if (progress.ended) {
        const bool gave_a_line = shown_.has_value();
        *this = DownloadMeter();
        if (!gave_a_line) return std::nullopt;
        return DownloadLine{.downloading = false, .size_known = false, .text = ""};
    }
    if (!started_ || progress.received < received_) {
        // A first report, or a download that started over from the first
        // byte.
        started_ = true;
        received_ = progress.received;
        last_byte_at_ = now;
        startEstimate(now, progress.received);
    } else if (progress.received > received_) {
        if (now - last_byte_at_ >= kStallAfter) startEstimate(now, received_);
        received_ = progress.received;
        last_byte_at_ = now;
    }
    if (checked_at_ && now - *checked_at_ < kInterval) return std::nullopt;
    checked_at_ = now;

    DownloadLine line = lineAt(now, progress);
    if (shown_ == line) return std::nullopt;
    shown_ = line;
    return line;
}

void DownloadMeter::startEstimate(Clock::time_point now, std::int64_t received) {
    estimate_from_ = now;
    estimate_base_ = received;
    sampled_at_ = now;
    sampled_bytes_ = received;
    bytes_per_second_.reset();
}

// Brings the estimate up to date and says what it gives.
DownloadLine DownloadMeter::lineAt(Clock::time_point now, const http::TransferProgress& progress) {
    const bool stalled = now - last_byte_at_ >= kStallAfter;
    if (stalled) {
        bytes_per_second_.reset();
    } else if (!bytes_per_second_) {
        if (now - estimate_from_ >= kWarmUp)
            bytes_per_second_ =
                static_cast<double>(progress.received - estimate_base_) / secondsOf(now - estimate_from_);
    } else if (now > sampled_at_) {
        const double elapsed = secondsOf(now - sampled_at_);
        const double recent = static_cast<double>(progress.received - sampled_bytes_) / elapsed;
        // An exponential average whose weights follow the time between
        // samples, so that the smoothing does not depend on how often the
        // download reports.
        const double weight = 1.0 - std::exp(-elapsed / secondsOf(kSmoothing));
        *bytes_per_second_ += weight * (recent - *bytes_per_second_);
    }
    sampled_at_ = now;
    sampled_bytes_ = progress.received;

    // Nothing to say of the share without a size: the page shows an
    // endless bar instead.
    if (progress.total < 0) return DownloadLine{.downloading = true, .size_known = false, .text = ""};
    std::string text = sprintf("%s of %s", formatBytes(progress.received), formatBytes(progress.total));
    if (stalled) {
        text += kSeparator;
        text += "waiting for data";
    } else if (bytes_per_second_) {
        text += kSeparator;
        text += formatBytes(static_cast<std::int64_t>(*bytes_per_second_)) + "/s";
        const std::int64_t left = progress.total - progress.received;
        if (left > 0 && *bytes_per_second_ >= 1.0) {
            text += kSeparator;
            text += formatTimeLeft(static_cast<double>(left) / *bytes_per_second_);
        }
    }
    return DownloadLine{.downloading = true, .size_known = true, .text = std::move(text)};
}

std::string formatBytes(std::int64_t bytes) {
    if (bytes < 1000) return sprintf("%d B", static_cast<long long>(bytes < 0 ? 0 : bytes));
    struct Unit {
        std::int64_t size;
        const char* name;
    };
    constexpr std::array<Unit, 4> kUnits = {
        {{1'000'000'000'000, "TB"}, {1'000'000'000, "GB"}, {1'000'000, "MB"}, {1'000, "KB"}}};
    // The largest unit that fits; from 1000 bytes on, one always does.
    const Unit& unit = *std::ranges::find_if(kUnits, [&](const Unit& u) { return bytes >= u.size; });
    // Tenths in whole numbers, so that rounding down is exact.
    const std::int64_t tenths = bytes / (unit.size / 10);
    if (tenths < 100)
        return sprintf("%d.%d %s", static_cast<long long>(tenths / 10), static_cast<long long>(tenths % 10), unit.name);
    return sprintf("%d %s", static_cast<long long>(bytes / unit.size), unit.name);
}

std::string formatTimeLeft(double seconds) {
    const long long whole_seconds = std::max(1LL, std::llround(seconds));
    if (whole_seconds < 60) return sprintf("about %d s left", whole_seconds);
    const long long minutes = std::llround(seconds / 60);
    if (minutes < 60) return sprintf("about %d min left", minutes);
    const long long hours = std::llround(seconds / 3600);
    if (hours <= 24) return sprintf("about %d h left", hours);
    return "more than a day left";
}

}  // namespace zorvik
