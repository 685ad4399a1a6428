// Under AddressSanitizer a failed allocation must still come back as null:
// the programs report it as a status, as they do in a normal build. Sizes
// beyond any real machine are refused up front, quietly, as malloc would.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=65536";
}
