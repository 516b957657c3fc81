// The platform seam on the system the tests run on: folders, executables,
// started processes, files and locks. Where the systems differ, a case
// states each system's behaviour.

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/lock.h"
#include "platform/random.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/matchers.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::shown;
using test::TempDir;
using test::writeFile;
using ::testing::StartsWith;

// The user's folder as most users have it, and one whose name holds letters
// outside ASCII (accented and CJK), which on Windows are outside the
// system's code page too.
constexpr const char* kHomeNames[] = {"zorvik-test-", "zorvik-test-Zoë 山田-"};

// Starts the child program with `commands`, its output in `output`.
platform::Process startChild(const std::vector<std::string>& commands, const fs::path& output,
                             platform::Detach detach = platform::Detach::no) {
    Result<platform::Process> started = platform::spawn(test::childProgram(), commands, detach, output);
    if (!started) throw std::runtime_error("cannot start the child program: " + started.error().text());
    return *started;
}

TEST(Platform, TextNamesTheSystemAndProcessor) {
#ifdef _WIN32
    EXPECT_EQ(platform::platformText(), "windows/amd64");
#else
    EXPECT_EQ(platform::platformText(), "linux/amd64");
#endif
}

// On Linux the XDG variables and TMPDIR lead there; on Windows LocalAppData
// (moved through the registry of the tests' Wine prefix) and TMP.
TEST(Platform, UserFoldersFollowTheUsersHome) {
    for (const char* name : kHomeNames) {
        SCOPED_TRACE(name);
        test::ScopedHome home(name);
        EXPECT_EQ(platform::userDataDir("zorvik-connect"), home.dataHome() / "zab" / "zorvik-connect");
        EXPECT_EQ(platform::userDataDir("Zoë"), home.dataHome() / "zab" / pathFromUtf8("Zoë"));
        EXPECT_EQ(platform::cacheDir(), home.cacheHome() / "zab");
        EXPECT_EQ(platform::tempDir(), home.tmp());
    }
}

TEST(Platform, ExecutablePathIsThisTestProgram) {
    Result<fs::path> path = platform::executablePath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(utf8FromPath(path->filename()), test::executableName("platform_test"));
    EXPECT_EQ(fs::file_size(*path), readFile(*path).size());
}

// Linux runs a regular file with an execute bit; Windows a regular file
// whose name ends in one of PATHEXT's extensions.
TEST(Platform, FindExecutableTakesOnlyWhatTheSystemWouldRun) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // A name ending in "/" makes a folder.
        std::optional<std::string> found;
    };
#ifdef _WIN32
    const Case cases[] = {
        {"program with .exe", {"app.exe"}, "app.exe"},
        {"extension in capitals", {"app.EXE"}, "app.exe"},
        {"command script", {"app.cmd"}, "app.cmd"},
        {"earlier extension of PATHEXT first", {"app.exe", "app.com"}, "app.com"},
        {"name without an extension", {"app"}, std::nullopt},
        {"extension PATHEXT lacks", {"app.txt"}, std::nullopt},
        {"folder with the name", {"app.exe/"}, std::nullopt},
        {"nothing there", {}, std::nullopt},
    };
    test::ScopedEnv extensions("PATHEXT", ".COM;.EXE;.BAT;.CMD");
#else
    const Case cases[] = {
        {"executable file", {"app"}, "app"},
        {"file without an execute bit", {"app-plain"}, std::nullopt},
        {"folder with the name", {"app/"}, std::nullopt},
        {"nothing there", {}, std::nullopt},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& file : c.files) {
            if (file.ends_with('/')) {
                fs::create_directory(dir / file);
                continue;
            }
            // "app-plain" is "app" without the execute bit.
            const bool plain = file.ends_with("-plain");
            const fs::path path = dir / (plain ? file.substr(0, file.size() - 6) : file);
            writeFile(path, "program");
            fs::permissions(path, plain ? fs::perms(0644) : fs::perms(0755));
        }
        std::optional<fs::path> found = platform::findExecutable(dir.path(), "app");
        if (c.found) {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, dir / *c.found);
        } else {
            EXPECT_FALSE(found) << *found;
        }
    }
}

