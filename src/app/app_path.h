// sAppPath: the directory of the program's own executable, ending with "/"; and the files
// that go with it, which depend on whether it runs from an install or from its build folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace postwick::app {

// From the path of the executable; a root directory gets no second "/".
std::string appPathOf(const std::string& executable);

// The running program's directory; the current directory if the kernel will not say.
std::string appPath();

// The prefix a program in `directory` was installed under: the parent of its bin
// directory (`binDirectory`, relative to the prefix). None for its build folder, or a copy
// anywhere else, whose files are those beside it.
std::optional<std::filesystem::path> installPrefixOf(const std::string& directory,
                                                     const std::string& buildDirectory,
                                                     const std::string& binDirectory);

// Where an install under `prefix` keeps its configuration: /etc/postwick for /usr and
// /usr/local, as other services are; below the prefix itself for any other.
std::filesystem::path configDirectoryOf(const std::filesystem::path& prefix);

// The accounts file when --accounts is not given: in the configuration directory once
// installed, beside the program otherwise.
std::filesystem::path defaultAccountsFile();

// Where an install under `prefix` keeps what it writes: /var/lib/postwick for /usr and
// /usr/local.
std::filesystem::path stateDirectoryOf(const std::filesystem::path& prefix);

// The OAuth2 accounts' token store: "tokens" in the state directory once installed,
// beside the accounts file otherwise.
std::filesystem::path tokenDirectoryFor(const std::filesystem::path& accountsFile);

// The configuration file read without --config: only an installed program has one.
std::optional<std::filesystem::path> defaultConfigFile();

}  // namespace postwick::app
