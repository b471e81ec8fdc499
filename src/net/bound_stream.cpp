#include "net/bound_stream.h"

#include "net/socket_ops.h"

namespace dorv::net {

namespace {

class BoundStream final : public Stream {
 public:
  BoundStream(const Context& ctx, asio::any_io_executor executor, std::unique_ptr<Stream> inner)
      : inner_(std::move(inner)) {
    watch_ = closeWhenDone(ctx, std::move(executor), std::weak_ptr<Stream>(inner_));
  }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    inner_->setReadDeadline(readDeadline_);
    co_return co_await inner_->readSome(buf);
  }
  Task<Error> write(ByteView data) override {
    inner_->setWriteDeadline(writeDeadline_);
    co_return co_await inner_->write(data);
  }
  void close() override {
    watch_ = Context::Subscription();
    inner_->close();
  }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::shared_ptr<Stream> inner_;
  Context::Subscription watch_;
};

}  // namespace

std::unique_ptr<Stream> closedWith(const Context& ctx, asio::any_io_executor executor,
                                   std::unique_ptr<Stream> inner) {
  return std::make_unique<BoundStream>(ctx, std::move(executor), std::move(inner));
}

}  // namespace dorv::net
