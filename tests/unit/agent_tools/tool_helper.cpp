// A stand-in tool the runner tests start, on Linux and under Wine alike:
//   tool_helper fail CODE TEXT   prints TEXT and exits with CODE
//   tool_helper sleep MS         sleeps, then exits 0
//   tool_helper fill N           prints N bytes of "x"
//   tool_helper hex HEX          prints the bytes HEX spells
//   tool_helper touch PATH       creates the file PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "fail" && argc > 3) {
    std::fputs(argv[3], stdout);
    return std::atoi(arg.c_str());
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
    return 0;
  }
  if (mode == "fill") {
    std::string block(std::strtoul(arg.c_str(), nullptr, 10), 'x');
    std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  if (mode == "hex") {
    for (size_t i = 0; i + 1 < arg.size(); i += 2)
      std::putchar(std::stoi(arg.substr(i, 2), nullptr, 16));
    return 0;
  }
  if (mode == "touch") {
    std::FILE* made = std::fopen(arg.c_str(), "w");
    if (made) std::fclose(made);
    return made ? 0 : 1;
  }
  std::fputs("usage: tool_helper fail CODE TEXT | sleep MS | fill N | hex HEX | touch PATH\n", stderr);
  return 2;
}
