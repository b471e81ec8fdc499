#include "net/http_answer.h"

#include <algorithm>

#include "base/strings.h"

namespace dorv::net {

std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

AnswerReader::AnswerReader(size_t maxBody) : maxBody_(maxBody), piece_(64 * 1024) {
  parser_.body_limit(boost::none);
  parser_.header_limit(64 * 1024);
}

void AnswerReader::prepare() {
  parser_.get().body().data = piece_.data();
  parser_.get().body().size = piece_.size();
}

void AnswerReader::took() {
  // A package of many megabytes is copied once, not once per doubling of the string.
  if (parser_.is_header_done() && body_.empty() && parser_.content_length()) {
    body_.reserve(static_cast<size_t>(std::min<uint64_t>(*parser_.content_length(), maxBody_)));
  }
  body_.append(piece_.data(), piece_.size() - parser_.get().body().size);
  overLimit_ = body_.size() > maxBody_;
}

HttpResponse AnswerReader::finish() {
  HttpResponse out;
  out.body = std::move(body_);
  if (overLimit_) {
    out.body.resize(maxBody_);
    out.cut = true;
  }
  auto& msg = parser_.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) out.headers[toLower(std::string(field.name_string()))] = std::string(field.value());
  return out;
}

}  // namespace dorv::net
