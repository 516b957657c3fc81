// One update of the managed application against the distribution service at
// argv[1], ended the hard way at the checkpoint named by argv[2], as a user's
// kill -9 (or a power cut of the process) would end it. The folders come from
// the environment, as for the launcher.
//
// With "launcher" first, the launcher's self-update instead: the executable
// argv[3] is replaced by the one published at argv[2] (signed with the
// tests' key pair), and the process ends the same way at the checkpoint
// named by argv[4].

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include "distribution/dist_update.h"
#include "launcher/launcher.h"
#include "net/http_client.h"
#include "platform/file.h"

namespace {

std::string_view nameOf(zorvik::UpdateCheckpoint checkpoint) {
    switch (checkpoint) {
        case zorvik::UpdateCheckpoint::downloading:
            return "downloading";
        case zorvik::UpdateCheckpoint::unpacking:
            return "unpacking";
        case zorvik::UpdateCheckpoint::unpacking_during_download:
            return "unpacking_during_download";
        case zorvik::UpdateCheckpoint::between_swap_renames:
            return "between_swap_renames";
        case zorvik::UpdateCheckpoint::before_version_file:
            return "before_version_file";
    }
    return "";
}

std::string_view nameOf(zorvik::SelfUpdateCheckpoint checkpoint) {
    switch (checkpoint) {
        case zorvik::SelfUpdateCheckpoint::new_file_written:
            return "new_file_written";
        case zorvik::SelfUpdateCheckpoint::between_renames:
            return "between_renames";
        case zorvik::SelfUpdateCheckpoint::replaced:
            return "replaced";
    }
    return "";
}

int updateLauncher(const std::string& url, const std::string& executable, std::string_view target) {
    zorvik::LauncherOptions options;
    options.launcher_download_url = url;
    // The tests' public key: the test signs what it publishes with its pair.
    zorvik::Result<std::string> key = zorvik::platform::readWholeFile(ZORVIK_TEST_LAUNCHER_PUBLIC_KEY, 4096);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().text().c_str());
        return 2;
    }
    options.launcher_public_key = *key;
    options.launcher_version = ZORVIK_TEST_RUNNING_VERSION;
    options.executable = executable;
    options.self_update_checkpoint = [target](zorvik::SelfUpdateCheckpoint checkpoint) {
        if (nameOf(checkpoint) == target) std::raise(SIGKILL);
    };
    zorvik::Launcher launcher({}, options);
    zorvik::Status updated = launcher.doLauncherUpdate(url);
    if (!updated) std::fprintf(stderr, "%s\n", updated.error().text().c_str());
    return updated ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    zorvik::http::globalInit();
    if (argc == 5 && std::string_view(argv[1]) == "launcher") return updateLauncher(argv[2], argv[3], argv[4]);
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: update_child <dist api url> <checkpoint>\n"
                     "       update_child launcher <launcher url> <executable> <checkpoint>\n");
        return 2;
    }
    auto dist = zorvik::getDuradodDist();
    dist->ApiUrl = argv[1];
    const std::string_view target = argv[2];
    int seen = 0;
    zorvik::UpdateOptions options;
    options.checkpoint = [&](zorvik::UpdateCheckpoint checkpoint) {
        // A download slowed down this way is still arriving when its second
        // entry is handed out to be unpacked.
        if (target == "unpacking_during_download" && checkpoint == zorvik::UpdateCheckpoint::downloading)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (nameOf(checkpoint) != target) return;
        // Reports of work under way stop at the second one, when part of the
        // work is done; the swap's points come once.
        const bool repeated = checkpoint == zorvik::UpdateCheckpoint::downloading ||
                              checkpoint == zorvik::UpdateCheckpoint::unpacking ||
                              checkpoint == zorvik::UpdateCheckpoint::unpacking_during_download;
        if (!repeated || ++seen == 2) std::raise(SIGKILL);
    };
    zorvik::Result<bool> updated = zorvik::DoDistUpdate(*dist, "ann", "key-1", {}, options);
    if (!updated) std::fprintf(stderr, "%s\n", updated.error().text().c_str());
    return updated ? 0 : 1;
}
