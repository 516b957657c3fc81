#include "transfer/unzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/file_sink.h"
#include "platform/file.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/random_bytes.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeZip;
using test::ZipEntries;
using test::ZipEntry;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr zip_uint32_t kUnixFile = 0100000;
constexpr zip_uint32_t kUnixLink = 0120000;

ZipEntry unixEntry(std::string name, std::string content, zip_uint32_t mode) {
    return {std::move(name), std::move(content), std::pair<zip_uint8_t, zip_uint32_t>{ZIP_OPSYS_UNIX, mode << 16}};
}

// Replaces every occurrence of `from` in the file's bytes with `to`, of the
// same length.
void patchFile(const fs::path& path, const std::string& from, const std::string& to) {
    std::string bytes = test::readFile(path);
    std::size_t at = bytes.find(from);
    if (at == std::string::npos) throw std::runtime_error("nothing to patch");
    for (; at != std::string::npos; at = bytes.find(from, at + to.size())) bytes.replace(at, from.size(), to);
    test::writeFile(path, bytes);
}

// Whether the file has exactly the permission bits `mode`. Windows files
// have no rwx bits: there the archive's bits show in the log line alone.
void expectMode(const fs::path& path, unsigned mode) {
#ifdef _WIN32
    (void)path;
    (void)mode;
#else
    struct stat status {};
    ::lstat(path.c_str(), &status);
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
#endif
}

// Where an entry lands as the log and the errors name it: the target's path
// and the entry's name, with the system's separators.
std::string shownEntry(const fs::path& target, const std::string& name) {
    return test::shown(target / fs::path(name).make_preferred());
}

class Unzip : public ::testing::Test {
protected:
#ifdef _WIN32
    Unzip() { fs::create_directory(target_); }
#else
    // Permission bits are checked as recorded, so nothing is masked off.
    Unzip() : saved_umask_(::umask(0)) { fs::create_directory(target_); }
    ~Unzip() override { ::umask(saved_umask_); }

    mode_t saved_umask_;
#endif

    Status unzip(const ZipEntries& entries) {
        writeZip(archive_, entries);
        return unzipFromFile(archive_, target_, [&](int percent) { reports_.push_back(percent); });
    }

    TempDir dir_;
    const fs::path archive_ = dir_ / "archive.zip";
    const fs::path target_ = dir_ / "target";
    std::vector<int> reports_;
};

TEST_F(Unzip, UnpacksFoldersAndFilesWithAReportBeforeEachEntry) {
    test::LogCapture log;
    Status status = unzip({
        unixEntry("bin/", "", 040755),
        unixEntry("bin/app.exe", "#!/bin/sh\n", kUnixFile | 0755),
        unixEntry("readme.txt", "read me", kUnixFile | 0644),
    });

    ASSERT_TRUE(status) << status.error().text();
    EXPECT_THAT(reports_, ElementsAre(33, 66, 100));
    EXPECT_TRUE(fs::is_directory(target_ / "bin"));
    EXPECT_EQ(test::readFile(target_ / "bin/app.exe"), "#!/bin/sh\n");
    expectMode(target_ / "bin/app.exe", 0755);
    EXPECT_EQ(test::readFile(target_ / "readme.txt"), "read me");
    expectMode(target_ / "readme.txt", 0644);
    EXPECT_THAT(log.lines(), UnorderedElementsAre("unzip: " + shownEntry(target_, "bin/app.exe") + " -rwxr-xr-x",
                                                  "unzip: " + shownEntry(target_, "readme.txt") + " -rw-r--r--"));
}

