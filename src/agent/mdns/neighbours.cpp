/*
 * Announces this computer over multicast DNS and feeds what others announce into the neighbour
 * table. run spawns mdnsLoop, which opens a socket per chosen interface, starts an mdnsRead for
 * each and sends announcements on every pass. Readers check the sender, parse the datagram, answer
 * queries and record neighbours. The loop and the readers share one strand, which also covers the
 * cached networks in senderIsLocal. Readers get no context: they end when the loop closes their
 * sockets, so it must do that before run can return.
 */
#include "agent/mdns/neighbours.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/mdns/mdns_ifaces.h"
#include "agent/mdns/mdns_wire.h"
#include "agent/state/identity.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/offload.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;
namespace ip = asio::ip;
using udp = ip::udp;

constexpr auto kFirstPass = 3s;
constexpr auto kPassEvery = 60s;
constexpr auto kNetsFor = 60s;
constexpr auto kAnswerGap = 1s;
constexpr auto kReadRetry = 1s;
constexpr size_t kDatagram = 9000;

}  // namespace

struct Neighbours::Socket {
  explicit Socket(asio::any_io_executor ex) : sock(std::move(ex)) {}
  udp::socket sock;
  udp::endpoint group;
  std::optional<timing::TimePoint> answeredAt;

  // Non-blocking and UDP: a full buffer only loses this one datagram.
  void send(const std::vector<uint8_t>& packet) {
    boost::system::error_code ignored;
    sock.send_to(asio::buffer(packet), group, 0, ignored);
  }
};

