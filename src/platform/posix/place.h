// Giving an entry a name without ever replacing what has that name.
#pragma once

// Renames fromFolder/from to toFolder/to, or fails with EEXIST when to is
// taken, checked atomically wherever the file system allows. In this order:
// - renameat2 with RENAME_NOREPLACE: atomic;
// - where the file system lacks it: a hard link, which never replaces, then
//   the old name dropped: atomic;
// - where it has neither (FAT, exFAT, many FUSE mounts): the name reserved
//   by an exclusive create (an empty folder for a folder), then the entry
//   renamed over the reservation, only while the name still holds the
//   reservation. Of two such moves onto one name only one gets the
//   reservation; a third program that replaces the reservation in the
//   instant between the check and the rename is the one thing not caught.
//   A reservation not used is removed, also by the signal cleanup, and only
//   while it is still ours.
// Returns 0 or an errno value; on failure nothing has changed.
// PlaceByRenaming skips the hard link: where an unlinked name stays listed
// while some handle is open (SMB marks it delete-pending; its client keeps
// closed files open for a while), the old name would linger and still
// answer to a lookup regardless of case.
enum PlaceHow { PlaceMayLink, PlaceByRenaming };
int PlaceWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to, PlaceHow how = PlaceMayLink);
