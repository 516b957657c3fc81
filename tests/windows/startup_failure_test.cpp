// A launcher that can't open its log tells the user so in a message box: a
// program started from the Start menu has no console for the text.

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "support/files.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"

namespace zorvik {
namespace {

struct Found {
    DWORD process = 0;
    HWND dialog = nullptr;
};

// The dialog (window class "#32770") that the process shows, if any.
HWND dialogOf(DWORD process) {
    Found found{process, nullptr};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* found = reinterpret_cast<Found*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            if (owner != found->process || std::wstring(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
            found->dialog = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.dialog;
}

std::string textOf(HWND window) {
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return utf8FromPath(std::filesystem::path(text));
}

// The texts of the dialog's static controls: the message, and perhaps its icon.
std::string staticTexts(HWND dialog) {
    std::string texts;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[16] = {};
        GetClassNameW(child, name, 16);
        if (_wcsicmp(name, L"Static") == 0) texts += textOf(child) + "\n";
    }
    return texts;
}

TEST(WindowsStartupFailure, ALogThatCantBeOpenedIsShownInAMessageBox) {
    test::ScopedHome home;
    // A folder where the log file belongs: opening it for appending fails.
    const std::filesystem::path log_file = home.dataHome() / "zab/zorvik-connect/log/zorvik_duradod_launcher.log";
    std::filesystem::create_directories(log_file);

    auto launcher = platform::spawn(ZORVIK_LAUNCHER_EXE, {}, platform::Detach::no, home.dir() / "launcher.out");
    ASSERT_TRUE(launcher) << launcher.error().text();
    HWND dialog = nullptr;
    const bool shown = test::eventually([&] { return (dialog = dialogOf(static_cast<DWORD>(launcher->pid))); });
    if (!shown) test::killProcess(*launcher);
    ASSERT_TRUE(shown) << "no message box; the launcher wrote: " << test::readFile(home.dir() / "launcher.out");

    EXPECT_EQ(textOf(dialog), "Zorvik Duradod Launcher");
    EXPECT_THAT(staticTexts(dialog), ::testing::HasSubstr("cannot open the log file"));
    // Until the user answers, the process waits; then it ends with a failure.
    EXPECT_FALSE(platform::hasEnded(*launcher));
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(test::waitForExit(*launcher), 1);
}

}  // namespace
}  // namespace zorvik
