/* Paths and files.
 *
 * Paths are '/'-separated byte strings (this build targets Linux).  Functions
 * that build a path return a new string the caller frees with Q_free(), or
 * NULL on failure.
 *
 * Result codes of the file functions:
 *   Q_FS_OK        (0)   success
 *   Q_FS_ERROR     (3)   any other failure (permission, not a regular file,
 *                        I/O error); the message says which
 *   Q_FS_NOT_FOUND (9)   the file (or a folder on its path) does not exist
 *   Q_FS_TOO_LARGE (12)  the file is larger than the caller's maximum
 *   Q_FS_INVALID   (14)  a NULL or empty argument
 *   Q_FS_UNTRUSTED (15)  a folder another account could change files in
 * Functions with an err buffer write a message there on failure (the buffer
 * may be NULL).
 */
#ifndef CORLANE_FS_H
#define CORLANE_FS_H

#include <corlane/common.h>

Q_BEGIN_DECLS

#define Q_FS_OK 0
#define Q_FS_ERROR 3
#define Q_FS_NOT_FOUND 9
#define Q_FS_TOO_LARGE 12
#define Q_FS_INVALID 14
#define Q_FS_UNTRUSTED 15

/* The user's configuration folder: $XDG_CONFIG_HOME when it is set to an
 * absolute path, else $HOME/.config, else the password database's home
 * folder + "/.config".  NULL when none of these is known.  The folder need
 * not exist. */
Q_API char *Q_fs_path_user_confdir(void);

/* Normalisation options (bit set):
 *   Q_FS_NORM_ABSOLUTE (1)  a relative path is joined to the current folder
 *   Q_FS_NORM_DOTS     (2)  "." parts are dropped and ".." removes the part
 *                           before it, lexically (symbolic links are not
 *                           followed; ".." at the root stays at the root);
 *                           repeated '/' become one
 *   Q_FS_NORM_SLASHES  (4)  repeated '/' become one and a trailing '/' is
 *                           dropped (except for the root itself)
 *   Q_FS_NORM_HOME     (8)  a leading "~" or "~/" is the user's home folder
 *   Q_FS_NORM_ALL      (15) all of them
 * The path need not exist.  NULL for a NULL or empty path, when the current
 * or home folder is unknown, or when a relative path would become empty
 * (then "." is returned instead). */
#define Q_FS_NORM_ABSOLUTE 0x1u
#define Q_FS_NORM_DOTS 0x2u
#define Q_FS_NORM_SLASHES 0x4u
#define Q_FS_NORM_HOME 0x8u
#define Q_FS_NORM_ALL 0xfu
Q_API char *Q_fs_path_norm(const char *path, unsigned flags);

/* Joins the parts, a NULL-terminated list, with exactly one '/' between
 * neighbours.  Empty parts are skipped; a later absolute part does not
 * restart the path ("a", "/b" gives "a/b").  NULL when first is NULL. */
Q_API char *Q_fs_path_join(const char *first, ...) __attribute__((sentinel));

/* The folder part of a path, as POSIX dirname: "/a/b/c" -> "/a/b",
 * "/a/b/" -> "/a", "/a" -> "/", "a" -> ".", "" -> ".", "//" -> "/". */
Q_API char *Q_fs_path_dirname(const char *path);
/* The last part of a path: "/a/b.txt" -> "b.txt", "/a/b/" -> "b", "/" -> "/",
 * "" -> "". */
Q_API char *Q_fs_path_basename(const char *path);

/* True when something exists at the path (symbolic links followed). */
Q_API bool Q_fs_path_exists(const char *path);
/* True when the path is a folder (symbolic links followed). */
Q_API bool Q_fs_path_is_dir(const char *path);

/* Access test with the process's effective ids.  perms is a bit set of
 * Q_FS_PERM_READ (4), Q_FS_PERM_WRITE (2), Q_FS_PERM_EXEC (1); 0 tests
 * existence only.  False for a NULL path. */
#define Q_FS_PERM_EXEC 0x1u
#define Q_FS_PERM_WRITE 0x2u
#define Q_FS_PERM_READ 0x4u
Q_API bool Q_fs_perms_can_access(const char *path, unsigned perms);
/* Whether account uid could itself open the file that fd has open with
 * perms (Q_FS_PERM_* bits), by the file's mode as the kernel reads it: the
 * owner's bits when uid owns the file, else the group's when the file's
 * group is one of the account's (its primary group and the groups that list
 * its name), else the others'.  Root and the account this process runs as
 * may use any file.  An account this machine has no entry for has no
 * groups.  Access lists beyond the mode are not read: a file that one
 * grants to the account counts as not allowed.  False for a bad fd. */
Q_API bool Q_fs_fd_account_can_access(int fd, uint32_t uid, unsigned perms);

/* Creates the folder and every missing parent with the given mode (0 means
 * 0755; the process umask applies).  A folder that already exists is
 * success; an existing non-folder is Q_FS_ERROR. */
Q_API int Q_fs_dir_create(const char *path, unsigned mode, char *err, size_t errlen);

/* A folder trusted with the files of this process: owned by root or by the
 * effective user (self), and writable by neither group nor others, sticky
 * or not (in a sticky folder others may still add files of their own where
 * this process makes its files).  owner and mode as stat(2) gives them. */
