#pragma once
// Where the program keeps its files.
//  - program folder: description tables, firmware, bundles, "TessaroDebug.txt",
//    "ErrorCodes.ini", "TAVview.ini" ($TAVVIEW_HOME, --home DIR, else the executable's folder)
//  - state folder: the diagnostic files that the Windows program kept on drive C:
//    ($TAVVIEW_STATE, else $XDG_STATE_HOME/tavview, else ~/.local/state/tavview)
#include <filesystem>
#include <optional>
#include <string>

namespace tav::paths {

namespace fs = std::filesystem;

// Overrides from the command line; an empty path clears the override.
void setHomeOverride(const fs::path& dir);
void setStateOverride(const fs::path& dir);

fs::path programFolder();
fs::path stateFolder();  // created on first use
fs::path stateFile(const std::string& name);
fs::path executablePath();

// Creates a new, empty file that did not exist before (O_EXCL) in the temporary folder
// (or in `dir` when given); returns its path, or nullopt when none could be created.
std::optional<fs::path> createTempFile(const std::string& prefix, const std::string& suffix,
                                       const fs::path& dir = {});

}  // namespace tav::paths
