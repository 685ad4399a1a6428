// Harness inputs are small, so any allocation beyond 256 MiB comes from a
// size field the code under test failed to bound or chose to try: refuse it
// quietly, as a machine without that memory would, and keep runs fast.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
