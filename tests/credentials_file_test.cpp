#include "duradod/credentials_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/text.h"
#include "support/files.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScopedHome;
using test::shown;
using test::writeFile;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

class CredentialsFile : public ::testing::Test {
protected:
    // home_ is declared last but is still constructed before this body runs, so folder() can
    // already use it.
    CredentialsFile() { fs::create_directories(folder()); }

    fs::path folder() const { return home_.dataHome() / "zab" / "zorvik-connect"; }
    fs::path file() const { return folder() / "config.json"; }

    // The file's Id, checked to be a random version-4 UUID.
    std::string uuidOfFile() const {
        std::smatch match;
        std::string text = readFile(file());
        // Anchored at the start and ending in a comma, so the Id must be the first member and
        // others must follow it. The 4 opening the third group is the UUID version; 8, 9, a or b
        // opening the fourth is its variant.
        static const std::regex shape(
            R"(^\{"id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\",)");
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this method returns a string. On a mismatch the test fails and the caller goes on with
        // an empty Id.
        EXPECT_TRUE(std::regex_search(text, match, shape)) << text;
        return match.size() > 1 ? match[1].str() : "";
    }

    // Directory iteration has no fixed order. The callers compare with a single name, so no
    // sorting is needed; a test that expects two entries would have to sort them.
    std::vector<fs::path> folderEntries() const {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(folder())) entries.push_back(entry.path().filename());
        return entries;
    }

private:
    ScopedHome home_;
};

const Credentials kAccount{"key-1", "user-1", "https://tracker.example/"};
// The exact bytes kAccount is written as: this member order, no spaces. It must change together
// with kAccount.
const std::string kAccountJson = R"({"api_key":"key-1","api_user":"user-1","server_url":"https://tracker.example/"})";

