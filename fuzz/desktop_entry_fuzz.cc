// The desktop entry reader over arbitrary bytes: parsed, and the program of
// its Exec value taken apart, as the registry does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "probe/desktop/desktop_entry.h"
#include "probe/desktop/program_lookup.h"
#include "probe/text/text.h"

namespace {

// Every value the reader gives is UTF-8 text without a NUL.
void checkText(const std::optional<std::string>& value) {
  if (value && (value->find('\0') != std::string::npos || !drevix::probe::makeText(value->c_str()))) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<drevix::probe::DesktopEntry> entry =
      drevix::probe::parseDesktopEntry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  for (const auto* value : {&entry->type, &entry->name, &entry->tryExec, &entry->exec, &entry->flatpakId,
                            &entry->appImageVersion, &entry->appImageOldName}) {
    checkText(*value);
  }
  if (entry->exec) {
    std::optional<std::string> program = drevix::probe::execProgram(*entry->exec);
    if (program && (program->empty() || program->size() > entry->exec->size())) __builtin_trap();
  }
  return 0;
}
