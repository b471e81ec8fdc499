#pragma once

// An HTTP/1.1 answer taken in as its bytes arrive, apart from the connection that carries
// them: status line, headers, and a body whose length is checked as it grows, so that a long
// one (or a false Content-Length) is never taken in whole.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <map>
#include <string>
#include <vector>

namespace dorv::net {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool cut = false;  // the body went on past maxBody (cutLongBody) and was cut there

  std::string header(const std::string& lowerName) const;
};

class AnswerReader {
 public:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  explicit AnswerReader(size_t maxBody);

  // The parser to read with; call `prepare` before each read and `took` after it.
  Parser& parser() { return parser_; }
  void prepare();
  void took();

  // More to read: the answer is not complete and its body is within the limit.
  bool wantsMore() const { return !overLimit_ && !parser_.is_done(); }
  bool overLimit() const { return overLimit_; }

  // The answer read, its body cut to the limit when it went past it.
  HttpResponse finish();

 private:
  size_t maxBody_;
  Parser parser_;
  std::vector<char> piece_;
  std::string body_;
  bool overLimit_ = false;
};

}  // namespace dorv::net
