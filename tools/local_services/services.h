#pragma once

// The tracking server and the distribution service, as far as the launcher
// relies on them, on one cpp-httplib server:
//   POST /api                               tracking-server API (server information)
//   GET|POST /user/api_credentials          sign-in page, back to a loopback redirect_url
//   POST /api/v1/get_dist_info              current version of a tag, with its MD5
//   POST /api/v1/get_dist_download_url      download address of a version
//   GET /archives/dist_zorvik_duradod_V.zip the archive of version V
//   GET /download/zorvik-connect-launcher.exe  the published launcher file, if any
//   GET /download/zorvik-connect-launcher.exe.sig  its signature, "<launcher file>.sig", if any

#include <string>
#include <string_view>

#include <httplib.h>

#include "local_services/settings.h"

namespace zorvik::local {

// The application the distribution service knows, and its only release tag.
inline constexpr std::string_view kAppName = "zorvik_duradod";
inline constexpr std::string_view kTag = "master";

// The addresses of the services at `baseUrl` ("http://127.0.0.1:P").
struct Addresses {
    std::string tracking;
    std::string distApi;
    std::string launcher;
};
Addresses addressesAt(const std::string& baseUrl);

// Registers every route on `server`, which answers at `baseUrl`. The
// settings must be completed and must outlive the server.
void addRoutes(httplib::Server& server, const Settings& settings, const std::string& baseUrl);

// Whether the sign-in page may send an account to `url`: an http address
// whose host is 127.0.0.1, [::1] or localhost, with no user part.
bool isLoopbackHttpUrl(std::string_view url);

}  // namespace zorvik::local
