/* libdrevix's C API: applying patch files, making and checking them,
 * checking a release folder, and bringing an installed folder to a signed
 * release, as DrevixUpdate does. It compiles as C11 and as C++.
 *
 * Conventions, for every function here:
 * - It returns a drevix_error: DREVIX_OK (0) on success, else a code to
 *   branch on. The message that goes with it, naming the file concerned, is
 *   put in the drevix_result the caller passes (which may be NULL when the
 *   message is not wanted): there is no global error state.
 * - It never throws an exception across this boundary, never prints, never
 *   ends the process, never installs a signal handler and reads no
 *   environment variable of its own (libcurl reads its proxy variables for
 *   an http or https source). Memory running out is DREVIX_ERR_NO_MEMORY.
 * - It keeps no state between calls: calls on different files and folders
 *   may run on any number of threads at once. A drevix_result or a
 *   drevix_cancel_token may be shared between threads only as its own
 *   functions say.
 * - Strings are NUL-terminated paths or UTF-8 text; a NULL where a string
 *   is needed is DREVIX_ERR_INVALID_ARGUMENT.
 *
 * Link with `pkg-config --cflags --libs drevix` (or --static), or in CMake
 * with find_package(drevix) and the target drevix::drevix. */
#ifndef DREVIX_DREVIX_C_H_
#define DREVIX_DREVIX_C_H_

#include <stddef.h>
#include <stdint.h>

#include "drevix/export.h"

#define DREVIX_VERSION_MAJOR 1
#define DREVIX_VERSION_MINOR 0
#define DREVIX_VERSION_PATCH 0
#define DREVIX_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* The codes of drevix::ErrorCode (drevix/errors.h), number for number; the
 * library is built only when the two agree. Numbers never change; new codes
 * are added at the end. */
typedef enum drevix_error {
  DREVIX_OK = 0,
  DREVIX_ERR_NO_MEMORY = 1,          /* memory ran out */
  DREVIX_ERR_NO_MEMORY_FOR_OLD = 2,  /* no room to hold the old content */
  DREVIX_ERR_OLD_UNREADABLE = 3,     /* the old file cannot be read, is not a regular file, or is empty */
  DREVIX_ERR_NEW_UNREADABLE = 4,     /* the new file (when making an entry) cannot be read */
  DREVIX_ERR_PATCH_UNREADABLE = 5,   /* the patch file cannot be opened or read */
  DREVIX_ERR_PATCH_DAMAGED = 6,      /* not a patch file, or a header, stream or tuple is damaged */
  DREVIX_ERR_ENTRY_MISMATCH = 7,     /* the entry does not fit the old file, or rebuilds another content */
  DREVIX_ERR_CANNOT_WRITE = 8,       /* a file cannot be written or put in place */
  DREVIX_ERR_REFUSED = 9,            /* the request cannot be met as asked */
  DREVIX_ERR_CHANGED = 10,           /* a file changed while it was read */
  DREVIX_ERR_INVALID_ARGUMENT = 11,  /* the caller's arguments are not usable */
  DREVIX_ERR_INTERNAL = 12,          /* a fault in libdrevix itself */
  DREVIX_ERR_RELEASE_DAMAGED = 13,   /* a manifest, signature or key is damaged, hostile or of another format */
  DREVIX_ERR_NOT_AUTHENTIC = 14,     /* a signature does not verify with the key, or a file not its digest */
  DREVIX_ERR_UNREACHABLE = 15,       /* the source cannot be reached, or a transfer broke off or took too long */
  DREVIX_ERR_NOT_IN_SOURCE = 16,     /* the source does not have a file asked for */
  DREVIX_ERR_TOO_LARGE = 17,         /* more bytes arrived than a file's size cap allows */
  DREVIX_ERR_TRUNCATED = 18,         /* a file of the source ends before its expected size */
  DREVIX_ERR_FOLDER_REFUSED = 19,    /* a folder cannot be switched to a new tree in one step */
  DREVIX_ERR_STATE_DAMAGED = 20,     /* a record of the state folder cannot be read as one */
  DREVIX_ERR_BUSY = 21,              /* another run holds the folder */
  DREVIX_ERR_NO_SPACE = 22,          /* a file system has no room left */
  DREVIX_ERR_EXPIRED = 23,           /* a release manifest's expiry has passed */
  DREVIX_ERR_ROLLED_BACK = 24,       /* a release older than the one the folder was last brought to */
  DREVIX_ERR_FOLDER_NOT_OURS = 25,   /* the folder holds what no release of the product put there */
  DREVIX_ERR_OTHER_PRODUCT = 26,     /* the folder holds a release of another product */
  DREVIX_ERR_NO_ENTRY = 27,          /* the patch file has no entry for the old file */
  DREVIX_ERR_CANCELLED = 28          /* the caller cancelled the run */
} drevix_error;

/* A short, fixed name of the code ("no memory", "cancelled", ...), or
 * "unknown error" for a number that is not one. Never NULL; the string is
 * static. */