#ifdef _WIN32
TEST(Platform, FindExecutableReadsPathext) {
    TempDir dir;
    writeFile(dir / "app.zx", "program");
    writeFile(dir / "app.exe", "program");
    test::ScopedEnv extensions("PATHEXT", ".ZX;.EXE");
    EXPECT_EQ(platform::findExecutable(dir.path(), "app"), dir / "app.zx");
}
#endif

TEST(Platform, StartedProcessWritesToItsOutputFileAndEndsWithItsStatus) {
    for (platform::Detach detach : {platform::Detach::no, platform::Detach::yes}) {
        SCOPED_TRACE(detach == platform::Detach::yes ? "detached" : "attached");
        TempDir dir;
        const fs::path output = dir / "output.log";
        writeFile(output, "an earlier run's output, which is longer than this one's");
        platform::Process process = startChild({"print to output", "error to error", "exit 3"}, output, detach);
        EXPECT_GT(process.pid, 0);
        EXPECT_EQ(test::waitForExit(process), 3);
        EXPECT_EQ(readFile(output), "to output\nto error\n");
        // Asking again after the end was seen still says it ended.
        EXPECT_TRUE(platform::hasEnded(process));
    }
}

TEST(Platform, RunningProcessHasNotEnded) {
    TempDir dir;
    platform::Process process = startChild({"sleep 30"}, dir / "output.log");
    EXPECT_FALSE(platform::hasEnded(process));
    test::killProcess(process);
    EXPECT_TRUE(test::waitForExit(process, std::chrono::seconds(10)).has_value());
}

// Each argument reaches the program as it was given, whatever it holds: on
// Windows the command line is one text that the program splits again.
TEST(Platform, ArgumentsReachTheProgramUnchanged) {
    const std::vector<std::string> arguments = {
        "plain",
        "",
        "two words",
        "tab\tand\nline feed",
        "quote \" inside",
        "\"quoted\"",
        "trailing backslash\\",
        "trailing backslashes\\\\",
        "backslash \\\" before a quote",
        "C:\\Program Files\\zorvik\\",
        "\\\\server\\share",
        "%PATH% $HOME `x` ^& | < >",
        "Zoë 山田",
    };
    TempDir dir;
    std::vector<std::string> commands = {"echo-args"};
    commands.insert(commands.end(), arguments.begin(), arguments.end());
    platform::Process process = startChild(commands, dir / "output.log");
    ASSERT_EQ(test::waitForExit(process), 0);

    std::string expected;
    for (const std::string& argument : arguments) expected += argument + '\0';
    EXPECT_EQ(readFile(dir / "output.log"), expected);
}

TEST(Platform, MissingProgramFailsToStart) {
    TempDir dir;
    Result<platform::Process> started =
        platform::spawn(dir / test::executableName("missing"), {}, platform::Detach::no, dir / "output.log");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), test::noSuchFileText());
}

// Windows refuses to delete the image of a running program but lets it be
// renamed, which is how the self-update puts a new launcher in place of the
// running one; Linux allows both.
TEST(Platform, RunningExecutableCanBeRenamedAside) {
    TempDir dir;
    const fs::path program = dir / test::executableName("running");
    const fs::path aside = dir / ".running.old";
    fs::copy_file(test::childProgram(), program);
    Result<platform::Process> started =
        platform::spawn(program, {"sleep 30"}, platform::Detach::no, dir / "output.log");
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(test::eventually([&] { return !platform::hasEnded(*started); }, std::chrono::seconds(5)));
    // The system has the image open once the process runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ASSERT_TRUE(platform::replaceFile(program, aside));
    writeFile(program, "the new program");
    EXPECT_EQ(readFile(program), "the new program");
    std::error_code removed;
    fs::remove(aside, removed);
#ifdef _WIN32
    EXPECT_TRUE(removed) << "the running image was deleted";
    EXPECT_TRUE(fs::exists(aside));
#else
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(fs::exists(aside));
#endif
    EXPECT_FALSE(platform::hasEnded(*started));
    test::killProcess(*started);
    EXPECT_TRUE(test::waitForExit(*started, std::chrono::seconds(10)).has_value());
    // Once the program ended, its image goes like any file.
    EXPECT_TRUE(test::eventually(
        [&] {
            std::error_code ignored;
            fs::remove(aside, ignored);
            return !fs::exists(aside);
        },
        std::chrono::seconds(10)));
}

