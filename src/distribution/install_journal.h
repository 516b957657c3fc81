#pragma once

// The journal that lets an update of a managed application survive being
// killed: the names an update uses beside the installation, the journal that
// names the swap's folders while the swap is under way, the repair that
// finishes or undoes an interrupted swap, and the removal of what earlier
// updates left behind.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"
#include "duradod/descriptor.h"

namespace zorvik::install_journal {

// Where one installation lives, and the names its update uses beside it.
struct Layout {
    std::filesystem::path app_dir;
    std::filesystem::path parent;
    std::string base;

    std::filesystem::path journal() const { return parent / ("." + base + ".update-journal"); }
    std::filesystem::path lock() const { return parent / pathFromUtf8("." + base + ".update-lock"); }
    std::string unpackPrefix() const { return "unzip_" + base + "_"; }
    std::string swapPrefix() const { return "swap_" + base + "_"; }
    std::string journalPrefix() const { return "." + base + ".journal_"; }
};

// The layout of the installation at the Dist's AppDir: AppDir without a
// trailing separator or "." and ".." segments gives its parent and base name.
Layout layoutOf(const Dist& dist);

// What an interrupted swap needs to be finished or undone: the version being
// installed and the two folders beside AppDir, by name.
struct Journal {
    std::string version;
    std::string unpack;
    std::string swap;
};

// Writes the journal whole or not at all: a temporary file, flushed to the
// disk, then put in place. Fails as the file's creation, writing or rename
// does, and then leaves no temporary file behind.
[[nodiscard]] Status writeJournal(const Layout& layout, const Journal& journal);

// Removes the journal; one that is not there is no failure.
void removeJournal(const Layout& layout);

// The step at which writing the version file failed.
enum class VersionFileStep { create, write };

struct VersionFileError {
    VersionFileStep step;
    Error error;
};

// Gives the tree at AppDir its version file, holding exactly `version`,
// flushed to the disk. The file is closed on every outcome, since Windows
// won't move a folder with a file open in it.
[[nodiscard]] std::expected<void, VersionFileError> writeVersionFile(const Dist& dist, const Layout& layout,
                                                                     std::string_view version);

// Hands the version file and the installation's own entry (both renames) in
// its parent folder to the disk: what must be there before the journal goes.
// Fails with the first folder flush that fails.
[[nodiscard]] Status flushInstallation(const Layout& layout);

// Puts the previous tree, moved aside to `swap`, back at AppDir. A new tree
// standing at AppDir first goes back to `unpack`, whose clean-up then removes
// it; when it can't be moved, both trees stay where they are. Gives whether
// the previous tree is back at AppDir.
[[nodiscard]] bool restorePrevious(const Layout& layout, const std::filesystem::path& unpack,
                                   const std::filesystem::path& swap);

// Finishes or undoes the swap that the journal describes, as far as a kill
// left it, and logs what it did in one line. Gives whether an installation
// stands at AppDir afterwards; while none does, the journal stays and neither
// tree may be touched.
[[nodiscard]] bool repairInterruptedSwap(const Dist& dist, const Layout& layout);

// Removes the unpack and swap folders (and half-written journals) that
// earlier updates of this installation left behind, logging each. Runs under
// the update lock, so none is in use.
void removeLeftovers(const Layout& layout);

}  // namespace zorvik::install_journal
