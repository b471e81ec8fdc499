/*
 * Counts the bytes that pass through a LAN connection and sends the counts to the server. The
 * wrapping stream and the reporter share one LanBytes: the stream adds to it after each successful
 * read or write, and the reporter empties it at every wake-up. Because ownership is shared, either
 * may end first.
 */
#include "agent/sessions/lan_bytes.h"

#include "proto/catalogue.h"

namespace dorv::agent {

namespace {

constexpr auto kBytesEvery = std::chrono::seconds(2);

class CountedStream final : public net::Stream {
 public:
  CountedStream(std::unique_ptr<net::Stream> inner, std::shared_ptr<LanBytes> bytes)
      : inner_(std::move(inner)), bytes_(std::move(bytes)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    // Deadlines are set on this wrapper, so each call hands the current one to the inner stream,
    // which does the waiting.
    inner_->setReadDeadline(readDeadline_);
    auto got = co_await inner_->readSome(buf);
    if (got) bytes_->in += static_cast<int64_t>(*got);
    co_return got;
  }
  Task<Error> write(ByteView data) override {
    inner_->setWriteDeadline(writeDeadline_);
    Error err = co_await inner_->write(data);
    // A failed write counts nothing, even if part of `data` had gone out.
    if (!err) bytes_->out += static_cast<int64_t>(data.size());
    co_return err;
  }
  void close() override { inner_->close(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::shared_ptr<LanBytes> bytes_;
};

}  // namespace

Task<void> reportLanBytes(Agent& agent, std::string session, int64_t gen, std::shared_ptr<LanBytes> bytes,
                          Context done) {
  for (;;) {
    // An error from the sleep means `done` has ended. The round is still finished, so bytes
    // counted since the last report go out.
    const bool last = static_cast<bool>(co_await sleepFor(done, kBytesEvery));
    // Read and cleared in one step: a byte added meanwhile falls into this report or the next, and
    // none is lost between a load and a store.
    const int64_t out = bytes->out.exchange(0);
    const int64_t in = bytes->in.exchange(0);
    if (out != 0 || in != 0) {
      proto::Msg m;
      m.Type = proto::type::kSessionState;
      m.Session = session;
      m.Gen = gen;
      m.State = proto::state::kBytes;
      m.Bytes = {out, in};
      co_await agent.send(std::move(m));
    }
    if (last) co_return;
  }
}

std::unique_ptr<net::Stream> countedLan(std::unique_ptr<net::Stream> conn, std::shared_ptr<LanBytes> bytes) {
  return std::make_unique<CountedStream>(std::move(conn), std::move(bytes));
}

}  // namespace dorv::agent