Q_API bool Q_fs_dir_is_trusted(unsigned owner, unsigned mode, unsigned self);

/* A folder on the way to a trusted one: owned by root or by self, and
 * writable by neither group nor others unless its sticky bit is set (then
 * others may add entries of their own but not rename or remove those of
 * root and self), as /tmp is above a folder of this user. */
Q_API bool Q_fs_dir_is_passable(unsigned owner, unsigned mode, unsigned self);

/* Opens a folder in which the caller makes, reads or writes files, as a
 * descriptor (O_DIRECTORY, close-on-exec) in *fd, which the caller closes.
 * The path is walked from the root part by part (a relative one from the
 * current folder's absolute path): every folder on the way must pass
 * Q_fs_dir_is_passable, and a link on the way is followed only when it is
 * root's or this user's, its target walked the same way.  With a
 * create_mode other than 0, missing folders of the path are made with that
 * mode (less the umask), each opened again without following a link and
 * checked to be this user's.  The folder itself is never taken through a
 * link and must be trusted (Q_fs_dir_is_trusted).  Otherwise
 * Q_FS_UNTRUSTED, and the message names the folder, its owner (uid, and
 * name when known) and its mode in octal, or the link and its owner.
 * Q_FS_NOT_FOUND when it is missing and create_mode is 0; Q_FS_ERROR when
 * something else than a folder is at its place.  *fd is -1 on failure; fd
 * may be NULL when only the check is wanted.  Since no one else can change
 * a folder of a path that passes, names below it stay what was checked. */
Q_API int Q_fs_dir_open_trusted(const char *path, unsigned create_mode, int *fd, char *err, size_t errlen);

/* Rules of Q_fs_file_check_trusted (bit set):
 *   Q_FS_FILE_ROOT_OK (1)  a file of root passes too (one the process reads)
 *   Q_FS_FILE_CLOSED  (2)  group and others may not write to it
 *   Q_FS_FILE_SECRET  (4)  others may not read it (a private key: its group
 *                          may, as a group of key readers does) */
#define Q_FS_FILE_ROOT_OK 0x1u
#define Q_FS_FILE_CLOSED 0x2u
#define Q_FS_FILE_SECRET 0x4u
/* Checks an open file (path names it in messages): a regular file owned by
 * this user (or root, with Q_FS_FILE_ROOT_OK), and with Q_FS_FILE_CLOSED
 * one nobody else may write to.  Q_FS_OK, Q_FS_UNTRUSTED with a message
 * naming the file, its owner and its mode (or that it is not a regular
 * file), or Q_FS_ERROR when it cannot be read.  Open the file without
 * following links (O_NOFOLLOW) and without waiting (O_NONBLOCK: a FIFO
 * would otherwise hold the open) before asking. */
Q_API int Q_fs_file_check_trusted(int fd, const char *path, unsigned rules, char *err, size_t errlen);

/* Opens an existing file for reading or writing (flags of open(2); O_CREAT
 * is ignored) in *fd, which the caller closes; fd may be NULL when only the
 * check is wanted.  Its folder is walked as by Q_fs_dir_open_trusted, save
 * that the folder may be named through a link of root or this user; the
 * file itself is never opened through a link, nor waited for (a FIFO), and
 * must pass Q_fs_file_check_trusted with the rules given. */
Q_API int Q_fs_file_open_trusted(const char *path, int flags, unsigned rules, int *fd, char *err,
                                 size_t errlen);

/* Reads a whole regular file.  On success *data is a new buffer of *len bytes
 * followed by one NUL byte (so text can be used directly), freed with
 * Q_free().  max is the largest accepted size in bytes (0: no limit); a
 * larger file gives Q_FS_TOO_LARGE, a missing one Q_FS_NOT_FOUND.  On
 * failure *data is NULL and *len 0.  len may be NULL. */
Q_API int Q_fs_file_read_bytes(const char *path, size_t max, char **data, size_t *len, char *err,
                               size_t errlen);

/* Replaces the file's contents atomically: the bytes go to a new file in the
 * same folder, which is flushed to disk (fsync) and renamed over the target;
 * the folder is flushed too.  A reader sees the old or the new contents,
 * never a mix, and a crash never leaves a truncated file.  An existing
 * file's permission bits are kept (a new file gets 0666 less the umask); a
 * symbolic link is followed and its target replaced.  The folder must
 * exist. */
Q_API int Q_fs_file_write_bytes(const char *path, const void *data, size_t len, char *err, size_t errlen);
/* As Q_fs_file_write_bytes, with the permission bits in drop (e.g. 0007)
 * taken away: the new file never has them, from its first byte on, so a
 * file that now holds a secret is never readable by others, not even under
 * its temporary name.  When the mode cannot be set nothing is replaced and
 * an error is returned. */
Q_API int Q_fs_file_write_bytes_drop(const char *path, const void *data, size_t len, unsigned drop, char *err,
                                     size_t errlen);

/* Deletes a file (not a folder).  Q_FS_NOT_FOUND when it did not exist. */
Q_API int Q_fs_file_delete(const char *path, char *err, size_t errlen);

Q_END_DECLS

#endif
