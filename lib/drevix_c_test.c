/* The C API as a C11 program sees it: apply, make and verify entries, check
 * a release, update folders (two at once, on two threads), progress, and a
 * run cancelled midway that the next run finishes. Fixtures are made by
 * DrevixTool and minisign, whose paths the build gives. Exits 0 when every
 * check holds, 77 (skipped) without minisign. */
#define _POSIX_C_SOURCE 200809L

#include "drevix/drevix_c.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Drives the C API from main in a fixed order: names, entries, then signed fixtures, then updates.
   The tests share one scratch folder and build on each other's files, so test_two_threads installs
   the release that test_update used before it. A failed check is counted and printed and the run
   goes on, so one run can show several failures. The counters are plain ints and are touched on
   the main thread only; the worker threads leave their findings in their job. */
static int failures = 0, checks = 0;

#define CHECK(condition)                                                     \
  do {                                                                       \
    ++checks;                                                                \
    if (!(condition)) {                                                      \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

/* Needs a variable named result in scope at the place of use. The call is evaluated once and
   first, so the message printed is the one that this call left there. */
#define CHECK_CODE(call, code)                                                                             \
  do {                                                                                                     \
    drevix_error got_ = (call);                                                                            \
    ++checks;                                                                                              \
    if (got_ != (code)) {                                                                                  \
      fprintf(stderr, "%s:%d: %s gave %d (%s: %s), not %s\n", __FILE__, __LINE__, #call, (int)got_,       \
              drevix_error_name((int)got_), drevix_result_message(result), #code);                         \
      ++failures;                                                                                          \
    }                                                                                                      \
  } while (0)

/* Filled by main before the first use of at. */
static char scratch[2048];

/* Hands out 64 buffers in turn, so several paths can be used in one call. A path is overwritten by
   the 64th call after the one that made it, which limits how long options may hold on to it. */
static const char* at(const char* name) {
  static char paths[64][4096];
  static int next = 0;
  char* path = paths[next++ % 64];
  snprintf(path, 4096, "%s/%s", scratch, name);
  return path;
}

/* The bytes depend only on size and seed, so fixtures are the same in every run. The unsigned
   arithmetic wraps by definition. */
static void put(const char* path, size_t size, unsigned seed) {
  FILE* file = fopen(path, "wb");
  if (file == NULL) {
    perror(path);
    exit(1);
  }
  unsigned state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    /* Takes bits 16 to 23, because the low bits of such a generator repeat after short periods. */
    fputc((int)(state >> 16) & 0xff, file);
  }
  fclose(file);
}

/* Returns the raw status from system, so callers may only compare it with 0. */
static int run(const char* command) {
  int status = system(command);
  if (status != 0) fprintf(stderr, "failed (%d): %s\n", status, command);
  return status;
}

/* A missing file counts as different, since cmp exits with 0 only for equal files. It calls system
   directly, so that a difference is told by CHECK alone. */
static int same_files(const char* a, const char* b) {
  char command[16384];
  snprintf(command, sizeof command, "cmp -s '%s' '%s'", a, b);
  return system(command) == 0;
}

static void test_names(void) {
  CHECK(strcmp(drevix_error_name(DREVIX_OK), "no error") == 0);
  CHECK(strcmp(drevix_error_name(DREVIX_ERR_CANCELLED), "cancelled") == 0);
  CHECK(strcmp(drevix_update_outcome_name(DREVIX_UPDATE_CURRENT), "up-to-date") == 0);
  CHECK(strcmp(drevix_update_outcome_name(DREVIX_UPDATE_PLANNED), "planned") == 0);
  CHECK(strcmp(drevix_update_outcome_name(-1), "unknown outcome") == 0);
  CHECK(strcmp(drevix_error_name(DREVIX_ERR_NO_ENTRY), "no entry") == 0);
  /* Relies on the codes running from 0 without a gap and on DREVIX_ERR_CANCELLED being the last. A
     code added after it makes the check below the loop fail, which shows that this bound must
     move. */
  for (int code = 0; code <= DREVIX_ERR_CANCELLED; ++code) {
    CHECK(strcmp(drevix_error_name(code), "unknown error") != 0);
  }
  CHECK(strcmp(drevix_error_name(DREVIX_ERR_CANCELLED + 1), "unknown error") == 0);
  CHECK(strcmp(drevix_error_name(-1), "unknown error") == 0);
  CHECK(strcmp(drevix_version(), DREVIX_VERSION_STRING) == 0);
}

static void test_entries(void) {
  drevix_result* result = drevix_result_new();
  CHECK(result != NULL);
  put(at("old"), 50000, 1);
  put(at("new"), 51000, 2);
  /* Fits neither side of the entry made below, so applying to it must find no entry. */
  put(at("other"), 900, 3);
  CHECK_CODE(drevix_make_entry(at("old"), at("new"), at("patch"), result), DREVIX_OK);
  /* The same entry a second time must be refused, and the patch stays usable for the checks that
     follow. */
  CHECK_CODE(drevix_make_entry(at("old"), at("new"), at("patch"), result), DREVIX_ERR_REFUSED);
  CHECK(strlen(drevix_result_message(result)) > 0);

  /* Starts as the value not expected, so the check proves that the call wrote it. faults below
     starts at 99 for the same reason. */
  drevix_apply_outcome outcome = DREVIX_UP_TO_DATE;
  CHECK_CODE(drevix_apply(at("old"), at("made"), at("patch"), &outcome, result), DREVIX_OK);
  CHECK(outcome == DREVIX_APPLIED);
  CHECK(same_files(at("made"), at("new")));
  CHECK(strcmp(drevix_result_message(result), "") == 0);
  /* made now equals new, so applying again with it as the old file finds nothing to do. */
  CHECK_CODE(drevix_apply(at("made"), at("made"), at("patch"), &outcome, result), DREVIX_OK);
  CHECK(outcome == DREVIX_UP_TO_DATE);
  CHECK_CODE(drevix_apply(at("other"), at("made2"), at("patch"), &outcome, result), DREVIX_ERR_NO_ENTRY);
  CHECK(drevix_result_error(result) == DREVIX_ERR_NO_ENTRY);
  /* A failed apply must not leave a new file behind. */
  CHECK(access(at("made2"), F_OK) != 0);
  CHECK_CODE(drevix_apply(at("missing"), at("made2"), at("patch"), NULL, result), DREVIX_ERR_OLD_UNREADABLE);
  CHECK(strstr(drevix_result_message(result), "missing") != NULL);
  CHECK_CODE(drevix_apply(NULL, at("made2"), at("patch"), NULL, result), DREVIX_ERR_INVALID_ARGUMENT);
  /* No result at all is allowed. */
  CHECK(drevix_apply(at("old"), at("made3"), at("patch"), NULL, NULL) == DREVIX_OK);

  uint64_t faults = 99;
  CHECK_CODE(drevix_verify(at("patch"), &faults, result), DREVIX_OK);
  CHECK(faults == 0);
  CHECK(drevix_result_line_count(result) == 0);
  /* A file that is no patch and a file that does not exist must give different codes. */
  put(at("junk"), 100, 4);
  CHECK_CODE(drevix_verify(at("junk"), &faults, result), DREVIX_ERR_PATCH_DAMAGED);
  CHECK_CODE(drevix_verify(at("none"), &faults, result), DREVIX_ERR_PATCH_UNREADABLE);
  drevix_result_free(result);
}

/* ---- Releases */

static char tool[4096], minisign[4096];

/* Release `sequence` of the tree `tree` into `out`, signed. */
static int release(const char* out, const char* tree, int sequence) {
  char command[16384];
  snprintf(command, sizeof command,
           "'%s' release -q --product org.example.c --name %d.0 --seq %d --sign '%s' '%s' '%s'", tool, sequence,
           sequence, at("key.sec"), out, tree);
  return run(command);
}

/* Fails when the tree already exists, because mkdir does. */
static int make_tree(const char* tree, unsigned seed) {
  char path[8192];
  if (mkdir(tree, 0755) != 0) return -1;
  snprintf(path, sizeof path, "%s/bin", tree);
  if (mkdir(path, 0755) != 0) return -1;
  for (int i = 0; i < 6; ++i) {
    snprintf(path, sizeof path, "%s/bin/file%d", tree, i);
    /* Tree 1 uses the seeds 10 to 15 and tree 2 uses 20 to 25. No seed is shared, so the update
       from one to the other has to change each file. */
    put(path, 150000, seed * 10 + (unsigned)i);
  }
  return 0;
}

/* Keeps the numbers of the latest progress call only; calls goes on counting across runs. */
typedef struct seen {
  int calls;
  uint64_t fetched, planned, done, total;
  drevix_cancel_token* cancel_after_a_path;
} seen;

static void on_progress(const drevix_progress* progress, void* context) {
  seen* s = context;
  ++s->calls;
  s->fetched = progress->fetched_bytes;
  s->planned = progress->planned_bytes;
  s->done = progress->done_paths;
  s->total = progress->total_paths;
  /* Later calls may cancel again, which does no harm: drevix_cancel just stores true. */
  if (s->cancel_after_a_path != NULL && progress->done_paths >= 2) drevix_cancel(s->cancel_after_a_path);
}

/* Init comes first because it resets the whole struct, including dry_run and cancel from an
   earlier run. The options keep the pointers given here, so s and the paths must last until the
   update is over. */
static void options_for(drevix_update_options* options, const char* source, const char* folder, seen* s) {
  drevix_update_options_init(options);
  options->source = source;
  options->folder = folder;
  options->key_path = at("key.pub");
  options->state_folder = at("state");
  options->progress = on_progress;
  options->progress_context = s;
}

/* Starts at 999, so a result of 0 means that the check really ran and wrote it. */
static uint64_t differences(const char* out, const char* folder) {
  uint64_t count = 999;
  drevix_result* result = drevix_result_new();
  CHECK_CODE(drevix_check_release(out, at("key.pub"), folder, &count, result), DREVIX_OK);
  drevix_result_free(result);
  return count;
}

static void test_update(void) {
  drevix_result* result = drevix_result_new();
  drevix_update_options options;
  seen s = {0};

  /* A dry run writes nothing; then the folder is installed. */
  options_for(&options, at("out1"), at("app"), &s);
  options.dry_run = 1;
  /* Starts as an outcome that neither of the next two runs may give. */
  drevix_update_outcome outcome = DREVIX_UPDATE_UPDATED;
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_OK);
  CHECK(outcome == DREVIX_UPDATE_PLANNED);
  CHECK(access(at("app"), F_OK) != 0);
  options.dry_run = 0;
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_OK);
  CHECK(outcome == DREVIX_UPDATE_INSTALLED);
  CHECK(differences(at("out1"), at("app")) == 0);
  CHECK(s.calls > 0);
  /* A first install has no old files to patch, so at least the 6 * 150000 = 900000 bytes of the
     six files are fetched. */
  CHECK(s.fetched >= 6 * 150000);
  CHECK(s.planned == s.fetched);
  CHECK(s.total == 8 && s.done == s.total);
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_OK);
  CHECK(outcome == DREVIX_UPDATE_CURRENT);

  /* Trust: another key's release is refused, and nothing changes. */
  options_for(&options, at("out2"), at("app"), &s);
  /* other.pub is a well-formed key from main that did not sign this release. A key file that does
     not exist must give another code. */
  options.key_path = at("other.pub");
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_ERR_NOT_AUTHENTIC);
  CHECK(strlen(drevix_result_message(result)) > 0);
  options.key_path = at("none.pub");
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_ERR_INVALID_ARGUMENT);
  /* Still compared with release 1, which proves that both refused runs left the folder alone. */
  CHECK(differences(at("out1"), at("app")) == 0);

  /* A token set before the run stops it before anything is written. */
  drevix_cancel_token* token = drevix_cancel_token_new();
  options_for(&options, at("out2"), at("app"), &s);
  options.cancel = token;
  drevix_cancel(token);
  CHECK(drevix_cancelled(token));
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_ERR_CANCELLED);
  CHECK(differences(at("out1"), at("app")) == 0);

  /* Cancelled once two paths are placed: the folder is still release 1,
   * and the next run brings it to release 2. */
  drevix_cancel_reset(token);
  /* options still holds this token as its cancel flag, so on_progress sets it from inside the run
     it is to stop. */
  s.cancel_after_a_path = token;
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_ERR_CANCELLED);
  CHECK(strcmp(drevix_result_message(result), "the update was cancelled") == 0);
  /* Both bounds are needed: at least 2 shows that work had begun, and less than the total shows
     that it was cut short. */
  CHECK(s.done >= 2 && s.done < s.total);
  CHECK(differences(at("out1"), at("app")) == 0);
  /* Without this the token set by on_progress would cancel the run below as well. */
  drevix_cancel_reset(token);
  s.cancel_after_a_path = NULL;
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_OK);
  CHECK(outcome == DREVIX_UPDATE_UPDATED);
  CHECK(differences(at("out2"), at("app")) == 0);
  /* options still points into the freed token, so options_for must set it up anew before the next
     update. */
  drevix_cancel_token_free(token);

  /* An older release is refused now. */
  options_for(&options, at("out1"), at("app"), &s);
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_ERR_ROLLED_BACK);
  /* Options not made by init are refused. */
  options.size = 0;
  CHECK_CODE(drevix_update(&options, &outcome, result), DREVIX_ERR_INVALID_ARGUMENT);
  CHECK_CODE(drevix_update(NULL, &outcome, result), DREVIX_ERR_INVALID_ARGUMENT);
  drevix_result_free(result);
}

