// Unpacks arbitrary bytes as a zip archive, from the file and again as a
// download that has arrived whole (the walk of its local headers), into a
// target folder that lies deep inside a scratch folder of this process, and
// stops the process when anything appears in the scratch folder outside the
// target: whatever the archive's names, kinds and modes say, nothing may be
// written elsewhere. A name would have to climb more levels than the target
// lies deep to land above the scratch folder unseen. It stops the process
// too when the target holds more bytes than the archive's entries declare,
// the sum that the free-space check relies on (for the walk, once its check
// against the central directory has passed).

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "core/log.h"
#include "fuzz_support.h"
#include "net/file_sink.h"
#include "transfer/unzip.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvik;

constexpr int kTargetDepth = 32;

// Larger archives are skipped unpacked: they test nothing more than the
// small ones and would fill the disk.
constexpr std::uint64_t kMaxUnpackedBytes = 64 << 20;

struct Layout {
    fuzz::ScratchFolder scratch{"unzip_fuzz"};
    fs::path archive = scratch.path() / "archive.zip";
    fs::path target;

    Layout() {
        fs::path folder = scratch.path();
        for (int level = 0; level < kTargetDepth; ++level) folder /= "d";
        target = folder / "target";
    }
};

Layout& layout() {
    static Layout instance;
    return instance;
}

// Whether `path` is the target or lies below it.
bool insideTarget(const fs::path& path) {
    const fs::path& target = layout().target;
    auto [mismatch, ignored] = std::mismatch(target.begin(), target.end(), path.begin(), path.end());
    return mismatch == target.end();
}

// Whether `path` is one of the folders on the way to the target.
bool onTheWay(const fs::path& path) {
    fs::path folder = layout().scratch.path();
    for (int level = 0; level < kTargetDepth; ++level) {
        folder /= "d";
        if (path == folder) return true;
    }
    return false;
}

void requireNothingOutsideTarget() {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(layout().scratch.path(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        if (path == layout().archive || onTheWay(path) || insideTarget(path)) continue;
        fuzz::require(false, "the archive wrote outside the target: " + path.string());
    }
    fuzz::require(!error, "the scratch folder can't be listed: " + error.message());
}

// The bytes of the files in the target. The extraction makes no links, so
// each file is counted once.
std::uintmax_t bytesInTarget() {
    std::uintmax_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(layout().target, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) total += it->file_size(error);
    }
    fuzz::require(!error, "the target can't be listed: " + error.message());
    return total;
}

void clearTarget() {
    std::error_code error;
    fs::remove_all(layout().target, error);
    fuzz::require(!error, "the target can't be emptied: " + error.message());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A line for every entry would drown the fuzzer's own lines.
    log::redirect(nullptr, nullptr);
    // A file growing past this limit fails its write (EFBIG) instead of the
    // signal ending the process, so that an extraction writing past the sizes
    // the archive declares can't fill the disk before the check below sees
    // it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kMaxUnpackedBytes, kMaxUnpackedBytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    fs::create_directories(layout().target.parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(layout().archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        fuzz::require(out.good(), "the archive can't be written");
    }
    Result<std::uint64_t> unpacked = unpackedSize(layout().archive);
    if (unpacked && *unpacked > kMaxUnpackedBytes) return -1;

    fs::create_directories(layout().target);
    int last_report = 0;
    Status status = unzipFromFile(layout().archive, layout().target, [&](int percent) {
        fuzz::require(percent >= last_report && percent <= 100, "progress reports go back or past 100");
        last_report = percent;
    });
    if (!status)
        fuzz::require(status.error().kind() == ErrorKind::bad_data || status.error().kind() == ErrorKind::file_system,
                      "an extraction failure of kind " + std::string(to_string(status.error().kind())));

    requireNothingOutsideTarget();
    if (unpacked)
        fuzz::require(bytesInTarget() <= *unpacked, "the target holds more bytes than the archive's entries declare");
    clearTarget();

    // The same bytes as a download that has ended whole. The walk asks for
    // room before each entry, as the update's free-space check does: that
    // bound keeps archives that declare too much off the disk here too.
    fs::create_directories(layout().target);
    auto written = std::make_shared<http::WrittenPart>();
    written->grew(static_cast<std::int64_t>(size));
    written->end(true);
    ArrivingUnzip::Hooks hooks;
    hooks.room = [](std::uint64_t bytes) -> Status {
        if (bytes > kMaxUnpackedBytes) return fail(ErrorKind::disk_full, "more than the fuzzer allows");
        return {};
    };
    Status arrived = [&] {
        ArrivingUnzip arriving(layout().archive, layout().target, written, hooks);
        return arriving.finish({});
    }();
    requireNothingOutsideTarget();
    if (arrived) {
        fuzz::require(unpacked.has_value(), "the walk passed an archive whose central directory can't be read");
        fuzz::require(bytesInTarget() <= *unpacked, "the walk wrote more bytes than the central directory declares");
    }
    clearTarget();
    return 0;
}