TEST(PlatformFile, ExclusiveCreationRefusesWhatIsAlreadyThere) {
    for (const char* name : kHomeNames) {
        SCOPED_TRACE(name);
        TempDir dir(name);
        const fs::path path = dir / "config.json";
        writeFile(path, "kept");
        Result<platform::File> created = platform::createExclusive(path);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(),
                  Error(ErrorKind::file_system, "open " + shown(path) + ": " + test::alreadyExistsText()));
        EXPECT_EQ(readFile(path), "kept");

        const fs::path fresh = dir.path() / pathFromUtf8("nouveau-é.json");
        Result<platform::File> made = platform::createExclusive(fresh);
        ASSERT_TRUE(made) << made.error().text();
        ASSERT_TRUE(made->writeAll("written"));
        ASSERT_TRUE(made->close());
        EXPECT_EQ(readFile(fresh), "written");
    }
}

#ifndef _WIN32
TEST(PlatformFile, ExclusiveCreationNeverWritesThroughALink) {
    TempDir dir;
    fs::create_symlink(dir / "elsewhere", dir / "link");
    Result<platform::File> created = platform::createExclusive(dir / "link");
    ASSERT_FALSE(created);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}
#endif

TEST(PlatformFile, TruncateAndAppendKeepTheirPromises) {
    TempDir dir;
    const fs::path path = dir / "file.txt";
    writeFile(path, "a long earlier content");
    {
        Result<platform::File> file = platform::createOrTruncate(path);
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE(file->writeAll("short"));
        EXPECT_EQ(file->size(), 5);
    }
    EXPECT_EQ(readFile(path), "short");
    for (const char* more : {" and", " more"}) {
        Result<platform::File> file = platform::openForAppend(path);
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE(file->writeAll(more));
        ASSERT_TRUE(file->flush());
        ASSERT_TRUE(file->close());
    }
    EXPECT_EQ(readFile(path), "short and more");
    Result<platform::File> appended = platform::openForAppend(dir / "new.txt");
    ASSERT_TRUE(appended) << appended.error().text();
    EXPECT_EQ(appended->size(), 0);
}

// The local services stream a range of a file with read() alone, skipping
// to its start: each read goes on where the last one ended.
TEST(PlatformFile, ReadGoesOnWhereTheLastReadEnded) {
    TempDir dir;
    writeFile(dir / "file.txt", "0123456789");
    Result<platform::File> file = platform::openForReading(dir / "file.txt", platform::ReadPattern::sequential);
    ASSERT_TRUE(file) << file.error().text();
    std::array<char, 4> buffer;
    for (const char* expected : {"0123", "4567", "89", "", ""}) {
        SCOPED_TRACE(expected);
        Result<std::size_t> got = file->read(buffer);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(std::string(buffer.data(), *got), expected);
    }
}

TEST(PlatformFile, OpeningAMissingFileGivesTheSystemsWords) {
    TempDir dir;
    const struct {
        const char* name;
        fs::path path;
        std::string text;
    } cases[] = {
        {"missing file", dir / "missing.txt", test::noSuchFileText()},
        {"missing folder on the way", dir / "missing" / "file.txt", test::noSuchFolderText()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<platform::File> file = platform::openForReading(c.path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), Error(ErrorKind::file_system, "open " + shown(c.path) + ": " + c.text));
    }
}