TEST_F(Unzip, EmptyArchiveWritesAndReportsNothing) {
    // libzip's writer won't leave an empty archive behind: just the end record.
    test::writeFile(archive_, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    Status status = unzipFromFile(archive_, target_, [&](int percent) { reports_.push_back(percent); });

    ASSERT_TRUE(status) << status.error().text();
    EXPECT_THAT(reports_, IsEmpty());
    EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(Unzip, ManyEntriesWithoutFolderEntriesLandInPlaceAndReportInOrder) {
    ZipEntries entries;
    for (int i = 0; i < 300; ++i) {
        std::string name = "d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i);
        entries.push_back(
            unixEntry(name, std::string(static_cast<std::size_t>(i) * 97, char('a' + i % 26)), kUnixFile | 0644));
    }
    writeZip(archive_, entries);
    Status status = unzipFromFile(archive_, target_, [&](int percent) {
        // Each entry is yet to be written when its report comes.
        const std::string& next = entries[reports_.size()].name;
        EXPECT_FALSE(fs::exists(target_ / next)) << next;
        reports_.push_back(percent);
    });

    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(reports_.size(), entries.size());
    EXPECT_TRUE(std::ranges::is_sorted(reports_));
    EXPECT_EQ(reports_.back(), 100);
    for (const ZipEntry& entry : entries) EXPECT_EQ(test::readFile(target_ / entry.name), entry.content) << entry.name;
}

// Two threads unpack, yet the "unzip:" lines come in the archive's order.
TEST_F(Unzip, LogLinesComeInEntryOrder) {
    ZipEntries entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back(unixEntry("f" + std::to_string(i), std::string(static_cast<std::size_t>(i % 5) * 50000, 'z'),
                                    kUnixFile | 0644));
    writeZip(archive_, entries);
    test::LogCapture log;
    ASSERT_TRUE(unzipFromFile(archive_, target_, nullptr));
    std::vector<std::string> logged;
    for (const std::string& line : log.lines()) {
        if (line.starts_with("unzip: ")) logged.push_back(line);
    }
    ASSERT_EQ(logged.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(logged[i], "unzip: " + shownEntry(target_, entries[i].name) + " -rw-r--r--");
}

// A line break in an entry's name can't add a dated record of its own to the
// log: the name's line is one record, the break escaped. (On Windows, where
// no name holds a colon, the entry is refused after its line.)
TEST_F(Unzip, EntryNamedWithALineBreakGivesOneLogRecord) {
    const std::string name = "notes\n2026/12/15 13:04:05 Launching connect..";
    test::LogCapture log;
    Status status = unzip({unixEntry(name, "x", kUnixFile | 0644)});
#ifndef _WIN32
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(test::readFile(target_ / name), "x");
#endif
    const std::string escaped = "notes\\n2026/12/15 13:04:05 Launching connect..";
    EXPECT_THAT(log.lines(),
                ElementsAre(AllOf(StartsWith("unzip: "),
                                  EndsWith(test::shown(fs::path(escaped).make_preferred()) + " -rw-r--r--"))))
        << log.text();
}

TEST_F(Unzip, EntriesLeavingTheTargetAreRefusedAndWriteNothingOutside) {
    const char* names[] = {"../outside.txt", "a/../../outside.txt", "a/b/../../../outside.txt", "..", "../"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Status status =
            unzip({unixEntry("inside.txt", "in", kUnixFile | 0644),
                   name == std::string("../") ? ZipEntry{name, ""} : unixEntry(name, "out", kUnixFile | 0644)});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(),
                  "archive entry " + std::string(name) + " lies outside " + test::shown(target_));
        EXPECT_EQ(status.error().kind(), ErrorKind::bad_data);
        EXPECT_EQ(test::readFile(target_ / "inside.txt"), "in");
        EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
        std::vector<fs::path> beside;
        for (const auto& item : fs::directory_iterator(dir_.path())) beside.push_back(item.path().filename());
        EXPECT_THAT(beside, UnorderedElementsAre("archive.zip", "target"));
    }
}

TEST_F(Unzip, AbsoluteNamesStayInsideTheTarget) {
    Status status = unzip({unixEntry("/etc/zorvik-test.txt", "kept inside", kUnixFile | 0644)});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(test::readFile(target_ / "etc/zorvik-test.txt"), "kept inside");
}

TEST_F(Unzip, PermissionBitsFollowTheSystemThatMadeTheArchive) {
    struct Case {
        const char* name;
        zip_uint8_t system;
        zip_uint32_t attributes;
        unsigned mode;
        const char* symbolic;
    };
    const Case cases[] = {
        {"unix read-only", ZIP_OPSYS_UNIX, (kUnixFile | 0444) << 16, 0444, "-r--r--r--"},
        {"macOS executable", ZIP_OPSYS_OS_X, (kUnixFile | 0750) << 16, 0750, "-rwxr-x---"},
        {"setuid is not kept", ZIP_OPSYS_UNIX, (kUnixFile | 04755) << 16, 0755, "urwxr-xr-x"},
        {"DOS", ZIP_OPSYS_DOS, 0x20, 0666, "-rw-rw-rw-"},
        {"DOS read-only", ZIP_OPSYS_DOS, 0x21, 0444, "-r--r--r--"},
        {"NTFS read-only", ZIP_OPSYS_WINDOWS_NTFS, 0x01, 0444, "-r--r--r--"},
        {"VFAT", ZIP_OPSYS_VFAT, 0x00, 0666, "-rw-rw-rw-"},
        {"other systems give no bits", ZIP_OPSYS_AMIGA, 0xffffffff, 0, "----------"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target_);
        test::LogCapture log;
        ASSERT_TRUE(unzip({{"file.txt", "content", std::pair{c.system, c.attributes}}}));
        expectMode(target_ / "file.txt", c.mode);
        EXPECT_THAT(log.lines(), ElementsAre("unzip: " + shownEntry(target_, "file.txt") + " " + c.symbolic));
    }
}

TEST_F(Unzip, SymbolicLinkBecomesAPlainFileHoldingItsTarget) {
    test::LogCapture log;
    ASSERT_TRUE(unzip({unixEntry("link", "/etc/passwd", kUnixLink | 0777)}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_ / "link")));
    EXPECT_EQ(test::readFile(target_ / "link"), "/etc/passwd");
    EXPECT_THAT(log.lines(), ElementsAre("unzip: " + shownEntry(target_, "link") + " Lrwxrwxrwx"));
}

TEST_F(Unzip, DosFolderAttributeMakesAFolder) {
    ASSERT_TRUE(unzip({{"folder", "", std::pair{ZIP_OPSYS_DOS, 0x10u}}, {"folder/file", "x"}}));
    EXPECT_TRUE(fs::is_directory(target_ / "folder"));
    EXPECT_EQ(test::readFile(target_ / "folder/file"), "x");
}

TEST_F(Unzip, ReadOnlyFileCantBeOverwrittenByASecondExtraction) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no rwx bits: a read-only entry is written as a writable file";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root may write to read-only files";
#endif
    ASSERT_TRUE(unzip({unixEntry("locked.txt", "v1", kUnixFile | 0444)}));
    Status again = unzip({unixEntry("locked.txt", "v2", kUnixFile | 0444)});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "open " + (target_ / "locked.txt").string() + ": Permission denied");
    EXPECT_EQ(test::readFile(target_ / "locked.txt"), "v1");
}