DREVIX_API const char* drevix_error_name(int code);

/* The library's version, "MAJOR.MINOR.PATCH", which may differ from the
 * DREVIX_VERSION_STRING a caller was compiled with. Static; never NULL. */
DREVIX_API const char* drevix_version(void);

/* ---- Results */

/* What one call tells beyond its code: the message, an outcome, counts and
 * lines of findings. Each call that is given one empties it first. One
 * result is used by one call at a time. */
typedef struct drevix_result drevix_result;

/* A new, empty result; NULL when memory ran out. */
DREVIX_API drevix_result* drevix_result_new(void);
/* Frees the result; NULL is allowed. */
DREVIX_API void drevix_result_free(drevix_result* result);
/* The code of the last call given this result (DREVIX_OK before any). */
DREVIX_API drevix_error drevix_result_error(const drevix_result* result);
/* The message of that call's failure, or "" on success. Valid until the
 * result is used again or freed; never NULL. */
DREVIX_API const char* drevix_result_message(const drevix_result* result);
/* Lines of findings: a verify's faults, a release check's patch faults and
 * differences ("PATH: what"), an update's warnings. */
DREVIX_API size_t drevix_result_line_count(const drevix_result* result);
/* Line `index`, or NULL past the last. Valid as the message is. */
DREVIX_API const char* drevix_result_line(const drevix_result* result, size_t index);

/* ---- Applying */

typedef enum drevix_apply_outcome {
  DREVIX_APPLIED = 0,     /* new_path holds the entry's new content */
  DREVIX_UP_TO_DATE = 1   /* the old file had the new content already; nothing was written */
} drevix_apply_outcome;

/* Finds the entry of the patch file made for the old file's content and
 * applies it, putting the checked new content at new_path (which may be
 * old_path) in one rename: new_path is never left half written. `outcome`
 * (may be NULL) tells DREVIX_APPLIED from DREVIX_UP_TO_DATE. Returns
 * DREVIX_OK for both; DREVIX_ERR_NO_ENTRY when the patch file (or no file
 * at patch_path) has no entry for it; else OLD_UNREADABLE,
 * PATCH_UNREADABLE, PATCH_DAMAGED, ENTRY_MISMATCH, NO_MEMORY(_FOR_OLD),
 * CANNOT_WRITE. */
DREVIX_API drevix_error drevix_apply(const char* old_path, const char* new_path, const char* patch_path,
                                     drevix_apply_outcome* outcome, drevix_result* result);

/* ---- Making and checking patch files */

/* Makes the entry turning old_path's content into new_path's and appends
 * it to the patch file, creating it when missing, under the patch file's
 * lock; a failure leaves the file as it was. DREVIX_ERR_REFUSED when the
 * contents are equal or the patch file has an entry for that old content
 * already; OLD_UNREADABLE, NEW_UNREADABLE (also empty files), CHANGED,
 * PATCH_UNREADABLE, PATCH_DAMAGED, CANNOT_WRITE, NO_MEMORY. */
DREVIX_API drevix_error drevix_make_entry(const char* old_path, const char* new_path, const char* patch_path,
                                          drevix_result* result);

/* Checks the whole patch file, more strictly than applying does. Faults are
 * findings, not errors: DREVIX_OK with the faults as the result's lines
 * (none when the file is sound) and `faults` (may be NULL) set to their
 * number. Errors say the check could not run: PATCH_UNREADABLE,
 * PATCH_DAMAGED (no patch file at all), NO_MEMORY. */
DREVIX_API drevix_error drevix_verify(const char* patch_path, uint64_t* faults, drevix_result* result);

/* Checks a release folder (as DrevixTool release publishes it) against its
 * signed manifest with the minisign public key at key_path: the signature,
 * the expiry, the patch files and, when installed_folder is not NULL, that
 * folder's paths. Differences are findings: DREVIX_OK with one line each
 * ("PATH: what") and `differences` (may be NULL) set to their number.
 * Errors: NOT_AUTHENTIC, RELEASE_DAMAGED, EXPIRED, OLD_UNREADABLE,
 * NO_MEMORY. Writes nothing. */
DREVIX_API drevix_error drevix_check_release(const char* release_folder, const char* key_path,
                                             const char* installed_folder, uint64_t* differences,
                                             drevix_result* result);

/* ---- Updating */

/* A flag another thread sets to stop an update. One token may serve any
 * number of runs; drevix_cancel may be called from any thread, a signal
 * handler included (it only stores to an atomic flag). */
typedef struct drevix_cancel_token drevix_cancel_token;

/* A new, unset token; NULL when memory ran out. */
DREVIX_API drevix_cancel_token* drevix_cancel_token_new(void);
/* Frees the token, which no run may be using any more; NULL is allowed. */
DREVIX_API void drevix_cancel_token_free(drevix_cancel_token* token);
/* Sets the token: runs using it end with DREVIX_ERR_CANCELLED at their next
 * check (as bytes arrive, between paths, before the switch). */
