// What a POSIX access-control list, as the kernel keeps it in the extended
// attribute system.posix_acl_access, grants.
#pragma once

#include <cstddef>

// The rights (r, w, x as 4, 2, 1) that every entry of the group class (the
// owning group, named users and named groups, each limited by the mask)
// has at least: what the group bits of a mode may grant where the list
// cannot be kept. -1 for a value that is no list of this kind.
int GroupClassRights(const char* value, std::size_t size);
