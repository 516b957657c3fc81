// The sample managed application as the archives the build packed carry it:
// its files, and the real program run without a display.

#include <gtest/gtest.h>
#include <zip.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using test::Program;
using test::ScopedHome;
using test::TempDir;

std::filesystem::path sampleArchive(const std::string& version) {
    return std::filesystem::path(ZORVIK_SAMPLE_ARCHIVE_DIR) / ("dist_zorvik_duradod_" + version + ".zip");
}

using test::ScopedEnv;

using test::textLines;

const std::string kExecutable = test::executableName("zorvik_duradod");

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The archive's entries by name, with the bytes of each file and its Unix
// permission bits.
struct Entry {
    std::string bytes;
    unsigned mode = 0;
    bool folder = false;
};

std::map<std::string, Entry> readArchive(const std::filesystem::path& path) {
    std::map<std::string, Entry> entries;
    int error = 0;
    // libzip takes names as UTF-8 on every system.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(utf8FromPath(path).c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        ADD_FAILURE() << "cannot open " << path;
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
        std::string name = zip_get_name(archive.get(), i, 0);
        Entry& entry = entries[name];
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes);
        entry.mode = attributes >> 16;
        entry.folder = name.ends_with('/');
        if (entry.folder) continue;
        zip_file_t* file = zip_fopen_index(archive.get(), i, 0);
        if (file == nullptr) continue;
        std::array<char, 64 * 1024> buffer;
        zip_int64_t n = 0;
        while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) entry.bytes.append(buffer.data(), n);
        zip_fclose(file);
    }
    return entries;
}

class SampleAppTest : public ::testing::Test {
protected:
    // Unpacks the archive of `version` the way an installation holds it.
    std::filesystem::path install(const std::string& version) {
        auto entries = readArchive(sampleArchive(version));
        std::filesystem::path app = installDir / version;
        for (const auto& [name, entry] : entries) {
            if (entry.folder) {
                std::filesystem::create_directories(app / name);
                continue;
            }
            std::filesystem::create_directories((app / name).parent_path());
            test::writeFile(app / name, entry.bytes);
            std::filesystem::permissions(app / name, static_cast<std::filesystem::perms>(entry.mode & 0777));
        }
        return app / kExecutable;
    }

    // Where the launcher keeps the credentials file, which the application reads.
    std::filesystem::path credentialsFile() const { return home.dataHome() / "zab" / "zorvik-connect" / "config.json"; }

    void writeCredentials(const std::string& content) {
        std::filesystem::create_directories(credentialsFile().parent_path());
        test::writeFile(credentialsFile(), content);
    }

    ScopedHome home;
    TempDir installDir;
    // No display: the application shows its text on standard output alone.
    // (Under Wine too: the program started there finds the X server through DISPLAY.)
    ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    ScopedEnv noWayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv noExitRequest{"ZORVIK_SAMPLE_EXIT", std::nullopt};
};

TEST_F(SampleAppTest, ArchivesHoldTheExecutableAtTheRootAndTheirVersion) {
    for (std::string version : {"1.0.0", "1.1.0"}) {
        SCOPED_TRACE(version);
        auto entries = readArchive(sampleArchive(version));
        ASSERT_TRUE(entries.contains(kExecutable));
#ifdef _WIN32
        EXPECT_TRUE(entries[kExecutable].bytes.starts_with("MZ"));
#else
        EXPECT_TRUE(
            entries[kExecutable].bytes.starts_with("\x7f"
                                                   "ELF"));
#endif
        EXPECT_EQ(entries[kExecutable].mode & 0111, 0111u);
        ASSERT_TRUE(entries.contains("data/version.txt"));
        EXPECT_EQ(entries["data/version.txt"].bytes, version);
    }
}

TEST_F(SampleAppTest, ShowsTheSignedInAccountWithoutItsKey) {
    writeCredentials(
        R"({"id":"x","accounts":[{"api_key":"secret\u0026key","api_user":"alice","server_url":"http://127.0.0.1:9/"},)"
        R"({"api_key":"k2","api_user":"bob","server_url":"http://other"}]})");
    std::filesystem::path app = install("1.1.0");

    Program program(app, {"--exit-at-once"});
    EXPECT_EQ(program.exitStatus(), 3);
    // The first account alone, and never its key.
    EXPECT_EQ(program.output(), textLines("Zorvik Duradod 1.1.0\nSigned in as alice at http://127.0.0.1:9/\n"));
}

TEST_F(SampleAppTest, ReportsWhyItIsNotSignedIn) {
    std::filesystem::path app = install("1.0.0");
    const std::string file = test::shown(credentialsFile());
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"no file", std::nullopt, "cannot read " + file + ": No such file or directory"},
        {"not JSON", "{", file + " is not a JSON object"},
        {"no accounts", R"({"id":"x","accounts":[]})", "no account in " + file},
        {"account without user", R"({"accounts":[{"api_key":"k"}]})", "the account in " + file + " has no user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(credentialsFile());
        if (c.file) writeCredentials(*c.file);
        Program program(app, {"--exit-at-once"});
        EXPECT_EQ(program.exitStatus(), 3);
        EXPECT_EQ(program.output(), textLines("Zorvik Duradod 1.0.0\nNot signed in: " + c.reason + "\n"));
    }
}

TEST_F(SampleAppTest, EnvironmentAsksForTheFailingExit) {
    ScopedEnv exitRequest("ZORVIK_SAMPLE_EXIT", "1");
    Program program(install("1.1.0"), {});
    EXPECT_EQ(program.exitStatus(), 3);
}

TEST_F(SampleAppTest, RunsUntilTerminated) {
    writeCredentials(R"({"id":"x","accounts":[{"api_key":"k","api_user":"alice","server_url":"http://s"}]})");
    Program program(install("1.1.0"), {});
    ASSERT_TRUE(program.waitForOutput("Signed in as alice at http://s")) << program.output();
    EXPECT_FALSE(program.ended());
#ifdef _WIN32
    // Without a window (no display here) nothing can ask a Windows program
    // to end but its console, which a started application has none of: it
    // runs until it is ended.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(program.ended());
#else
    auto process = program.process();
    ASSERT_TRUE(process);
    test::askToEnd(*process);
    EXPECT_EQ(program.exitStatus(), 0) << program.output();
#endif
}

}  // namespace
}  // namespace zorvik