TEST_F(Unzip, ChecksumMismatchFailsAndKeepsTheBytesWritten) {
    writeZip(archive_, {{"data.txt", "stored bytes with a checksum", std::nullopt, ZIP_CM_STORE}});
    patchFile(archive_, "stored bytes", "STORED bytes");
    Status status = unzipFromFile(archive_, target_, nullptr);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "CRC error");
    EXPECT_EQ(status.error().kind(), ErrorKind::bad_data);
    EXPECT_EQ(test::readFile(target_ / "data.txt"), "STORED bytes with a checksum");
}

// libzip checks a deflated entry's bytes against its checksum alone, which
// the archive's maker chooses as well, and a stored entry's size only once
// the last byte was read, and so written: an entry that declares 10 bytes,
// all the free-space check counts, could fill the disk. Its bytes are laid
// out by hand, with records that agree and a true checksum, so that nothing
// but the size lies.
TEST_F(Unzip, NoEntryIsWrittenPastItsDeclaredSize) {
    const std::string zeros(32 << 20, '\0');
    const std::string stored(1 << 20, 's');
    struct Case {
        const char* name;
        test::RawZipEntry entry;
    };
    const Case cases[] = {
        {"deflated, 10 bytes declared", {"bomb.bin", test::deflated(zeros), ZIP_CM_DEFLATE, test::crc32Of(zeros), 10}},
        {"deflated, nothing declared", {"bomb.bin", test::deflated(zeros), ZIP_CM_DEFLATE, test::crc32Of(zeros), 0}},
        // Past the first read, so that a part within the size is written.
        {"deflated, more than a read declared",
         {"bomb.bin", test::deflated(zeros), ZIP_CM_DEFLATE, test::crc32Of(zeros), 300 << 10}},
        {"stored, 10 bytes declared", {"bomb.bin", stored, ZIP_CM_STORE, test::crc32Of(stored), 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target_);
        test::writeFile(archive_, test::layOutZip({{"first.txt", "first", ZIP_CM_STORE, test::crc32Of("first"), 5},
                                                   c.entry,
                                                   {"after.txt", "after", ZIP_CM_STORE, test::crc32Of("after"), 5}}));
        Status status = unzipFromFile(archive_, target_, nullptr);

        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "archive entry bomb.bin unpacks to more than the " +
                                             std::to_string(c.entry.size) + " bytes it declares");
        EXPECT_EQ(status.error().kind(), ErrorKind::bad_data);
        EXPECT_EQ(test::readFile(target_ / "first.txt"), "first");
        std::error_code absent;
        const std::uintmax_t written = fs::file_size(target_ / "bomb.bin", absent);
        EXPECT_LE(absent ? 0 : written, c.entry.size);
    }
}

