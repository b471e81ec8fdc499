// A server's answer as the account client reads it (status line, headers, a plain, sized or
// chunked body, the cut at the body limit), arriving in pieces of the sizes the input names.
// Besides not crashing, the body taken is never longer than the limit, is cut exactly there
// when the answer is longer, and is otherwise the whole body, the same one a parser without a
// limit reads.
//
// Input: byte 0 picks the body limit (the account client's 4 MiB, or a few bytes so that
// small inputs reach the cut); byte 1 the size of the pieces the bytes arrive in; the rest is
// the answer.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/account_api/api_client.h"
#include "arriving_bytes.h"
#include "fuzz_input.h"
#include "net/http_answer.h"

using namespace dorv;
using dorv::fuzz::ArrivingBytes;
using dorv::fuzz::require;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] == 0xFF ? app::kMaxApiAnswer : data[0] % 64;
  const size_t piece = 1 + data[1] % 128;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The client's loop, over the bytes as they arrive.
  ArrivingBytes stream(bytes, piece);
  boost::beast::flat_buffer buffer;
  net::AnswerReader answer(limit);
  boost::system::error_code ec;
  while (!ec && answer.wantsMore()) {
    answer.prepare();
    http::read(stream, buffer, answer.parser(), ec);
    if (ec == http::error::need_buffer) ec = {};
    answer.took();
  }
  const bool overLimit = answer.overLimit();
  if (ec && !overLimit) return 0;
  net::HttpResponse response = answer.finish();
  require(response.body.size() <= limit && response.cut == overLimit);
  require(!response.cut || response.body.size() == limit);
  require(response.status >= 0 && response.status <= 999);

  // The same answer read whole, without the client's limit.
  ArrivingBytes again(bytes);
  boost::beast::flat_buffer whole;
  http::response_parser<http::string_body> reference;
  // No body can be longer than the input; a larger limit lets a forged Content-Length make
  // the string body reserve terabytes before a byte of it arrives.
  reference.body_limit(bytes.size());
  reference.header_limit(64 * 1024);
  boost::system::error_code refEc;
  http::read(again, whole, reference, refEc);
  if (!refEc) {
    const std::string& full = reference.get().body();
    require(full.compare(0, response.body.size(), response.body) == 0);
    if (!response.cut) require(full == response.body);
  }
  return 0;
}
