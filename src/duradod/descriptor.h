#pragma once

// The managed application and where it lives on disk.

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace zorvik {

// One managed application and how it is updated. Built once at start-up;
// only ApiUrl changes afterwards (the tracking server may redirect it), and
// only by the launcher's update loop, which runs one update at a time.
struct Dist {
    std::string ApiUrl;
    std::string App;
    std::function<std::string()> GetTag;
    std::function<std::string()> GetVersion;
    std::string AppDir;
    std::string ArchiveDownloadDir;
    std::string VersionFileName;
};

// A new Dist for "zorvik_duradod", with the build's distribution address.
std::shared_ptr<Dist> getDuradodDist();

// The folder of downloaded archives.
std::string getDownloadDir();

// The path of the installed version file.
std::string getDuradodVersionFileName();

// The version file's whole content, byte for byte; fails when it can't be read.
Result<std::string> getDuradodVersion();

// The release tag to ask for: always "master".
std::string getDuradodTag();

}  // namespace zorvik