// An entry that holds less than it declares fails at its end: by libzip's
// checksum, by libzip's size check (stored entries only), or else by the
// count of bytes written.
TEST_F(Unzip, EntryShorterThanItsDeclaredSizeFails) {
    const std::string held = "only these bytes";
    const std::string declared = held + std::string(1000, '+');
    struct Case {
        const char* name;
        test::RawZipEntry entry;
        const char* error;
    };
    const Case cases[] = {
        {"deflated, checksum of what it declares",
         {"short.bin", test::deflated(held), ZIP_CM_DEFLATE, test::crc32Of(declared), 1016},
         "CRC error"},
        {"deflated, checksum of what it holds",
         {"short.bin", test::deflated(held), ZIP_CM_DEFLATE, test::crc32Of(held), 1016},
         "archive entry short.bin unpacks to 16 of the 1016 bytes it declares"},
        {"stored, checksum of what it holds",
         {"short.bin", held, ZIP_CM_STORE, test::crc32Of(held), 1016},
         "Zip archive inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target_);
        test::writeFile(archive_, test::layOutZip({c.entry}));
        Status status = unzipFromFile(archive_, target_, nullptr);

        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
        EXPECT_EQ(status.error().kind(), ErrorKind::bad_data);
    }
}

TEST_F(Unzip, FirstFailureInEntryOrderWins) {
    // The entry that fails first in time comes second in the archive.
    writeZip(archive_, {{"big.bin", std::string(8 << 20, 'z') + "tail", std::nullopt, ZIP_CM_STORE},
                        unixEntry("../escape.txt", "x", kUnixFile | 0644)});
    patchFile(archive_, "zzzztail", "zzzzTAIL");
    Status status = unzipFromFile(archive_, target_, nullptr);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "CRC error");
}

TEST_F(Unzip, UnreadableArchivesFailBeforeAnyReport) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        const char* error;  // libzip's words
    };
    const Case cases[] = {
        {"not a zip", "just some text, long enough to look for an end record in it", "Not a zip archive"},
        {"missing", std::nullopt, "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(archive_);
        if (c.bytes) test::writeFile(archive_, *c.bytes);
        Status status = unzipFromFile(archive_, target_, [&](int percent) { reports_.push_back(percent); });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
        EXPECT_THAT(reports_, IsEmpty());
        EXPECT_TRUE(fs::is_empty(target_));
    }
}

