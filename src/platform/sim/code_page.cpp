#include "platform/sim/code_page.h"

#include <iconv.h>

#include <cerrno>

namespace dorv::plat::sim {

std::string decodeCodePage(std::string_view bytes, int codePage) {
  iconv_t cd = ::iconv_open("UTF-8", ("CP" + std::to_string(codePage)).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::string out;
  std::string in(bytes);
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char buf[4096];
  while (inLeft > 0) {
    char* outPtr = buf;
    size_t outLeft = sizeof buf;
    size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buf, sizeof buf - outLeft);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // one undecodable byte
      ++inPtr;
      --inLeft;
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace dorv::plat::sim
