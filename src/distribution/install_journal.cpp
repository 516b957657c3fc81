#include "distribution/install_journal.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "platform/file.h"

namespace zorvik::install_journal {
namespace {

namespace fs = std::filesystem;

bool isThere(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

bool isFolder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// The journal, when there is a usable one. Folder names must be plain names
// of this installation's unpack and swap folders: the journal can't lead a
// repair anywhere else.
std::optional<Journal> readJournal(const Layout& layout) {
    Result<std::string> text = platform::readWholeFile(layout.journal(), 64 * 1024);
    if (!text) return std::nullopt;
    Result<nlohmann::json> value = parseJson<nlohmann::json>(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto field = [&](const char* name, std::string_view prefix) -> std::optional<std::string> {
        auto member = value->find(name);
        if (member == value->end() || !member->is_string()) return std::nullopt;
        std::string name_text = member->get<std::string>();
        if (!prefix.empty() && (!name_text.starts_with(prefix) ||
                                name_text.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos))
            return std::nullopt;
        return name_text;
    };
    std::optional<std::string> version = field("version", "");
    std::optional<std::string> unpack = field("unpack", layout.unpackPrefix());
    std::optional<std::string> swap = field("swap", layout.swapPrefix());
    if (!version || !unpack || !swap) return std::nullopt;
    return Journal{*version, *unpack, *swap};
}

// The new tree stands at AppDir, found there after a kill: it gets its
// version file, or, when it can't, the previous tree comes back.
void finishInstall(const Dist& dist, const Layout& layout, const Journal& journal, const fs::path& unpack,
                   const fs::path& swap) {
    if (auto written = writeVersionFile(dist, layout, journal.version); written) {
        logf("update: finished the interrupted install of %s in %s", journal.version, dist.AppDir);
    } else if (restorePrevious(layout, unpack, swap)) {
        logf("update: restored the previous installation in %s: %s", dist.AppDir, written.error().error);
    }
}

}  // namespace

Layout layoutOf(const Dist& dist) {
    fs::path clean = pathFromUtf8(dist.AppDir).lexically_normal();
    if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
    return Layout{pathFromUtf8(dist.AppDir), clean.parent_path(), utf8FromPath(clean.filename())};
}

Status writeJournal(const Layout& layout, const Journal& journal) {
    const std::string text =
        nlohmann::json{{"version", journal.version}, {"unpack", journal.unpack}, {"swap", journal.swap}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return platform::writeFileAtomically(layout.journal(), text, layout.journalPrefix());
}

void removeJournal(const Layout& layout) {
    std::error_code ignored;
    fs::remove(layout.journal(), ignored);
}

std::expected<void, VersionFileError> writeVersionFile(const Dist& dist, const Layout& layout,
                                                       std::string_view version) {
    Result<platform::File> file = platform::createOrTruncate(layout.app_dir / pathFromUtf8(dist.VersionFileName));
    if (!file) return std::unexpected(VersionFileError{VersionFileStep::create, file.error()});
    Status written = file->writeAll(version);
    if (written) written = file->flush();
    if (written) written = file->close();
    if (!written) return std::unexpected(VersionFileError{VersionFileStep::write, written.error()});
    return {};
}

Status flushInstallation(const Layout& layout) {
    if (Status flushed = platform::flushFolder(layout.app_dir); !flushed) return flushed;
    return platform::flushFolder(layout.parent);
}

bool restorePrevious(const Layout& layout, const fs::path& unpack, const fs::path& swap) {
    if (isFolder(layout.app_dir) && !platform::replaceFile(layout.app_dir, unpack)) return false;
    return static_cast<bool>(platform::replaceFile(swap, layout.app_dir));
}

// The new tree is complete wherever it is (the journal is written only after
// it was unpacked whole), so it is finished when it still exists; otherwise
// the previous tree goes back.
bool repairInterruptedSwap(const Dist& dist, const Layout& layout) {
    if (!isThere(layout.journal())) return true;
    std::optional<Journal> journal = readJournal(layout);
    if (!journal) {
        logf("update: removed an unreadable update journal %s", layout.journal());
        removeJournal(layout);
        return true;
    }
    const fs::path unpack = layout.parent / pathFromUtf8(journal->unpack);
    const fs::path swap = layout.parent / pathFromUtf8(journal->swap);
    // Only a folder is an installation: anything else at its name is in the way.
    const bool has_app = isFolder(layout.app_dir);

    if (has_app && !isThere(swap)) {
        // Stopped before the first rename: nothing of AppDir changed.
    } else if (has_app) {
        // Stopped after the second rename: the new tree is in place.
        finishInstall(dist, layout, *journal, unpack, swap);
    } else if (isThere(unpack)) {
        // Stopped between the renames: the new tree is whole beside AppDir.
        if (Status moved = platform::replaceFile(unpack, layout.app_dir); moved) {
            finishInstall(dist, layout, *journal, unpack, swap);
        } else if (restorePrevious(layout, unpack, swap)) {
            logf("update: restored the previous installation in %s: %s", dist.AppDir, moved.error());
        }
    } else if (isThere(swap)) {
        if (restorePrevious(layout, unpack, swap))
            logf("update: restored the previous installation in %s", dist.AppDir);
    }
    if (!isFolder(layout.app_dir) && (isThere(unpack) || isThere(swap))) return false;
    // The renames made here reach the disk before the journal that would
    // make them again goes; until then the next start repeats the repair.
    if (Status flushed = flushInstallation(layout); !flushed) {
        logf("update: kept the update journal %s: %s", layout.journal(), flushed.error());
        return true;
    }
    removeJournal(layout);
    return true;
}

void removeLeftovers(const Layout& layout) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const fs::directory_entry& entry : fs::directory_iterator(layout.parent, ec)) {
        const std::string name = utf8FromPath(entry.path().filename());
        if (name.starts_with(layout.unpackPrefix()) || name.starts_with(layout.swapPrefix()) ||
            name.starts_with(layout.journalPrefix()))
            leftovers.push_back(entry.path());
    }
    for (const fs::path& leftover : leftovers) {
        if (Status removed = platform::removeTree(leftover); removed)
            logf("update: removed the leftover %s", leftover);
        else
            logf("update: could not remove the leftover: %s", removed.error());
    }
}

}  // namespace zorvik::install_journal