// A folder, and whatever else is not a plain file, is refused without a
// wait: a FIFO or device on Linux; on Windows a named pipe or a device.
TEST(PlatformFile, RegularOpeningRefusesWhatIsNotAFile) {
    TempDir dir;
    writeFile(dir / "file.txt", "content");
    fs::create_directory(dir / "folder");
    std::vector<fs::path> refused = {dir / "folder"};
#ifdef _WIN32
    const std::wstring pipe_name = L"\\\\.\\pipe\\zorvik-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    refused.push_back(fs::path(pipe_name));
    refused.push_back(fs::path(L"\\\\.\\NUL"));
#else
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    refused.push_back(dir / "fifo");
    refused.push_back("/dev/null");
#endif
    for (const fs::path& path : refused) {
        SCOPED_TRACE(shown(path));
        Result<platform::File> file = platform::openRegularForReading(path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), Error(ErrorKind::file_system, "open " + shown(path) + ": not a regular file"));
    }
#ifdef _WIN32
    CloseHandle(pipe);
#endif
    Result<platform::File> file = platform::openRegularForReading(dir / "file.txt");
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(platform::readToEnd(*file, 100), "content");
}

// A reader of `to` sees the old or the new content, never a mix: one rename.
// A folder replaces a missing or an empty folder, as the update's swap needs.
TEST(PlatformFile, ReplaceFilePutsOneThingInPlaceOfAnother) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& from, const fs::path& to)> arrange;
        std::string error;  // The system's words; empty: replaced.
    };
    const Case cases[] = {
        {"file over a file",
         [](const fs::path& from, const fs::path& to) {
             writeFile(from, "new");
             writeFile(to, "old");
         },
         ""},
        {"file to a free name", [](const fs::path& from, const fs::path&) { writeFile(from, "new"); }, ""},
        {"folder to a free name",
         [](const fs::path& from, const fs::path&) {
             fs::create_directory(from);
             writeFile(from / "inside", "new");
         },
         ""},
        {"folder over an empty folder",
         [](const fs::path& from, const fs::path& to) {
             fs::create_directory(from);
             writeFile(from / "inside", "new");
             fs::create_directory(to);
         },
         ""},
        {"folder over a folder that holds something",
         [](const fs::path& from, const fs::path& to) {
             fs::create_directory(from);
             fs::create_directory(to);
             writeFile(to / "kept", "old");
         },
         test::folderNotEmptyText()},
        {"file over a folder",
         [](const fs::path& from, const fs::path& to) {
             writeFile(from, "new");
             fs::create_directories(to / "inside");
         },
         test::isAFolderText()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zorvik-test-é-");
        const fs::path from = dir / "from";
        const fs::path to = dir / "to";
        c.arrange(from, to);
        Status replaced = platform::replaceFile(from, to);
        if (c.error.empty()) {
            ASSERT_TRUE(replaced) << replaced.error().text();
            EXPECT_FALSE(fs::exists(from));
            EXPECT_EQ(readFile(fs::is_directory(to) ? to / "inside" : to), "new");
        } else {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error(),
                      Error(ErrorKind::file_system, "rename " + shown(from) + " " + shown(to) + ": " + c.error));
            EXPECT_TRUE(fs::exists(from));
        }
    }
}

#ifdef _WIN32
// A scanner or an indexer that opens a file just unpacked, without sharing
// its deletion, keeps the folder that holds it from moving for a moment; the
// move waits that moment out instead of failing the update.
TEST(PlatformFile, AFolderHeldForAMomentIsStillMoved) {
    TempDir dir;
    const fs::path from = dir / "unpacked";
    fs::create_directory(from);
    writeFile(from / "inside", "new");
    HANDLE held = CreateFileW((from / "inside").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CloseHandle(held);
    });
    Status moved = platform::replaceFile(from, dir / "installed");
    release.join();
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(readFile(dir / "installed" / "inside"), "new");
}
#endif

