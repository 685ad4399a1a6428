// The peer of Kantelo's desktop lookup: answers `Kantelo -p -b ID` the way
// a GIO application does, with the desktop entry ID.desktop found by
// g_desktop_app_info_new and the program its Exec runs looked up on PATH.
// Prints nothing when there is no such entry (kantelo_bench.sh).
#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gio_app_lookup ID\n");
    return 2;
  }
  const std::string id = std::string(argv[1]) + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
  if (info == nullptr) return 0;
  const char* executable = g_app_info_get_executable(G_APP_INFO(info));
  gchar* path = executable != nullptr ? g_find_program_in_path(executable) : nullptr;
  if (path != nullptr) std::puts(path);
  g_free(path);
  g_object_unref(info);
  return 0;
}
