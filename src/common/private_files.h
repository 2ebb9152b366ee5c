// Keeps files that hold secrets (encryption keys, state databases, launch
// tokens) private to the user who runs the program.
//
// ensure_private_file looks at a file and the folder holding it: a file that
// group or others may read or write, or a folder that they may write (where
// they could swap the file), is tightened to 0600 / 0700 when this user owns
// it, and refused otherwise. Nothing is created. POSIX only: elsewhere it
// checks nothing.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {

// The warnings of what was tightened ("Warning: PATH was open to other
// users; its mode is now 0600."), empty when all was private already or the
// file does not exist. Throws PermissionError "PATH is readable by other
// users." (or "... writable by other users." for the folder) when another
// user owns what is open.
std::vector<std::string> ensure_private_file(const std::filesystem::path& file);

}  // namespace kelvane