TEST_F(Unzip, UnsupportedCompressionMethodFails) {
    if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "libzip can't write bzip2 here";
    Status status = unzip({{"packed.txt", "bzip2 content", std::nullopt, ZIP_CM_BZIP2}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Compression method not supported");
    EXPECT_EQ(status.error().kind(), ErrorKind::bad_data);
    EXPECT_FALSE(fs::exists(target_ / "packed.txt"));
}

TEST_F(Unzip, LaterEntryOfTheSameNameWins) {
    // libzip's writer refuses a name twice; the second name is patched in.
    writeZip(archive_, {unixEntry("same.txt", std::string(1 << 20, '1'), kUnixFile | 0644),
                        unixEntry("samf.txt", "second", kUnixFile | 0644)});
    patchFile(archive_, "samf.txt", "same.txt");
    ASSERT_TRUE(unzipFromFile(archive_, target_, nullptr));
    EXPECT_EQ(test::readFile(target_ / "same.txt"), "second");
}

// Names that Windows reads as one file, or as a device, are refused there
// before anything is written; elsewhere they are files like any other.
TEST_F(Unzip, NamesWindowsCantHoldAreRefusedThereBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        ZipEntries entries;
        const char* windows_error;
    };
    const Case cases[] = {
        {"case",
         {unixEntry("Readme.txt", "first", kUnixFile | 0644), unixEntry("README.TXT", "second", kUnixFile | 0644)},
         "archive entries Readme.txt and README.TXT are the same file on Windows"},
        {"device",
         {unixEntry("app.js", "app", kUnixFile | 0644), unixEntry("lib/aux.js", "aux", kUnixFile | 0644)},
         "archive entry lib/aux.js: Windows reserves the name \"aux.js\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target_);
        fs::create_directory(target_);
        Status status = unzip(c.entries);
#ifdef _WIN32
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.windows_error);
        EXPECT_EQ(status.error().kind(), ErrorKind::bad_data);
        EXPECT_TRUE(fs::is_empty(target_));
#else
        ASSERT_TRUE(status) << status.error().text();
        for (const ZipEntry& entry : c.entries) EXPECT_EQ(test::readFile(target_ / entry.name), entry.content);
#endif
    }
}

TEST_F(Unzip, FolderThatCantBeMadeIsAnErrorNotAnExit) {
    Status status = unzip({unixEntry("a", "a file", kUnixFile | 0644), unixEntry("a/b.txt", "x", kUnixFile | 0644)});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "mkdir " + shownEntry(target_, "a") + ": Not a directory");
    EXPECT_EQ(status.error().kind(), ErrorKind::file_system);
    EXPECT_EQ(test::readFile(target_ / "a"), "a file");
}

// An archive whose entries record sizes as large as the format allows (its
// 64-bit extension): two of 2^63 bytes each. libzip's writer records only
// what it wrote, so the bytes are laid out here.
std::string archiveClaimingHugeSizes() {
    auto le = test::littleEndian;
    const std::uint64_t claimed = std::uint64_t{1} << 63;
    // The 64-bit sizes (uncompressed, then compressed: no byte is stored).
    const std::string sizes = le(0x0001, 2) + le(16, 2) + le(claimed, 8) + le(0, 8);
    std::string local;
    std::string central;
    for (const std::string name : {"a.bin", "b.bin"}) {
        const std::uint64_t offset = local.size();
        local += le(0x04034b50, 4) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(0, 4) + le(0xffffffff, 4) +
                 le(0xffffffff, 4) + le(name.size(), 2) + le(sizes.size(), 2) + name + sizes;
        central += le(0x02014b50, 4) + le(45, 2) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(0, 4) +
                   le(0xffffffff, 4) + le(0xffffffff, 4) + le(name.size(), 2) + le(sizes.size(), 2) + le(0, 2) +
                   le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + name + sizes;
    }
    const std::string end = le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(2, 2) + le(2, 2) + le(central.size(), 4) +
                            le(local.size(), 4) + le(0, 2);
    return local + central + end;
}

