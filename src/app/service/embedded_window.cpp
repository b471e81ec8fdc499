#include "app/service/window_program.h"

#ifdef DORV_WINDOW_PROGRAM_FILE

// The window program's bytes, put into the read-only data by the assembler at build time.
#ifdef _WIN32
#define DORV_READ_ONLY_SECTION ".section .rdata,\"dr\"\n"
#else
#define DORV_READ_ONLY_SECTION ".section .rodata\n"
#endif
__asm__(DORV_READ_ONLY_SECTION
        ".balign 16\n"
        "dorv_window_program_start:\n"
        ".incbin \"" DORV_WINDOW_PROGRAM_FILE "\"\n"
        "dorv_window_program_end:\n"
        ".text\n");
extern "C" const char dorv_window_program_start[];
extern "C" const char dorv_window_program_end[];

namespace dorv::app {
std::string_view embeddedWindowProgram() {
  return {dorv_window_program_start, static_cast<size_t>(dorv_window_program_end - dorv_window_program_start)};
}
}  // namespace dorv::app

#else

namespace dorv::app {
std::string_view embeddedWindowProgram() { return {}; }
}  // namespace dorv::app

#endif
