// Under AddressSanitizer a failed allocation must still come back as null:
// the programs report it as a status, as they do in a normal build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
