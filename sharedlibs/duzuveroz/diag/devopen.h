// Opening a device by a name under /dev that a peer may have chosen.
#pragma once

namespace ruz {

// How a name is resolved beneath a directory: by the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS), or by a walk that opens one component at a time with O_NOFOLLOW. Auto
// takes the kernel's way where it has it and walks otherwise.
enum class Beneath { automatic, walk };

// Opens name (relative, '/'-separated) beneath the directory dirfd with flags (O_CLOEXEC and
// O_NOFOLLOW are added), never leaving the directory and following no symbolic link on the way,
// the last component included. ".." is refused, "." and empty components are skipped. The
// descriptor, or -1 with errno (ELOOP or ENOTDIR for a link, EXDEV for a way out).
int open_beneath(int dirfd, const char *name, int flags, Beneath how = Beneath::automatic);

// Opens the character device "/dev/<name>" for reading, non-blocking and without making it the
// controlling terminal: what a data stream reads. Nothing but a character device is served, and
// only one reached without a symbolic link, as /dev/shm and /dev/mqueue are writable by any user.
// "fd/N", "stdin", "stdout" and "stderr", which /dev offers as links to the process's own
// descriptors, reopen that descriptor when it is a character device. The descriptor, or -1 with
// errno (ENODEV for anything that is not a character device).
int open_char_device(const char *name, Beneath how = Beneath::automatic);

}  // namespace ruz
