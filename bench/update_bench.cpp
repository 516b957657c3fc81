// The update benchmark's driver: serves one archive on loopback and times
// DoDistUpdate against it, or only serves it so that a shell pipeline can
// download the same bytes from the same kind of server.
//
//   bench-update update ARCHIVE WORK [--runs N] [--keep DIR] [--api URL]
//       Each run, in a fresh home under WORK (so that no archive is ever
//       found already downloaded), times DoDistUpdate ("run I SECONDS"),
//       which overlaps fetching and installing, then each of those alone:
//       the fetching (version query, download address, download and digest:
//       "fetch I SECONDS") and the installing (the fetched archive unpacked
//       into a fresh folder and flushed: "install I SECONDS"). Then prints
//       the resident memory at rest (server running, archive published,
//       nothing updated yet) and the peak while the first DoDistUpdate ran,
//       in KiB. With --keep the last run's
//       installed tree is moved to DIR, so that the caller can compare it
//       with another extraction. With --api the distribution service at URL
//       (whose accounts take "bench" / "bench-key") serves instead of one of
//       this process, such as the local services with a download rate.
//   bench-update serve ARCHIVE
//       Prints "url URL" and "md5 DIGEST", then serves until SIGINT or
//       SIGTERM.
//
// The launcher's log goes to WORK/update.log, as the real launcher's goes to
// its log file, and stays off standard output.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include <utility>
#include <vector>

#include "core/log.h"
#include "distribution/dist_client.h"
#include "distribution/dist_update.h"
#include "duradod/descriptor.h"
#include "net/file_sink.h"
#include "net/http_client.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "support/fake_dist_service.h"
#include "support/files.h"
#include "support/scoped_home.h"
#include "transfer/unzip.h"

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
    std::optional<std::string> api;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench-update update ARCHIVE WORK [--runs N] [--keep DIR] [--api URL]\n"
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
        } else if (args[i] == "--api" && i + 1 < args.size()) {
            options.api = std::string(args[++i]);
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

// One DoDistUpdate into a fresh home, checked; gives its seconds.
double timedUpdate(const std::string& api, const std::optional<fs::path>& keep) {
    zorvik::test::ScopedHome home;
    std::shared_ptr<zorvik::Dist> dist = zorvik::getDuradodDist();
    dist->ApiUrl = api;

    // The launcher always passes a callback.
    auto progress = [](const std::string&, int) {};
    const Clock::time_point start = Clock::now();
    zorvik::Result<bool> installed = zorvik::DoDistUpdate(*dist, "bench", "bench-key", progress);
    const Clock::time_point end = Clock::now();

    if (!installed) throw std::runtime_error(installed.error().text());
    if (!*installed) throw std::runtime_error("DoDistUpdate installed nothing");
    const fs::path app_dir = dist->AppDir;
    if (zorvik::test::readFile(app_dir / dist->VersionFileName) != kVersion)
        throw std::runtime_error("the version file does not hold " + std::string(kVersion));
    awaitBackgroundRemoval(app_dir.parent_path());
    if (keep) {
        fs::remove_all(*keep);
        fs::rename(app_dir, *keep);
    }
    return secondsBetween(start, end);
}

// DoDistUpdate's two phases one after the other, each timed alone: the
// fetching as it queries, downloads and checks the digest, and the unpacking
// of that archive into a fresh folder, flushed, as its install does.
std::pair<double, double> timedPhases(const std::string& api) {
    zorvik::test::ScopedHome home;
    std::shared_ptr<zorvik::Dist> dist = zorvik::getDuradodDist();
    dist->ApiUrl = api;
    const fs::path archive = home.dir() / "archive.zip";
    const fs::path folder = home.dir() / "unpacked";

    const Clock::time_point start = Clock::now();
    auto info = zorvik::UpdateToDist(*dist, "bench", "bench-key");
    if (!info || !*info) throw std::runtime_error("the service names no version to fetch");
    auto url =
        zorvik::getDistUrl(*dist, "bench", "bench-key", dist->App, (*info)->Version, zorvik::platform::platformText());
    if (!url) throw std::runtime_error(url.error().text());
    zorvik::http::Request request;
    request.url = url->Url;
    zorvik::http::FileSink sink(archive, {});
    auto fetched = sink.fetch(request);
    if (!fetched) throw std::runtime_error(fetched.error().text());
    if (fetched->md5 != (*info)->Md5) throw std::runtime_error("the fetched archive has the wrong digest");
    const Clock::time_point fetched_at = Clock::now();

    ::sync();
    const Clock::time_point unpack_start = Clock::now();
    fs::create_directories(folder);
    if (auto unpacked = zorvik::unzipFromFile(archive, folder, {}); !unpacked)
        throw std::runtime_error(unpacked.error().text());
    if (auto flushed = zorvik::platform::flushFileSystem(folder); !flushed)
        throw std::runtime_error(flushed.error().text());
    const Clock::time_point end = Clock::now();
    return {secondsBetween(start, fetched_at), secondsBetween(unpack_start, end)};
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

    std::optional<FakeDistService> service;
    std::string api;
    if (options.api) {
        api = *options.api;
    } else {
        service.emplace();
        service->publish("zorvik_duradod", kVersion, options.archive);
        api = service->apiUrl();
    }

    const long rest = statusKib("VmRSS:");
    const bool reset = resetPeak();
    long peak = 0;
    for (int run = 1; run <= options.runs; ++run) {
        const std::optional<fs::path> keep = run == options.runs ? options.keep : std::nullopt;
        const double total = timedUpdate(api, keep);
        // The peak of the first update, before any phase timed alone has
        // left memory of its own behind.
        if (run == 1) peak = statusKib("VmHWM:");
        std::printf("run %d %.3f\n", run, total);
        std::fflush(stdout);
        ::sync();
        const auto [fetch, install] = timedPhases(api);
        std::printf("fetch %d %.3f\ninstall %d %.3f\n", run, fetch, run, install);
        std::fflush(stdout);
        ::sync();
    }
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