TEST_F(CredentialsFile, PathIsConfigJsonInTheUserDataFolder) {
    EXPECT_EQ(GetZorvikDuradodConfigPath(), file());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CredentialsFile, AFirstSaveMakesAnIdThatLaterSavesKeep) {
    ASSERT_TRUE(SaveZorvikDuradodCredentials(kAccount));
    std::string id = uuidOfFile();
    // Compares the whole file, so added white space or a final line feed would fail here.
    EXPECT_EQ(readFile(file()), R"({"id":")" + id + R"(","accounts":[)" + kAccountJson + "]}");
#ifndef _WIN32
    // On Windows the user's own folder's access list keeps others out.
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

    Credentials other{"key-2", "user-2", "http://other"};
    // The second account takes the first one's place instead of joining it in the list, while the
    // Id stays.
    ASSERT_TRUE(SaveZorvikDuradodCredentials(other));
    EXPECT_EQ(
        readFile(file()),
        R"({"id":")" + id + R"(","accounts":[{"api_key":"key-2","api_user":"user-2","server_url":"http://other"}]})");

    // The Id lives in the file alone: once the file is gone, the next save makes a different one.
    fs::remove(file());
    ASSERT_TRUE(SaveZorvikDuradodCredentials(kAccount));
    EXPECT_NE(uuidOfFile(), id);
    EXPECT_EQ(folderEntries(), std::vector<fs::path>{"config.json"});
}

// The managed application may keep settings of its own in the file: a save
// replaces the accounts and keeps every other member's value, in the
// file's order after the accounts.
TEST_F(CredentialsFile, SavingKeepsTheReadIdAndTheOtherMembers) {
    struct Case {
        std::string name;
        std::string before;
        std::string after;
    };
    const std::string account = "[" + kAccountJson + "]";
    // Each case starts by overwriting the file, so the cases don't depend on one another's
    // results.
    for (
        const Case& c : {
            Case{"other accounts and members", R"({"id":"abc","accounts":[{"api_key":"A"},{"api_key":"B"}],"extra":1})",
                 R"({"id":"abc","accounts":)" + account + R"(,"extra":1})"},
            Case{
                "members before and after, nested",
                R"({"theme":{"dark":true,"sizes":[1,-2,2.5,1e+100,null,"a<b",{}]},"id":"abc","accounts":[],)"
                R"("Zz":"\u00e9\n&","empty":[]})",
                R"({"id":"abc","accounts":)" + account +
                    R"(,"theme":{"dark":true,"sizes":[1,-2,2.5,1e+100,null,"a\u003cb",{}]},"Zz":"é\n\u0026","empty":[]})"},
            Case{"no id", R"({"accounts":[]})", R"({"id":"","accounts":)" + account + "}"},
            Case{"null id", R"({"id":null})", R"({"id":"","accounts":)" + account + "}"},
            Case{"id in capitals", R"( {"ID":"xyz"} )", R"({"id":"xyz","accounts":)" + account + "}"},
        }) {
        SCOPED_TRACE(c.name);
        writeFile(file(), c.before);
        Status saved = SaveZorvikDuradodCredentials(kAccount);
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(readFile(file()), c.after);
        // A second save writes the same bytes again.
        saved = SaveZorvikDuradodCredentials(kAccount);
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(readFile(file()), c.after);
    }
}

TEST_F(CredentialsFile, TextIsWrittenWithTheSafeEscapesAndReadsBack) {
    ZorvikDuradodConfig config;
    config.Id = "i<d>";
    config.Accounts = {
        {"a&b \"q\" \\ \n\t\x01\x7f", "\xE2\x80\xA8|\xE2\x80\xA9|\xC3\xA9|\xF0\x9F\x98\x80", "x\xFFy\xC3"},
        {"", "", ""}};
    ASSERT_TRUE(WriteZorvikDuradodConfig(config));
    EXPECT_EQ(readFile(file()), R"({"id":"i\u003cd\u003e","accounts":[)"
                                R"({"api_key":"a\u0026b \"q\" \\ \n\t\u0001)"
                                "\x7f"
                                R"(","api_user":"\u2028|\u2029|)"
                                "\xC3\xA9|\xF0\x9F\x98\x80"
                                R"(","server_url":"x\ufffdy\ufffd"},)"
                                R"({"api_key":"","api_user":"","server_url":""}]})");

    Result<ZorvikDuradodConfig> read = ReadZorvikDuradodConfig();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->Id, config.Id);
    ASSERT_EQ(read->Accounts.size(), 2u);
    EXPECT_EQ(read->Accounts[0].ApiKey, config.Accounts[0].ApiKey);
    EXPECT_EQ(read->Accounts[0].ApiUser, config.Accounts[0].ApiUser);
    // The one field that doesn't come back as given: its two invalid bytes were already replaced
    // when written, so the read finds U+FFFD, EF BF BD in UTF-8, in both places.
    EXPECT_EQ(read->Accounts[0].ServerUrl, "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST_F(CredentialsFile, ReadMatchesNamesIgnoringCaseAndTakesNullAsEmpty) {
    struct Case {
        std::string name;
        std::string text;
        ZorvikDuradodConfig expected;
    };
    // Expected values are the Id, the accounts, then the other members as pairs of a name and its
    // value's JSON text. A null in the account list counts as an empty account and isn't dropped,
    // so "nulls" expects two accounts. When two spellings of one name occur, the later wins:
    // "first" gives way to "second".
    const std::vector<Case> cases = {
        {"any capitalisation",
         R"({"ID":"x","Accounts":[{"API_KEY":"k","Api_User":"u","SERVER_url":"s"}],"other":{"deep":[1]}})",
         {"x", {{"k", "u", "s"}}, {{"other", R"({"deep":[1]})"}}}},
        {"nulls", R"({"id":null,"accounts":[{"api_key":null,"api_user":"u"},null]})", {"", {{"", "u", ""}, {}}, {}}},
        {"empty list", " \n{\"accounts\":[]}\n ", {"", {}, {}}},
        {"later of two spellings", R"({"id":"first","Id":"second"})", {"second", {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file(), c.text);
        Result<ZorvikDuradodConfig> read = ReadZorvikDuradodConfig();
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read->Id, c.expected.Id);
        EXPECT_EQ(read->Accounts, c.expected.Accounts);
        EXPECT_EQ(read->OtherMembers, c.expected.OtherMembers);
    }
}

TEST_F(CredentialsFile, AFileThatCantBeReadFailsTheSaveAndStaysAsItIs) {
    // An empty file is among the failures: unlike an absent file, which a save creates with a new
    // Id, it makes the save fail. Complete JSON with anything but white space after it is refused
    // as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"not JSON", "hello"},
        {"a list", R"([{"id":"abc"}])"},
        {"trailing text", R"({"id":"abc"} x)"},
        {"two objects", R"({"id":"abc"}{"id":"def"})"},
        {"id a number", R"({"id":5,"accounts":[]})"},
        {"accounts an object", R"({"id":"abc","accounts":{}})"},
        {"account a text", R"({"id":"abc","accounts":["k"]})"},
        {"key a number", R"({"id":"abc","accounts":[{"api_key":1}]})"},
        {"cut short", R"({"id":"abc","accounts":[)"},
        // Deeper than the reader takes: refused while read, never recursed over.
        {"deeply nested", R"({"id":"abc","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        writeFile(file(), text);
        Result<ZorvikDuradodConfig> read = ReadZorvikDuradodConfig();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ErrorKind::bad_data) << read.error().text();

        // It may be half written by the managed application, which keeps
        // the installation's Id in it: no new Id replaces it.
        Status saved = SaveZorvikDuradodCredentials(kAccount);
        ASSERT_FALSE(saved);
        // The save hands on the reader's own error, unchanged.
        EXPECT_EQ(saved.error(), read.error());
        EXPECT_EQ(readFile(file()), text);
        EXPECT_EQ(folderEntries(), std::vector<fs::path>{"config.json"});
    }
}

