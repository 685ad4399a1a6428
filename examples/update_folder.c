/* Brings FOLDER to the signed release at SOURCE, telling how far it is. */
#include <drevix/drevix_c.h>
#include <stdio.h>

/* The carriage return rewrites one line in place, and stderr keeps progress out of the result on
   stdout. */
static void show(const drevix_progress* now, void* context) {
  (void)context;
  fprintf(stderr, "\r%llu of %llu bytes, %llu of %llu paths", (unsigned long long)now->fetched_bytes,
          (unsigned long long)now->planned_bytes, (unsigned long long)now->done_paths,
          (unsigned long long)now->total_paths);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: update_folder SOURCE FOLDER KEY STATE\n");
    return 2;
  }
  drevix_update_options options;
  /* Must come before the assignments below, which it could otherwise overwrite. */
  drevix_update_options_init(&options);
  options.source = argv[1];
  options.folder = argv[2];
  options.key_path = argv[3];
  options.state_folder = argv[4];
  options.progress = show;
  drevix_result* result = drevix_result_new();
  drevix_update_outcome outcome;
  drevix_error code = drevix_update(&options, &outcome, result);
  /* Leaves the progress line, which has no newline of its own. */
  fprintf(stderr, "\n");
  if (code != DREVIX_OK) {
    fprintf(stderr, "update_folder: %s (%s)\n", drevix_result_message(result), drevix_error_name(code));
  } else {
    /* Indexed by the outcome's value, so the order must match the enumeration. */
    const char* said[] = {"updated", "installed", "up to date", "planned"};
    printf("%s: %s\n", argv[2], said[outcome]);
  }
  /* Freed only after its message has been printed. */
  drevix_result_free(result);
  return code == DREVIX_OK ? 0 : 1;
}