/* Two folders brought to the release at once, each thread with its own
 * result and progress. */
typedef struct job {
  const char* folder;
  drevix_error code;
  drevix_update_outcome outcome;
  seen s;
  char message[256];
} job;

static void* update_one(void* argument) {
  job* j = argument;
  drevix_result* result = drevix_result_new();
  drevix_update_options options;
  options_for(&options, at("out2"), j->folder, &j->s);
  j->code = drevix_update(&options, &j->outcome, result);
  /* Copied because the message belongs to result, which is freed on the next line. Text past 255
     characters is cut. */
  snprintf(j->message, sizeof j->message, "%s", drevix_result_message(result));
  drevix_result_free(result);
  return NULL;
}

static void test_two_threads(void) {
  job jobs[2] = {{.folder = NULL}, {.folder = NULL}};
  jobs[0].folder = at("one");
  jobs[1].folder = at("two");
  pthread_t threads[2];
  /* Both threads are started before either is joined, so that the two updates can overlap. */
  for (int i = 0; i < 2; ++i) CHECK(pthread_create(&threads[i], NULL, update_one, &jobs[i]) == 0);
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  for (int i = 0; i < 2; ++i) {
    if (jobs[i].code != DREVIX_OK) fprintf(stderr, "%s: %s\n", jobs[i].folder, jobs[i].message);
    CHECK(jobs[i].code == DREVIX_OK);
    /* Neither folder exists before this test, so both runs are first installs. */
    CHECK(jobs[i].outcome == DREVIX_UPDATE_INSTALLED);
    CHECK(jobs[i].s.done == jobs[i].s.total && jobs[i].s.total > 0);
    CHECK(differences(at("out2"), jobs[i].folder) == 0);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: drevix_c_test DREVIXTOOL MINISIGN\n");
    return 2;
  }
  snprintf(tool, sizeof tool, "%s", argv[1]);
  snprintf(minisign, sizeof minisign, "%s", argv[2]);
  const char* tmp = getenv("TMPDIR");
  /* An unset or empty TMPDIR gives /var/tmp. mkdtemp replaces the six X in place, so scratch then
     holds the real name. */
  snprintf(scratch, sizeof scratch, "%s/drevix-c-XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/var/tmp");
  if (mkdtemp(scratch) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  test_names();
  test_entries();
  /* An empty second argument means that the build found no minisign. The tests above do not need
     it and have already run. */
  if (minisign[0] == '\0' || access(minisign, X_OK) != 0) {
    fprintf(stderr, "needs minisign (Debian package minisign) for the updates\n");
    /* Counts as skipped only when the earlier tests passed; their failures must not be hidden by a
       skip. */
    return failures == 0 ? 77 : 1;
  }
  char command[16384];
  /* Makes two key pairs without a password: key signs the releases, and other serves only to be
     refused. */
  snprintf(command, sizeof command, "'%s' -G -W -p '%s' -s '%s' >/dev/null && '%s' -G -W -p '%s' -s '%s' >/dev/null",
           minisign, at("key.pub"), at("key.sec"), minisign, at("other.pub"), at("other.sec"));
  /* The order is needed: signing takes the keys, and each release is made from its tree. The first
     failure stops the rest. */
  if (run(command) != 0 || make_tree(at("v1"), 1) != 0 || make_tree(at("v2"), 2) != 0 ||
      release(at("out1"), at("v1"), 1) != 0 || release(at("out2"), at("v2"), 2) != 0) {
    return 1;
  }
  test_update();
  test_two_threads();
  snprintf(command, sizeof command, "rm -rf '%s'", scratch);
  /* After a failed check the scratch folder is kept, so that its files can be looked at. */
  if (failures == 0) run(command);
  fprintf(stderr, "drevix_c_test: %d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