// Bytes that are not UTF-8 read as U+FFFD, as the writer writes them, so the
// installation's Id survives the next save instead of being made anew.
TEST_F(CredentialsFile, InvalidUtf8ReadsAsReplacementCharactersAndTheIdSurvives) {
    // 0xC3 opens a two-byte sequence, but a quote follows it. The quote must still end the text
    // and not be taken as the missing second byte.
    writeFile(file(), "{\"id\":\"a\xFF-1\",\"accounts\":[{\"api_user\":\"b\xC3\"}]}");
    Result<ZorvikDuradodConfig> read = ReadZorvikDuradodConfig();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->Id, "a\xEF\xBF\xBD-1");
    ASSERT_EQ(read->Accounts.size(), 1u);
    EXPECT_EQ(read->Accounts[0].ApiUser, "b\xEF\xBF\xBD");

    ASSERT_TRUE(SaveZorvikDuradodCredentials(kAccount));
    // The replacement character is now part of the stored Id; the original 0xFF is gone from the
    // file.
    EXPECT_EQ(readFile(file()), "{\"id\":\"a\xEF\xBF\xBD-1\",\"accounts\":[" + kAccountJson + "]}");
}

TEST_F(CredentialsFile, FailuresReportTheSystemsErrorAndLeaveNothingBehind) {
    // The file is written under a temporary name with a random part beside its own first.
    const std::string temporary = shown(folder() / ".config.json.");

    // Reading an absent file is a file_system error, not bad_data, though a save takes the same
    // absence as a first save.
    Result<ZorvikDuradodConfig> absent = ReadZorvikDuradodConfig();
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), Error(ErrorKind::file_system, "open " + shown(file()) + ": " + test::noSuchFileText()));

    // A folder where the file belongs is not read, and not replaced: the
    // error comes back and nothing is written.
    fs::create_directory(file());
    Status blocked = SaveZorvikDuradodCredentials(kAccount);
    ASSERT_FALSE(blocked);
    Result<ZorvikDuradodConfig> folder_read = ReadZorvikDuradodConfig();
    ASSERT_FALSE(folder_read);
    EXPECT_EQ(blocked.error(), folder_read.error());
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(folderEntries(), std::vector<fs::path>{"config.json"});

    // With the folder gone, the save gets as far as opening its temporary file, so the error names
    // that path. Its random part is why the test checks just the beginning and the end of the
    // text. The save must not create the folder.
    fs::remove_all(folder());
    Status no_folder = SaveZorvikDuradodCredentials(kAccount);
    ASSERT_FALSE(no_folder);
    EXPECT_THAT(no_folder.error().text(),
                AllOf(StartsWith("open " + temporary), EndsWith(".tmp: " + test::noSuchFolderText())));
    EXPECT_EQ(no_folder.error().kind(), ErrorKind::file_system);
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(CredentialsFile, ALinkInPlaceOfTheFileIsReplacedNotWrittenThrough) {
    fs::path elsewhere = folder().parent_path() / "elsewhere.json";
    writeFile(elsewhere, R"({"id":"abc"})");
    // With an error code passed, a refused link is reported here instead of thrown, so the test
    // can skip.
    std::error_code linked;
    fs::create_symlink(elsewhere, file(), linked);
    // Windows lets only some users make links.
    if (linked) GTEST_SKIP() << "no symbolic link here: " << linked.message();
    ASSERT_TRUE(SaveZorvikDuradodCredentials(kAccount));
    EXPECT_EQ(readFile(elsewhere), R"({"id":"abc"})");
    EXPECT_FALSE(fs::is_symlink(file()));
    // The Id abc was read through the link before the link was replaced by a plain file.
    EXPECT_EQ(readFile(file()), R"({"id":"abc","accounts":[)" + kAccountJson + "]}");
}

