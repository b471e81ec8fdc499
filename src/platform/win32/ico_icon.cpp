#include "platform/win32/ico_icon.h"

namespace dorv::plat::win32 {

HICON iconOf(const Bytes& ico, int edge) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(ico[at] | ico[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6 || u16(2) != 1) return nullptr;
  const size_t count = u16(4);
  int bestEdge = 0;
  size_t bestOffset = 0, bestSize = 0;
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const size_t entry = 6 + 16 * i;
    const int size = ico[entry] == 0 ? 256 : ico[entry];
    const size_t bytes = u32(entry + 8), offset = u32(entry + 12);
    if (offset + bytes > ico.size()) continue;
    const bool closer = bestEdge == 0 || (size >= edge && (bestEdge < edge || size < bestEdge)) ||
                        (bestEdge < edge && size > bestEdge);
    if (closer) bestEdge = size, bestOffset = offset, bestSize = bytes;
  }
  if (bestEdge == 0) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<BYTE*>(ico.data() + bestOffset), static_cast<DWORD>(bestSize), TRUE,
                                    0x00030000, edge, edge, LR_DEFAULTCOLOR);
}

}  // namespace dorv::plat::win32
