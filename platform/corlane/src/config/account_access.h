// Whether an account could open a file itself, by the file's mode: shared
// by the file-system calls and the I/O objects that open a path for another
// account.
#ifndef CORLANE_CONFIG_ACCOUNT_ACCESS_H
#define CORLANE_CONFIG_ACCOUNT_ACCESS_H

#include <sys/stat.h>

#include <cstdint>

namespace corlane::fs {

// See Q_fs_fd_account_can_access: st describes the file, perms is a set of
// Q_FS_PERM_* bits.
bool account_can_access(const struct stat &st, uint32_t uid, unsigned perms);

} // namespace corlane::fs

#endif