// The safe write: however often the file is replaced, a reader finds one
// whole record or the other, never a part of one; and no save fails because
// a reader that reads the file and closes it again had it open meanwhile.
TEST_F(CredentialsFile, ReadersNeverSeeHalfAFile) {
    // The texts differ in letter and length, 2000 against 3000 bytes, so a mixed or shortened
    // record equals neither.
    const Credentials first{"key-1", std::string(2000, 'a'), "https://first.example/"};
    const Credentials second{"key-2", std::string(3000, 'b'), "https://second.example/"};
    // Must come before the reader starts, since reading an absent file is an error.
    ASSERT_TRUE(SaveZorvikDuradodCredentials(first));
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (writing.load()) {
            Result<ZorvikDuradodConfig> read = ReadZorvikDuradodConfig();
            // A failed ASSERT here leaves just the lambda: the reader ends and the saves run on.
            ASSERT_TRUE(read) << read.error().text();
            ASSERT_EQ(read->Accounts.size(), 1u);
            EXPECT_TRUE(read->Accounts[0] == first || read->Accounts[0] == second);
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Starts with second because first is already in the file, so each of the 200 saves
        // changes the contents.
        Status saved = SaveZorvikDuradodCredentials(i % 2 == 0 ? second : first);
        // EXPECT, because an ASSERT would return while the thread is still joinable, and
        // destroying it then ends the whole program.
        EXPECT_TRUE(saved) << saved.error().text();
    }
    // Must precede the join, or the reader's loop would not end.
    writing.store(false);
    reader.join();
    // Without a completed read the checks in the thread would have proved nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(folderEntries(), std::vector<fs::path>{"config.json"});
}

// The user's folder named with letters outside ASCII (and, on Windows,
// outside the system's code page).
TEST(CredentialsFileOutsideAscii, SavesAndReadsInAUserFolderNamedOutsideAscii) {
    // Needs a home with its own name, so it is a plain TEST without the fixture and creates the
    // folder itself.
    ScopedHome home("zorvik-test-Zoë 山田-");
    const fs::path folder = home.dataHome() / "zab" / "zorvik-connect";
    fs::create_directories(folder);
    EXPECT_EQ(GetZorvikDuradodConfigPath(), folder / "config.json");
    const Credentials account{"clé-1", "Zoë 山田", "https://tracker.example/"};
    ASSERT_TRUE(SaveZorvikDuradodCredentials(account));
    // The Id before this part is random, so the end of the file is compared. The letters are
    // expected as plain UTF-8, not as escapes.
    EXPECT_THAT(
        readFile(folder / "config.json"),
        EndsWith(
            R"(","accounts":[{"api_key":"clé-1","api_user":"Zoë 山田","server_url":"https://tracker.example/"}]})"));
    Result<ZorvikDuradodConfig> read = ReadZorvikDuradodConfig();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->Accounts, std::vector<Credentials>{account});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(utf8FromPath(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});

    fs::remove_all(folder);
    Status no_folder = SaveZorvikDuradodCredentials(account);
    ASSERT_FALSE(no_folder);
    // The folder's name must also come through intact in the error text.
    EXPECT_THAT(no_folder.error().text(), StartsWith("open " + shown(folder / ".config.json.")));
}

}  // namespace
}  // namespace zorvik