TEST(PlatformFile, UniqueNamesAreFreshEachTime) {
    TempDir dir("zorvik-test-山-");
    Result<platform::File> first = platform::makeUniqueFile(dir.path(), "prefix_", ".exe");
    Result<platform::File> second = platform::makeUniqueFile(dir.path(), "prefix_", ".exe");
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(first->path(), second->path());
    for (const platform::File* file : {&*first, &*second}) {
        EXPECT_EQ(file->path().parent_path(), dir.path());
        EXPECT_THAT(utf8FromPath(file->path().filename()), test::MatchesPattern("prefix_[a-z0-9]+\\.exe"));
    }
    Result<fs::path> folder = platform::makeUniqueFolder(dir.path(), "unzip_");
    Result<fs::path> other = platform::makeUniqueFolder(dir.path(), "unzip_");
    ASSERT_TRUE(folder) << folder.error().text();
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_NE(*folder, *other);
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_TRUE(fs::is_empty(*folder));
    EXPECT_THAT(utf8FromPath(folder->filename()), StartsWith("unzip_"));

    Result<fs::path> nowhere = platform::makeUniqueFolder(dir / "missing", "unzip_");
    ASSERT_FALSE(nowhere);
    EXPECT_THAT(nowhere.error().text(), StartsWith("mkdir " + shown(dir / "missing")));
}

// Each step's failure leaves the target as it was and no temporary file
// beside it.
TEST(PlatformFile, AtomicWriteReplacesTheWholeFileOrNothing) {
    for (const char* name : kHomeNames) {
        SCOPED_TRACE(name);
        TempDir dir(name);
        const fs::path target = dir / "state.json";
        writeFile(target, "the earlier, longer content");
        ASSERT_TRUE(platform::writeFileAtomically(target, "new", ".state.json.", ".tmp"));
        EXPECT_EQ(readFile(target), "new");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
#ifndef _WIN32
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

        // A folder with something in it can't be replaced by a file.
        const fs::path blocked = dir / "blocked";
        writeFile(blocked / "inside", "kept");
        Status refused = platform::writeFileAtomically(blocked, "new", ".blocked.");
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().text(), StartsWith("rename " + shown(dir / ".blocked.")));
        EXPECT_EQ(readFile(blocked / "inside"), "kept");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

        Status nowhere = platform::writeFileAtomically(dir / "missing" / "state.json", "new", ".state.json.", ".tmp");
        ASSERT_FALSE(nowhere);
        EXPECT_THAT(nowhere.error().text(), StartsWith("open " + shown(dir / "missing" / ".state.json.")));
        EXPECT_THAT(nowhere.error().text(), ::testing::EndsWith(".tmp: " + test::noSuchFolderText()));
    }
}

TEST(PlatformFile, RemoveOnExitTakesTheTreeUnlessKept) {
    TempDir dir;
    writeFile(dir / "gone" / "deeper" / "file", "x");
    writeFile(dir / "kept" / "file", "x");
    writeFile(dir / "single", "x");
    {
        platform::RemoveOnExit gone(dir / "gone");
        platform::RemoveOnExit single(dir / "single");
        platform::RemoveOnExit kept(dir / "kept");
        kept.keep();
    }
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_FALSE(fs::exists(dir / "single"));
    EXPECT_EQ(readFile(dir / "kept" / "file"), "x");
}

TEST(PlatformRandom, BytesAndNamesComeFreshFromTheSystem) {
    std::array<unsigned char, 16> first{};
    std::array<unsigned char, 16> second{};
    ASSERT_TRUE(platform::randomBytes(first));
    ASSERT_TRUE(platform::randomBytes(second));
    EXPECT_NE(first, second);

    // More than one call of the system's gives at a time, every byte drawn:
    // so many bytes from a working source hold nearly every value.
    std::vector<unsigned char> many(1 << 20);
    ASSERT_TRUE(platform::randomBytes(many));
    std::array<bool, 256> seen{};
    for (unsigned char byte : std::span(many).last(4096)) seen[byte] = true;
    EXPECT_GT(std::ranges::count(seen, true), 200);

    Result<std::string> name = platform::randomNameText(40);
    Result<std::string> other = platform::randomNameText(40);
    ASSERT_TRUE(name) << name.error().text();
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_THAT(*name, test::MatchesPattern("[a-z0-9]{40}"));
    EXPECT_NE(*name, *other);
}

