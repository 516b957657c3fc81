// The update benchmark's driver: serves one archive on loopback and times
// DoDistUpdate against it, or only serves it so that a shell pipeline can
// download the same bytes from the same kind of server.
//
//   bench-update update ARCHIVE WORK [--runs N] [--keep DIR]
//       Runs DoDistUpdate N times (default 1), each into a fresh home under
//       WORK, so that no archive is ever found already downloaded. Prints
//       "phases I FETCH INSTALL" (seconds until the first unpacking report,
//       and from there to the end) and "run I SECONDS" per run, then the
//       resident memory at rest (server running, archive published, nothing
//       updated yet) and the peak while updating, in KiB. With --keep the last run's installed tree is moved
//       to DIR, so that the caller can compare it with another extraction.
//   bench-update serve ARCHIVE
//       Prints "url URL" and "md5 DIGEST", then serves until SIGINT or
//       SIGTERM.
//
// The launcher's log goes to WORK/update.log, as the real launcher's goes to
// its log file, and stays off standard output.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "distribution/dist_update.h"
#include "duradod/descriptor.h"
#include "net/http_client.h"
#include "support/fake_dist_service.h"
#include "support/files.h"
#include "support/scoped_home.h"

namespace {

namespace fs = std::filesystem;
using zorvik::test::FakeDistService;

constexpr const char* kVersion = "1.0.0";

struct Options {
    std::string mode;
    fs::path archive;
    fs::path work;
    int runs = 1;
    std::optional<fs::path> keep;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench-update update ARCHIVE WORK [--runs N] [--keep DIR]\n"
                 "       bench-update serve ARCHIVE\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    Options options;
    if (args.size() < 2) usage();
    options.mode = args[0];
    options.archive = args[1];
    if (options.mode == "serve") {
        if (args.size() != 2) usage();
        return options;
    }
    if (options.mode != "update" || args.size() < 3) usage();
    options.work = args[2];
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--runs" && i + 1 < args.size()) {
            options.runs = std::atoi(std::string(args[++i]).c_str());
            if (options.runs < 1) usage();
        } else if (args[i] == "--keep" && i + 1 < args.size()) {
            options.keep = fs::path(args[++i]);
        } else {
            usage();
        }
    }
    return options;
}

// A "VmRSS:" or "VmHWM:" figure of this process, in KiB.
long statusKib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    throw std::runtime_error("no " + std::string(field) + " in /proc/self/status");
}

// Makes VmHWM start again from the current resident size, so that the peak
// read later belongs to the updates alone and not to start-up (publishing
// reads the whole archive once for its digest). Without it, the peak still
// holds, just less tightly.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The previous tree is removed by a task that DoDistUpdate leaves running.
// It has to be done before the home goes, or the two removals would race;
// on a first install it is an empty folder, so this wait is short.
void awaitBackgroundRemoval(const fs::path& parent) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        bool pending = false;
        std::error_code ec;
        for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().starts_with("swap_")) pending = true;
        }
        if (!pending) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the previous installation was not removed within 10 seconds");
}

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Seconds of one update: in all, and split where unpacking begins.
struct Timing {
    double total;
    double fetch;    // version query, download URL, download and digest
    double install;  // unpacking, swap, version file
};

// One DoDistUpdate into a fresh home, checked.
Timing timedUpdate(const FakeDistService& service, const std::optional<fs::path>& keep) {
    zorvik::test::ScopedHome home;
    std::shared_ptr<zorvik::Dist> dist = zorvik::getDuradodDist();
    dist->ApiUrl = service.apiUrl();

    // The launcher always passes a callback; this one only notes when the
    // unpacking reports begin.
    std::optional<Clock::time_point> unpacking;
    auto progress = [&](const std::string& message, int) {
        if (!unpacking && message.starts_with("Installing")) unpacking = Clock::now();
    };
    const Clock::time_point start = Clock::now();
    zorvik::Result<bool> installed = zorvik::DoDistUpdate(*dist, "bench", "bench-key", progress);
    const Clock::time_point end = Clock::now();

    if (!installed) throw std::runtime_error(installed.error().text());
    if (!*installed || !unpacking) throw std::runtime_error("DoDistUpdate installed nothing");
    const fs::path app_dir = dist->AppDir;
    if (zorvik::test::readFile(app_dir / dist->VersionFileName) != kVersion)
        throw std::runtime_error("the version file does not hold " + std::string(kVersion));
    awaitBackgroundRemoval(app_dir.parent_path());
    if (keep) {
        fs::remove_all(*keep);
        fs::rename(app_dir, *keep);
    }
    return {secondsBetween(start, end), secondsBetween(start, *unpacking), secondsBetween(*unpacking, end)};
}

// Closes the log file only after the log has let go of it.
struct LogFile {
    std::FILE* file;
    ~LogFile() {
        zorvik::log::redirect(nullptr, nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

int update(const Options& options) {
    fs::create_directories(options.work);
    LogFile log{std::fopen((options.work / "update.log").c_str(), "a")};
    if (log.file == nullptr) throw std::runtime_error("can't open " + (options.work / "update.log").string());
    zorvik::log::redirect(nullptr, log.file);
    // Fresh homes are made under TMPDIR: keep them in the work folder, on the
    // same disk as the pipeline's.
    ::setenv("TMPDIR", options.work.c_str(), 1);

    FakeDistService service;
    service.publish("zorvik_duradod", kVersion, options.archive);

    const long rest = statusKib("VmRSS:");
    const bool reset = resetPeak();
    for (int run = 1; run <= options.runs; ++run) {
        const std::optional<fs::path> keep = run == options.runs ? options.keep : std::nullopt;
        const Timing timing = timedUpdate(service, keep);
        std::printf("phases %d %.3f %.3f\nrun %d %.3f\n", run, timing.fetch, timing.install, run, timing.total);
        std::fflush(stdout);
    }
    const long peak = statusKib("VmHWM:");
    std::printf("rest_kib %ld\npeak_kib %ld\npeak_reset %s\n", rest, peak, reset ? "yes" : "no");
    return 0;
}

int serve(const Options& options) {
    // Blocked before the server's threads start, so that they inherit the
    // mask and the signals reach sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    FakeDistService service;
    const std::string md5 = service.publish("zorvik_duradod", kVersion, options.archive);
    std::printf("url %s\nmd5 %s\n", service.downloadUrl("zorvik_duradod", kVersion).c_str(), md5.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    zorvik::http::globalInit();
    try {
        return options.mode == "serve" ? serve(options) : update(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-update: %s\n", error.what());
        return 1;
    }
}
