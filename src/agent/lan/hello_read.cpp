// Reading a hello off the stream; kept apart from the parsing, which takes no I/O.

#include <array>

#include "agent/lan/hello_line.h"

namespace dorv::agent::lan {

const Error kLineTooLong = Error::make("line too long");

Task<Result<std::string>> readLine(net::Stream& s, size_t limit) {
  std::string line;
  std::array<uint8_t, 1> byte{};
  while (line.size() < limit) {
    auto n = co_await s.readSome(byte);
    if (!n) co_return n.error();
    if (byte[0] == '\n') co_return line;
    line.push_back(static_cast<char>(byte[0]));
  }
  co_return kLineTooLong;
}

}  // namespace dorv::agent::lan
