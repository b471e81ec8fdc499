#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "base/context.h"
#include "net/stream.h"

namespace dorv::net {

// `inner`, closed (on `executor`) when `ctx` ends: a connection that lives as long as the work
// it was made for, even while nobody reads or writes it. Closing or dropping it first ends the
// arrangement.
std::unique_ptr<Stream> closedWith(const Context& ctx, asio::any_io_executor executor,
                                   std::unique_ptr<Stream> inner);

}  // namespace dorv::net
