// Mapping user namespaces: a namespace, made once and kept for the process's
// life, whose only mapping shows one outside user and group as another. An
// id-mapped mount shown through it makes files owned by `owner` appear owned
// by `shown_as`, so a program running as `shown_as` can work on them.
// Linux only, and only for a caller allowed to write the maps (root).
#pragma once

namespace kelvane::process {

// A descriptor of the user namespace that shows (owner_uid, owner_gid) as
// (shown_uid, shown_gid); the same one for the same four numbers. The
// descriptor stays open and owned by this module. Throws kelvane::Error
// naming the reason when the namespace cannot be made. Thread-safe.
int mapping_user_namespace(unsigned owner_uid, unsigned owner_gid, unsigned shown_uid, unsigned shown_gid);

}  // namespace kelvane::process