namespace {

#if defined(SO_REUSEPORT) || defined(IP_MULTICAST_ALL)
// An option Asio has no name for.
void setIntOption(udp::socket& sock, int level, int name, int value, boost::system::error_code& ec) {
  if (::setsockopt(sock.native_handle(), level, name, &value, sizeof value) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
}
#endif

// Each step runs only while ec is clear, so the first failure skips the rest and its message is
// returned behind the local address.
Result<std::shared_ptr<Neighbours::Socket>> openOn(asio::any_io_executor ex, const std::string& local) {
  const uint16_t port = mdns::kMdnsPort;
  auto s = std::make_shared<Neighbours::Socket>(ex);
  const auto group = ip::make_address_v4(std::string(mdns::kMdnsGroup));
  const auto iface = ip::make_address_v4(local);
  s->group = udp::endpoint(group, port);
  boost::system::error_code ec;
  s->sock.open(udp::v4(), ec);
  // Must come before bind, since another mDNS program on this computer may already hold the port.
  if (!ec) s->sock.set_option(udp::socket::reuse_address(true), ec);
#ifdef SO_REUSEPORT
  if (!ec) setIntOption(s->sock, SOL_SOCKET, SO_REUSEPORT, 1, ec);
#endif
#ifdef IP_MULTICAST_ALL
  // Only the group joined on this socket's interface, not every group of the computer.
  if (!ec) setIntOption(s->sock, IPPROTO_IP, IP_MULTICAST_ALL, 0, ec);
#endif
  // Every socket binds the same any-address; the join and the outbound option below tie it to one
  // interface for receiving and sending.
  if (!ec) s->sock.bind(udp::endpoint(ip::address_v4::any(), port), ec);
  if (!ec) s->sock.set_option(ip::multicast::join_group(group, iface), ec);
  if (!ec) s->sock.set_option(ip::multicast::outbound_interface(iface), ec);
  if (!ec) s->sock.set_option(ip::multicast::hops(255), ec);
  if (!ec) s->sock.set_option(ip::multicast::enable_loopback(false), ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (ec) return Error::make(local + ": " + ec.message(), ec.value());
  return s;
}

void closeAll(std::vector<std::shared_ptr<Neighbours::Socket>>& sockets) {
  for (auto& s : sockets) {
    boost::system::error_code ignored;
    s->sock.close(ignored);
  }
  sockets.clear();
}

}  // namespace

MdnsOptions MdnsOptions::native(uint16_t lanPort) {
  MdnsOptions o;
  o.id = neighbourID();
  o.lanPort = lanPort;
  auto net = plat::currentHost()->net;
  if (net) {
    // The ranges are read once here, the interfaces anew at each call, so later address changes
    // are noticed.
    o.ranges = net->lanRanges();
    o.interfaces = [net] { return net->interfaces(); };
  }
  return o;
}

Neighbours::Neighbours(asio::any_io_executor executor, MdnsOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      table_(options_.id),
      tasks_(strand_, "mDNS neighbours") {}

Neighbours::~Neighbours() = default;

// An empty list with failed unset means there is nothing to use; with failed set it makes mdnsLoop
// rebuild on its next pass too.
Task<std::vector<plat::NetInterface>> Neighbours::readInterfaces(bool& failed) {
  failed = false;
  if (!options_.interfaces) co_return std::vector<plat::NetInterface>();
  auto read = options_.interfaces;
  auto got = co_await offload(read);
  if (!got) {
    failed = true;
    co_return std::vector<plat::NetInterface>();
  }
  co_return std::move(*got);
}

Task<void> Neighbours::run(Context ctx) {
  // On the strand, like the readers, so the sockets are only ever touched there.
  tasks_.spawn("mDNS loop", mdnsLoop(std::move(ctx)));
  co_await tasks_.join();
}

Task<void> Neighbours::mdnsLoop(Context ctx) {
  std::vector<std::shared_ptr<Socket>> sockets;
  std::vector<std::string> described;
  bool reopen = true;
  bool failureLogged = false;
  const auto announce = mdns::mdnsAnnounce(options_.id, options_.lanPort, mdns::kAnnounceTtl);
  for (int pass = 0; !ctx.done(); ++pass) {
    bool unreadable = false;
    auto all = co_await readInterfaces(unreadable);
    auto ifaces = mdns::mdnsIfaces(all, options_.ranges);
    std::vector<std::string> now;
    for (const auto& i : ifaces) now.push_back(mdns::describe(i));
    // reopen carries a failure over from the previous pass, so one interface that would not open
    // has all sockets rebuilt even when the set is unchanged.
    const bool opening = reopen || unreadable || now != described;
    if (opening) {
      closeAll(sockets);
      described = now;
      reopen = unreadable;
      for (const auto& i : ifaces) {
        auto opened = openOn(strand_, mdns::lanAddress(i, options_.ranges));
        if (!opened) {
          // Logged once, then silent until a rebuild succeeds on every interface; otherwise a
          // lasting failure would log every minute.
          if (!failureLogged) log::info("mDNS neighbours off", {{"iface", i.name}, {"err", opened.error()}});
          failureLogged = true;
          reopen = true;
          continue;
        }
        sockets.push_back(*opened);
        tasks_.spawn("mDNS reader", mdnsRead(*opened));
      }
      if (!reopen) failureLogged = false;
    }
    // Only fresh sockets send the query. The announcement goes out on each pass, at about 0, 3 and
    // 63 seconds, well inside its 120-second TTL.
    for (auto& s : sockets) {
      if (opening) s->send(mdns::mdnsQuery());
      s->send(announce);
    }
    (void)co_await sleepFor(ctx, pass == 0 ? kFirstPass : kPassEvery);
  }
  // TTL 0 makes a receiving table erase the entry at once; it has to be sent before the sockets
  // close.
  const auto goodbye = mdns::mdnsAnnounce(options_.id, options_.lanPort, 0);
  for (auto& s : sockets) s->send(goodbye);
  closeAll(sockets);
}

Task<bool> Neighbours::senderIsLocal(const std::string& ip) {
  // Saves reading the interfaces for each datagram. A failed read leaves the list empty, so
  // senders are refused until the next read, over 60 seconds later.
  if (!netsAt_ || timing::now() - *netsAt_ > kNetsFor) {
    bool unreadable = false;
    auto all = co_await readInterfaces(unreadable);
    nets_ = mdns::localNets(all);
    netsAt_ = timing::now();
  }
  co_return mdns::inNets(ip, nets_);
}

Task<void> Neighbours::mdnsRead(std::shared_ptr<Socket> socket) {
  std::vector<uint8_t> buf(kDatagram);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->sock.async_receive_from(asio::buffer(buf), from,
                                                           asio::as_tuple(asio::use_awaitable));
    // closeAll aborts a pending receive, or makes the next one fail if the reader was sleeping
    // below. The shared pointer keeps the socket object alive until then.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket->sock.is_open()) {
      co_return;
    }
    if (ec) {
      (void)co_await sleepFor(Context::background(), kReadRetry);
      continue;
    }
    auto sender = from.address();
    if (sender.is_v6() && sender.to_v6().is_v4_mapped()) sender = ip::make_address_v4(ip::v4_mapped, sender.to_v6());
    if (!sender.is_v4() || from.port() != mdns::kMdnsPort) continue;
    const std::string senderIp = sender.to_string();
    if (!co_await senderIsLocal(senderIp)) continue;
    auto parsed = mdns::mdnsParse(ByteView(buf.data(), n));
    if (!parsed) continue;
    const auto now = timing::now();
    // The limit is per socket: a query 0.4 s after the last answer gets none, one after 1.1 s
    // does.
    if (parsed->queryForUs && (!socket->answeredAt || now - *socket->answeredAt > kAnswerGap)) {
      socket->answeredAt = now;
      socket->send(mdns::mdnsAnnounce(options_.id, options_.lanPort, mdns::kAnnounceTtl));
    }
    // The address stored is the datagram's sender, not the SRV target, which the parser does not
    // read.
    for (const auto& r : parsed->records) table_.seen(r.id, senderIp, r.port, r.ttl, now);
  }
}

}  // namespace dorv::agent