// A version text becomes part of a file name: what ends a segment here must
// be found, and only that.
TEST(PlatformFileNames, PathSeparatorsAreTheSystems) {
#ifdef _WIN32
    constexpr bool kWindows = true;
#else
    constexpr bool kWindows = false;
#endif
    const struct {
        std::string text;
        bool holds;
    } cases[] = {
        {"1.2.3", false},   {"1.2.3-beta+7", false}, {"..", false}, {"1/2", true}, {std::string("1\0", 2) + "2", true},
        {"1\\2", kWindows}, {"C:2", kWindows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::holdsPathSeparator(c.text), c.holds);
    }
}

TEST(PlatformFile, WritableFolderAndFreeSpace) {
    TempDir dir;
    EXPECT_TRUE(platform::isWritableFolder(dir.path()));
    // The check leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(platform::isWritableFolder(dir / "missing"));

    Result<std::uint64_t> space = platform::freeSpace(dir.path());
    ASSERT_TRUE(space) << space.error().text();
    EXPECT_GT(*space, 0u);
    Result<std::uint64_t> missing = platform::freeSpace(dir / "missing" / "deeper");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::file_system);
}

TEST(PlatformFile, SystemErrorTextIsOneTrimmedLine) {
    for (const std::string& text : {test::noSuchFileText(), test::isAFolderText(), test::alreadyExistsText()}) {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text, std::string(trim(text)));
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

TEST(PlatformLock, FileLockIsHeldByOneHolderAtATime) {
    TempDir dir("zorvik-test-Zoë-");
    const fs::path path = dir / ".zorvik_duradod.update-lock";
    Result<std::optional<platform::FileLock>> first = platform::FileLock::tryLock(path);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->has_value());
    Result<std::optional<platform::FileLock>> second = platform::FileLock::tryLock(path);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->has_value());
#ifdef _WIN32
    // A held lock's file can't be removed (by a cleaner of temporary files,
    // say), which would let another holder lock a new file of that name.
    std::error_code removed;
    EXPECT_FALSE(fs::remove(path, removed));
    EXPECT_TRUE(fs::exists(path));
#endif
    first->reset();
    Result<std::optional<platform::FileLock>> third = platform::FileLock::tryLock(path);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_TRUE(third->has_value());

    Result<std::optional<platform::FileLock>> nowhere = platform::FileLock::tryLock(dir / "missing" / "lock");
    ASSERT_FALSE(nowhere);
    EXPECT_THAT(nowhere.error().text(), StartsWith("open " + shown(dir / "missing" / "lock") + ": "));
}

// Claims the instance `name` for a holder that counts the later starts
// asking it and answers each with `window_shown`.
Result<std::optional<platform::SingleInstance>> countingHolder(const std::string& name, std::atomic<int>& asked,
                                                               bool window_shown) {
    return platform::SingleInstance::claim(name, [&asked, window_shown] {
        ++asked;
        return window_shown;
    });
}

std::string uniqueInstanceName() { return "test-" + std::to_string(std::random_device{}()); }

TEST(PlatformLock, SecondClaimOfTheInstanceAsksTheFirstToComeForward) {
    test::ScopedHome home;
    const std::string name = uniqueInstanceName();
    std::atomic<int> asked{0};
    auto first = countingHolder(name, asked, true);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->has_value());

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        auto later = platform::SingleInstance::claim(name, [] {
            ADD_FAILURE() << "a later start was asked forward";
            return true;
        });
        ASSERT_TRUE(later) << later.error().text();
        EXPECT_FALSE(later->has_value());
        EXPECT_TRUE(test::eventually([&] { return asked.load() == start; }, std::chrono::seconds(10)));
    }

    first->reset();
    auto after = platform::SingleInstance::claim(name, [] { return true; });
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->has_value());
}