DREVIX_API void drevix_cancel(drevix_cancel_token* token);
/* Unsets the token, for another run. */
DREVIX_API void drevix_cancel_reset(drevix_cancel_token* token);
/* Whether the token is set. */
DREVIX_API int drevix_cancelled(const drevix_cancel_token* token);

/* How far an update has come. */
typedef struct drevix_progress {
  uint64_t fetched_bytes; /* transferred so far, the manifest and patch files included */
  uint64_t planned_bytes; /* what the whole run transfers, once the plan tells it; 0 before */
  uint64_t done_paths;    /* of the release's paths placed so far */
  uint64_t total_paths;   /* of all its paths, once they are being placed; 0 before */
} drevix_progress;

/* Called on the thread that called drevix_update, often (as bytes arrive
 * and paths are placed); it must not call drevix_update on the same folder. */
typedef void (*drevix_progress_fn)(const drevix_progress* progress, void* context);

typedef enum drevix_update_outcome {
  DREVIX_UPDATE_UPDATED = 0,    /* the folder now holds the release */
  DREVIX_UPDATE_INSTALLED = 1,  /* it was not there, and now holds the release */
  DREVIX_UPDATE_CURRENT = 2,    /* it held the release already; nothing was written */
  DREVIX_UPDATE_PLANNED = 3     /* a dry run: nothing was written */
} drevix_update_outcome;

/* The outcome's fixed name, as DrevixUpdate's --json spells it: "updated",
 * "installed", "up-to-date" or "planned"; "unknown outcome" for a number
 * that is not one. Never NULL; the string is static. */
DREVIX_API const char* drevix_update_outcome_name(int outcome);

/* What drevix_update is to do. Make it with drevix_update_options_init,
 * which sets every field, then set what is needed: a later version of the
 * library may add fields at the end, which init sets. */
typedef struct drevix_update_options {
  size_t size;                 /* sizeof(drevix_update_options), set by init */
  const char* source;          /* a release folder, or a file://, http:// or https:// URL of one */
  const char* folder;          /* the installed folder; it need not exist yet */
  const char* key_path;        /* the minisign public key releases are checked with (required) */
  const char* state_folder;    /* where sequence records and locks are kept (required) */
  int dry_run;                 /* plan only: the folder and the records stay as they are */
  int adopt;                   /* take over a folder the product is not known to have put there */
  uint64_t timeout_ms;         /* the manifest's time limit, and the base of every file's (300000) */
  uint64_t min_bytes_per_second; /* the rate a file's time limit allows for its size (16384) */
  const char* ca_bundle;       /* HTTPS servers' certificates, instead of the system's; NULL for those */
  const char* user_agent;      /* HTTP User-Agent; NULL for "libdrevix/VERSION" */
  int64_t now;                 /* seconds since 1970 for the expiry; 0 for the clock's time */
  uint64_t lock_wait_ms;       /* how long to wait for another run on the folder before
                                  DREVIX_ERR_BUSY; 0 refuses at once */
  drevix_progress_fn progress; /* may be NULL */
  void* progress_context;      /* passed to progress */
  drevix_cancel_token* cancel; /* may be NULL */
} drevix_update_options;

/* Sets every field of `options` to its default. */
DREVIX_API void drevix_update_options_init(drevix_update_options* options);

/* Brings the folder to the signed release at the source, exactly as
 * DrevixUpdate does, with the same trust rules: the manifest and its
 * signature are checked with the key before anything else is read, then
 * its expiry and sequence (against the state folder's record and the
 * folder's marker); files are rebuilt from patch files or fetched, every
 * one under its size cap and time limit, into a staged tree switched with
 * the folder in one step. `outcome` (may be NULL) is set on success. On any
 * error, DREVIX_ERR_CANCELLED included, the folder holds the old release
 * or, once switched, the new one; a cancelled run's staged tree is taken up
 * by the next run. Warnings (an old tree that could not be removed) are the
 * result's lines. Errors: NOT_AUTHENTIC, RELEASE_DAMAGED, EXPIRED,
 * ROLLED_BACK, FOLDER_NOT_OURS, OTHER_PRODUCT, UNREACHABLE, NOT_IN_SOURCE,
 * TOO_LARGE, TRUNCATED, BUSY, FOLDER_REFUSED, NO_SPACE, CANNOT_WRITE,
 * OLD_UNREADABLE, CHANGED, STATE_DAMAGED, CANCELLED, INVALID_ARGUMENT.
 * The one process-wide state it makes is libcurl's, set up once on the
 * first http or https source, safely from any thread, and never torn down. */
DREVIX_API drevix_error drevix_update(const drevix_update_options* options, drevix_update_outcome* outcome,
                                      drevix_result* result);

#ifdef __cplusplus
}
#endif

#endif /* DREVIX_DREVIX_C_H_ */
