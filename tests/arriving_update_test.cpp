// Updates that unpack the archive as it arrives, with archives as the
// common tools make them: each installs exactly what the central directory
// holds, whether the entries could be read as they arrived or the archive
// had to be unpacked from the file after all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "distribution/dist_update.h"
#include "net/http_client.h"
#include "support/fake_dist_service.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/random_bytes.h"
#include "support/scoped_home.h"
#include "support/zip_writer.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kFallback = "update: unpacking the archive from the file, since unpacking it as it arrived";

// The files of a tree: content and permission bits by relative path; folders
// with an empty content and the folder bit.
using Tree = std::map<std::string, std::pair<std::string, unsigned>>;
constexpr unsigned kFolder = 1u << 16;

Tree treeAt(const fs::path& root) {
    Tree tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        if (name == ".version") continue;
        const auto bits = static_cast<unsigned>(entry.status().permissions()) & 0777;
        if (entry.is_directory())
            tree[name] = {"", kFolder};
        else
            tree[name] = {test::readFile(entry.path()), bits};
    }
    return tree;
}

// A tree with what archives hold: an executable, text that deflates, random
// bytes that don't, an empty file and nested folders.
void makeSource(const fs::path& root) {
    test::writeFile(root / "bin/run.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(root / "bin/run.sh", fs::perms(0755));
    std::string text;
    while (text.size() < (300 << 10)) text += "alpha bravo charlie delta echo foxtrot\n";
    test::writeFile(root / "data/text.txt", text);
    test::writeFile(root / "data/deeper/noise.bin", test::randomBytes(400 << 10, 5));
    test::writeFile(root / "empty.txt", "");
    test::writeFile(root / "readme.txt", "version 2");
    fs::permissions(root / "readme.txt", fs::perms(0640));
}

// Runs `command` in `folder` through the shell; false when it fails.
bool run(const fs::path& folder, const std::string& command) {
    return std::system(("cd '" + folder.string() + "' && " + command).c_str()) == 0;
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null").c_str()) == 0; }

// The archive written by libzip, with bytes of the first local header
// changed: `at` from the header's start.
void patchFirstHeader(const fs::path& archive, std::size_t at, const std::string& bytes) {
    std::string content = test::readFile(archive);
    content.replace(at, bytes.size(), bytes);
    test::writeFile(archive, content);
}

TEST(ArrivingUpdate, EachArchiveMakerGivesTheTreeItsCentralDirectoryHolds) {
    http::globalInit();
    const std::string python_zip =
        "python3 -c \"import sys, os, zipfile\n"
        "out = open(sys.argv[1], 'wb') if sys.argv[1] != '-' else sys.stdout.buffer\n"
        "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for top, dirs, files in sorted(os.walk('.')):\n"
        "        for f in sorted(files): z.write(os.path.join(top, f))\n\" ";
    const test::ZipEntries libzip_entries = {
        {"readme.txt", "version 2"},
        {"data/", ""},
        {"data/text.txt", std::string(200 << 10, 'x')},
        {"data/noise.bin", test::randomBytes(100 << 10, 6)},
    };
    const Tree libzip_tree = {{"readme.txt", {"version 2", 0755}},
                              {"data", {"", kFolder}},
                              {"data/text.txt", {std::string(200 << 10, 'x'), 0755}},
                              {"data/noise.bin", {test::randomBytes(100 << 10, 6), 0755}}};
    struct Case {
        std::string name;
        // Makes the archive at the given path from the source tree.
        std::function<bool(const fs::path& source, const fs::path& archive)> make;
        // Whether it can be unpacked as it arrives; if not, it is unpacked
        // from the file.
        bool as_it_arrives;
        // A tool it needs; the case is skipped, with a note, without it.
        std::string tool = "";
        // The tree expected, when not the source's.
        std::optional<Tree> tree = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"Info-ZIP from files",
         [](const fs::path& s, const fs::path& a) { return run(s, "zip -q -r '" + a.string() + "' ."); }, true, "zip"},
        {"Info-ZIP through a pipe (data descriptors)",
         [](const fs::path& s, const fs::path& a) { return run(s, "zip -q -r - . | cat > '" + a.string() + "'"); },
         true, "zip"},
        {"Info-ZIP, every entry stored",
         [](const fs::path& s, const fs::path& a) { return run(s, "zip -q -0 -r '" + a.string() + "' ."); }, true,
         "zip"},
        {"7-Zip",
         [](const fs::path& s, const fs::path& a) {
             return run(s, "7z a -tzip -bd '" + a.string() + "' . >/dev/null");
         },
         true, "7z"},
        {"Python's zipfile",
         [&](const fs::path& s, const fs::path& a) { return run(s, python_zip + "'" + a.string() + "'"); }, true,
         "python3"},
        {"Python's zipfile through a pipe (data descriptors)",
         [&](const fs::path& s, const fs::path& a) { return run(s, python_zip + "- | cat > '" + a.string() + "'"); },
         true, "python3"},
        {"local header naming another file",
         [&](const fs::path&, const fs::path& a) {
             test::writeZip(a, libzip_entries);
             patchFirstHeader(a, 30, "R");
             return true;
         },
         false, "", libzip_tree},
        {"local header with another CRC-32",
         [&](const fs::path&, const fs::path& a) {
             test::writeZip(a, libzip_entries);
             patchFirstHeader(a, 14, test::littleEndian(0x12345678, 4));
             return true;
         },
         false, "", libzip_tree},
        {"local header with another size",
         [&](const fs::path&, const fs::path& a) {
             test::writeZip(a, libzip_entries);
             patchFirstHeader(a, 22, test::littleEndian(8, 4));
             return true;
         },
         false, "", libzip_tree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.tool.empty() && !have(c.tool)) {
            std::printf("skipped \"%s\": %s is not installed (scripts/bootstrap installs it)\n", c.name.c_str(),
                        c.tool.c_str());
            continue;
        }
        test::ScopedHome home;
        test::FakeDistService service;
        std::shared_ptr<Dist> dist = getDuradodDist();
        dist->ApiUrl = service.apiUrl();
        const fs::path source = home.dir() / "source";
        makeSource(source);
        const fs::path archive = home.dir() / "published.zip";
        ASSERT_TRUE(c.make(source, archive));
        service.publish("zorvik_duradod", "2.0", archive);

        test::LogCapture log;
        Result<bool> updated = DoDistUpdate(*dist, "ann", "key-1");
        ASSERT_TRUE(updated) << updated.error().text() << log.text();
        EXPECT_EQ(test::readFile(fs::path(dist->AppDir) / ".version"), "2.0");
        const Tree installed = treeAt(dist->AppDir);
        const Tree expected = c.tree ? *c.tree : treeAt(source);
        EXPECT_TRUE(installed == expected) << ::testing::PrintToString(installed);
        if (c.as_it_arrives) {
            EXPECT_THAT(log.lines(), Not(Contains(StartsWith(kFallback)))) << log.text();
        } else {
            EXPECT_THAT(log.lines(), Contains(StartsWith(kFallback))) << log.text();
        }
    }
}

}  // namespace
}  // namespace zorvik