// The space an archive needs is the sum of what its entries record, which
// the archive's maker chooses: a sum past 64 bits stays at the most, which
// no disk has free, instead of wrapping round to a small number.
// An archive written part by part while it is unpacked: followed to its end
// when its local headers can be, and given up, with the reason, where they
// can't.
TEST_F(Unzip, ArrivingArchiveIsFollowedOrGivenUpWhereItCantBe) {
    const std::string text(100 << 10, 't');
    const std::string noise = test::randomBytes(50 << 10, 4);
    const ZipEntries entries = {{"b.txt", text}, {"a/", ""}, {"a/c.bin", noise}};
    auto archive = [&] {
        writeZip(archive_, entries);
        return test::readFile(archive_);
    };
    // The first local header with its bytes at `at` replaced.
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string whole = archive();
        whole.replace(at, bytes.size(), bytes);
        return whole;
    };
    const std::string stored_with_descriptor = [] {
        std::string whole = test::layOutZip({{"s.txt", "stored", ZIP_CM_STORE, test::crc32Of("stored"), 6}});
        whole[6] = static_cast<char>(whole[6] | 0x08);
        return whole;
    }();
    struct Case {
        std::string name;
        std::string bytes;
        // How much of it arrives, and whether the download ends whole.
        double share;
        bool whole;
        // Empty when the archive is followed to its end.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"followed in parts of 4 KiB", archive(), 1.0, true, ""},
        {"an encrypted entry", patched(6, test::littleEndian(1, 2)), 1.0, true, "an entry is encrypted"},
        {"another method", patched(8, test::littleEndian(12, 2)), 1.0, true, "an entry is neither stored nor deflated"},
        {"a stored entry whose sizes follow its data", stored_with_descriptor, 1.0, true,
         "a stored entry's sizes follow its data"},
        {"a download that breaks off", archive(), 0.5, false, "its download ended early"},
        {"a download that ends inside an entry", archive(), 0.5, true, "it ends inside an entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target_);
        fs::create_directory(target_);
        fs::remove(archive_);
        auto written = std::make_shared<http::WrittenPart>();
        ArrivingUnzip arriving(archive_, target_, written, {});
        std::thread writer([&] {
            Result<platform::File> file = platform::createOrTruncate(archive_);
            const auto end = static_cast<std::size_t>(static_cast<double>(c.bytes.size()) * c.share);
            for (std::size_t at = 0; file && at < end; at += 4096) {
                const std::size_t count = std::min<std::size_t>(4096, end - at);
                if (!file->writeAll(std::string_view(c.bytes).substr(at, count))) break;
                written->grew(static_cast<std::int64_t>(at + count));
            }
            written->end(c.whole);
        });
        writer.join();
        Status finished = arriving.finish({});
        if (c.error.empty()) {
            ASSERT_TRUE(finished) << finished.error().text();
            EXPECT_EQ(test::readFile(target_ / "b.txt"), text);
            EXPECT_EQ(test::readFile(target_ / "a/c.bin"), noise);
            expectMode(target_ / "b.txt", 0755);
        } else {
            ASSERT_FALSE(finished);
            EXPECT_THAT(finished.error().text(), ::testing::HasSubstr(c.error));
        }
    }
}

TEST(UnpackedSize, SizesThatOverflowWhenSummedStayAtTheMost) {
    TempDir dir;
    test::writeFile(dir / "huge.zip", archiveClaimingHugeSizes());
    Result<std::uint64_t> size = unpackedSize(dir / "huge.zip");
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, std::numeric_limits<std::uint64_t>::max());

    writeZip(dir / "small.zip", {{"a.txt", "12345"}, {"b.txt", "678"}});
    EXPECT_EQ(unpackedSize(dir / "small.zip").value_or(0), 8u);
}

}  // namespace
}  // namespace zorvik
