// zorvik-local-services: the tracking server and the distribution service on
// 127.0.0.1, for demonstrations and end-to-end tests of the launcher.

#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "local_services/services.h"
#include "local_services/settings.h"
#include "platform/platform.h"

namespace {

using namespace zorvik;
using namespace zorvik::local;

std::string summary(const Settings& settings, const Addresses& addresses) {
    std::string text = "Zorvik local services on 127.0.0.1 (Ctrl+C ends them)\n";
    text += "  tracking server:      " + addresses.tracking + "\n";
    text += "  sign-in page:         " + addresses.tracking + "/user/api_credentials?redirect_url=...\n";
    text += "  distribution service: " + addresses.distApi + "\n";
    text += "  published launcher:   " + addresses.launcher;
    text +=
        settings.launcherFile ? " (" + zorvik::utf8FromPath(*settings.launcherFile) + ")\n" : " (none: answers 404)\n";
    text += "  accounts:            ";
    for (const Account& account : settings.accounts) text += " " + account.user;
    text += " (keys as configured; each can be picked on the sign-in page)\n";
    text += settings.refuseMode == RefuseMode::status401 ? "  unknown accounts:     401 Unauthorized\n"
                                                         : "  unknown accounts:     200 with an \"exception\" object\n";
    if (settings.downloadRate > 0)
        text += "  downloads:            at most " + std::to_string(settings.downloadRate) + " bytes a second\n";
    text += "  " + std::string(kAppName) + " for " + settings.platform + ", tag " + std::string(kTag) + ":";
    if (settings.archives.empty())
        text += " no versions\n";
    else
        text += "\n";
    for (const Archive& archive : settings.archives) {
        text += "    " + archive.version + "  md5 " + archive.md5 + "  " + zorvik::utf8FromPath(archive.path);
        text += archive.version == settings.current ? "  (current)\n" : "\n";
    }
    return text;
}

int run(const std::vector<std::string>& args) {
    auto settings = parseArguments(args);
    if (settings && settings->help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (settings) {
        if (auto completed = complete(*settings); !completed) settings = std::unexpected(completed.error());
    }
    if (!settings) {
        std::fprintf(stderr, "zorvik-local-services: %s\n(--help lists the options)\n",
                     settings.error().text().c_str());
        return 2;
    }

    // Standard output carries the addresses for whoever started the services;
    // request records go to standard error.
    log::redirect(stderr, nullptr);
    // Nothing is kept between requests, so a signal may end the process at
    // once, even before the listener runs.
    platform::onTerminationSignal([] { platform::exitNow(0); });

    httplib::Server server;
    server.set_payload_max_length(1024 * 1024);
    int port = settings->port;
    bool bound = port == 0 ? (port = server.bind_to_any_port("127.0.0.1")) > 0 : server.bind_to_port("127.0.0.1", port);
    if (!bound) {
        std::fprintf(stderr, "zorvik-local-services: cannot listen on 127.0.0.1:%d\n", settings->port);
        return 1;
    }
    std::string baseUrl = "http://127.0.0.1:" + std::to_string(port);
    Addresses addresses = addressesAt(baseUrl);
    addRoutes(server, *settings, baseUrl);

    nlohmann::ordered_json line = {
        {"tracking", addresses.tracking}, {"dist_api", addresses.distApi}, {"launcher", addresses.launcher}};
    std::fputs((line.dump() + "\n" + summary(*settings, addresses)).c_str(), stdout);
    std::fflush(stdout);

    if (!server.listen_after_bind()) {
        std::fprintf(stderr, "zorvik-local-services: the listener stopped\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args);
}