// A start that comes while the holder's window is already gone (it is
// closing, its claim not yet given up) waits for the claim and carries on
// itself, rather than handing over to a launcher that shows nothing.
TEST(PlatformLock, AStartThatFindsTheHolderClosingTakesTheInstanceOnceItIsGivenUp) {
    test::ScopedHome home;
    const std::string name = uniqueInstanceName();
    std::atomic<int> asked{0};
    auto closing = countingHolder(name, asked, false);
    ASSERT_TRUE(closing) << closing.error().text();
    ASSERT_TRUE(closing->has_value());

    std::atomic<bool> given_up{false};
    std::thread ending([&] {
        EXPECT_TRUE(test::eventually([&] { return asked.load() == 1; }, std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        given_up = true;
        closing->reset();
    });
    std::atomic<int> asked_later{0};
    auto later = countingHolder(name, asked_later, true);
    ending.join();
    ASSERT_TRUE(later) << later.error().text();
    ASSERT_TRUE(later->has_value()) << "the start handed over to a launcher whose window was gone";
    EXPECT_TRUE(given_up.load());

    // It holds the instance now: the next start is asked forward by it.
    auto next = platform::SingleInstance::claim(name, [] { return true; });
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_FALSE(next->has_value());
    EXPECT_EQ(asked_later.load(), 1);
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// Standard output receives the log's line feeds as they are: on Windows the C
// runtime's text mode would make each a CR LF.
TEST(PlatformConsole, StandardOutputCarriesLineFeedsAsWritten) {
    TempDir dir;
    const fs::path captured = dir / "stdout.txt";
    std::fflush(stdout);
#ifdef _WIN32
    const int saved = _dup(_fileno(stdout));
    std::FILE* file = _wfopen(captured.c_str(), L"wb");
    _dup2(_fileno(file), _fileno(stdout));
#else
    const int saved = ::dup(fileno(stdout));
    std::FILE* file = std::fopen(captured.c_str(), "wb");
    ::dup2(fileno(file), fileno(stdout));
#endif
    platform::useBinaryStandardOutput();
    std::fputs("first\nsecond\n", stdout);
    std::fflush(stdout);
#ifdef _WIN32
    _dup2(saved, _fileno(stdout));
    _close(saved);
#else
    ::dup2(saved, fileno(stdout));
    ::close(saved);
#endif
    std::fclose(file);
    EXPECT_EQ(readFile(captured), "first\nsecond\n");
}

#ifdef _WIN32
// The system asks the process's top-level windows whether the session may
// end, then says it ends; the handler has run when that message returns,
// which is when the system may end the process.
TEST(PlatformSession, TheEndOfTheSessionRunsTheHandlerBeforeTheSystemMovesOn) {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (probe == nullptr) GTEST_SKIP() << "no window can be made here (Wine without a display)";
    DestroyWindow(probe);
    std::atomic<int> runs{0};
    platform::onSessionEnd([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++runs;
    });
    HWND window = nullptr;
    ASSERT_TRUE(
        test::eventually([&] { return (window = FindWindowW(L"ZorvikConnectLauncherSession", nullptr)) != nullptr; },
                         std::chrono::seconds(5)));
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    // Another program refused: the session goes on, and so does the launcher.
    SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_EQ(runs.load(), 0);
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(runs.load(), 1);
}
#endif

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// A tree with a link to a folder outside it, a link to a file outside it, a
// dangling link and a read-only file: the tree goes, what the links point to
// stays whole.
TEST(PlatformTree, RemovalTakesLinksNotWhatTheyPointTo) {
    TempDir dir;
    const fs::path outside = dir / "users data";
    writeFile(outside / "keep.txt", "precious");
    writeFile(dir / "outside.txt", "precious too");
    const fs::path tree = dir / "swap_tree";
    writeFile(tree / "a.txt", "a");
    writeFile(tree / "sub" / "deeper" / "b.txt", "b");
    std::error_code ec;
    fs::create_directory_symlink(outside, tree / "sub" / "data", ec);
    if (ec) GTEST_SKIP() << "this system makes no folder links here: " << ec.message();
    fs::create_symlink(dir / "outside.txt", tree / "file-link", ec);
    fs::create_symlink(dir / "nothing-here", tree / "dangling", ec);
    fs::permissions(tree / "a.txt", fs::perms::owner_read, ec);

    ASSERT_TRUE(platform::removeTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(readFile(outside / "keep.txt"), "precious");
    EXPECT_EQ(readFile(dir / "outside.txt"), "precious too");

    // A missing tree is no failure, and a link named as the tree goes itself.
    EXPECT_TRUE(platform::removeTree(tree));
    fs::create_directory_symlink(outside, dir / "link-tree", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(platform::removeTree(dir / "link-tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-tree")));
    EXPECT_EQ(readFile(outside / "keep.txt"), "precious");
}

#ifdef _WIN32
// A file that another handle holds open, shared for deletion, is only marked
// for deletion on Windows without POSIX semantics, and under Wine, where
// deleting it again succeeds. The removal must end all the same: it names
// the folder it could not remove, or has removed the whole tree. A test's
// folder holding such a file is destroyed as far as it can be.
TEST(PlatformTree, AFileHeldOpenElsewhereEndsTheRemoval) {
    TempDir dir;
    const fs::path tree = dir / "tree";
    writeFile(tree / "sub" / "output.txt", "held");
    auto hold = [](const fs::path& file) {
        return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE held = hold(tree / "sub" / "output.txt");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Status removed = platform::removeTree(tree);
    if (!removed)
        EXPECT_THAT(removed.error().text(), StartsWith("remove " + utf8FromPath(tree / "sub") + ": "));
    else
        EXPECT_FALSE(fs::exists(tree));
    HANDLE inner_held = INVALID_HANDLE_VALUE;
    {
        TempDir inner;
        writeFile(inner / "sub" / "output.txt", "held");
        inner_held = hold(inner / "sub" / "output.txt");
        ASSERT_NE(inner_held, INVALID_HANDLE_VALUE);
    }
    CloseHandle(inner_held);
    CloseHandle(held);
    EXPECT_TRUE(platform::removeTree(tree));
}
#endif

#ifndef _WIN32
TEST(PlatformTree, RemovalThatCannotFinishNamesWhatStays) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser may remove anything";
    TempDir dir;
    writeFile(dir / "tree" / "locked" / "x.txt", "x");
    fs::permissions(dir / "tree" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    Status removed = platform::removeTree(dir / "tree");
    fs::permissions(dir / "tree" / "locked", fs::perms::owner_all);
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().text(), StartsWith("remove " + utf8FromPath(dir / "tree" / "locked" / "x.txt") + ": "));
}
#endif

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

TEST(PlatformFile, HiddenFilesAreHiddenTheSystemsWay) {
    TempDir dir;
    writeFile(dir / ".launcher.old", "old");
    ASSERT_TRUE(platform::hideFile(dir / ".launcher.old"));
    EXPECT_EQ(readFile(dir / ".launcher.old"), "old");
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW((dir / ".launcher.old").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_FALSE(platform::hideFile(dir / "missing"));
#endif
}

#ifdef _WIN32
TEST(PlatformFile, ShortNamesGiveWayToLongOnes) {
    TempDir dir;
    const fs::path long_path = dir / "a folder with a long name" / "zorvik-connect-launcher.exe";
    writeFile(long_path, "x");
    std::wstring short_path(MAX_PATH * 4, L'\0');
    const DWORD length = GetShortPathNameW(long_path.c_str(), short_path.data(), static_cast<DWORD>(short_path.size()));
    if (length == 0) GTEST_SKIP() << "this system gives no short names here";
    short_path.resize(length);
    if (fs::path(short_path).filename() == long_path.filename()) GTEST_SKIP() << "this volume keeps no short names";
    EXPECT_EQ(platform::longFileNames(fs::path(short_path)), long_path);
    EXPECT_EQ(platform::longFileNames(dir / "missing~1.exe"), dir / "missing~1.exe");
}
#endif

}  // namespace
}  // namespace zorvik
