// The primary's side of the guard: second launches accepted on the GLib
// main loop.

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "apps/desktop/app/single_instance.h"

namespace brantle::desktop {
namespace {

// A peer gets this long to send its whole message.
constexpr unsigned kPeerLimitMs = 1000;

}  // namespace

// Peers being read, on the default main context.
struct SingleInstance::Acceptor {
  // One connected launch being read. watch and timer are GLib source ids, 0 when there is none.
  // owner lets the static callbacks reach the acceptor.
  struct Peer {
    int fd = -1;
    guint watch = 0;
    guint timer = 0;
    std::string bytes;
    Acceptor* owner = nullptr;
  };

  int listen_fd = -1;
  guint watch = 0;
  Handler handler;
  std::vector<std::unique_ptr<Peer>> peers;

  // The listening watch goes first so no new peers arrive. Each remaining peer then has its
  // sources removed and its descriptor closed.
  ~Acceptor() {
    if (watch) g_source_remove(watch);
    while (!peers.empty()) drop(peers.back().get());
  }

  // Erasing the peer frees it, so callers must not touch it afterwards. A callback sets its own
  // source id to 0 first, so that source ends through the callback's G_SOURCE_REMOVE instead.
  void drop(Peer* peer) {
    if (peer->watch) g_source_remove(peer->watch);
    if (peer->timer) g_source_remove(peer->timer);
    ::close(peer->fd);
    std::erase_if(peers, [&](const auto& p) { return p.get() == peer; });
  }

  static gboolean on_listen(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Acceptor*>(data);
    for (;;) {
      // Loops until EAGAIN, so a single wake-up takes every waiting peer.
      int fd = ::accept4(self->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: every waiting peer taken; anything else: try at the next wake-up
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // SO_PEERCRED gives the credentials the peer had when it connected. Any other user's
      // connection is closed unread.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);  // only this user's own launches are listened to
        continue;
      }
      auto peer = std::make_unique<Peer>();
      peer->fd = fd;
      peer->owner = self;
      peer->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_peer, peer.get());
      // One timer per peer. If the peer has not sent its whole message by then, on_peer_timeout
      // drops it.
      peer->timer = g_timeout_add(kPeerLimitMs, on_peer_timeout, peer.get());
      self->peers.push_back(std::move(peer));
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_peer_timeout(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    peer->timer = 0;  // this source ends with the return below
    peer->owner->drop(peer);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_peer(gint, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    Acceptor* self = peer->owner;
    char buf[16384];
    for (;;) {
      // Never read past the message: the length first, then its body.
      std::size_t want = 4;
      // For example, bytes 00 00 01 2C give n = 300, so want = 304.
      if (peer->bytes.size() >= 4) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(peer->bytes[i]);
        if (n > kMaxLaunchMessage) break;  // dropped below
        want = 4 + n;
      }
      // want > 4 leaves out a zero-length body. Such a peer gets a read of 0 bytes below and is
      // dropped.
      if (peer->bytes.size() == want && want > 4) {
        auto message = decode_launch_message(std::string_view(peer->bytes).substr(4));
        peer->watch = 0;  // this source ends with the return below
        // The peer is dropped before the handler runs. A body that does not decode is dropped
        // without a call.
        self->drop(peer);
        if (message && self->handler) self->handler(*message);
        return G_SOURCE_REMOVE;
      }
      // The read is capped at the bytes still missing, so it never reads past this frame.
      ssize_t n = ::recv(peer->fd, buf, std::min(sizeof buf, want - peer->bytes.size()), 0);
      if (n > 0) {
        peer->bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // No more data for now: the bytes read so far are kept and the watch waits for the next
      // readiness.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      break;  // cut short or failed
    }
    peer->watch = 0;
    self->drop(peer);
    return G_SOURCE_REMOVE;
  }
};

// Takes ownership of both descriptors. The destructor closes whichever of them is not negative.
SingleInstance::SingleInstance(GuardDescriptors held) : lock_fd_(held.lock_fd), listen_fd_(held.listen_fd) {}

SingleInstance::~SingleInstance() {
  // The acceptor goes first, so its sources stop before the listening socket they watch is closed.
  acceptor_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const std::filesystem::path& folder,
                                                                                 const LaunchMessage& mine) {
  auto claimed = claim_guard(folder, mine);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return nullptr;
  return std::make_unique<SingleInstance>(**claimed);
}

void SingleInstance::accept(Handler handler) {
  acceptor_ = std::make_unique<Acceptor>();
  acceptor_->listen_fd = listen_fd_;
  acceptor_->handler = std::move(handler);
  // The watch's data points into acceptor_. A second call replaces the acceptor, and the old
  // acceptor's destructor removes its watch.
  acceptor_->watch = g_unix_fd_add(listen_fd_, G_IO_IN, Acceptor::on_listen, acceptor_.get());
}

namespace {
// Function-local static that holds the primary's guard until the process ends.
std::unique_ptr<SingleInstance>& process_guard() {
  static std::unique_ptr<SingleInstance> guard;
  return guard;
}
}  // namespace

void keep_process_guard(const ProcessGuard& guard, const std::vector<std::string>& args) {
  switch (guard.state) {
    case ProcessGuard::State::unclaimed:
      // The recursion runs only once, because claim_process_guard returns either primary or
      // unguarded, or ends the process.
      keep_process_guard(claim_process_guard(args), args);
      return;
    case ProcessGuard::State::primary:
      process_guard() = std::make_unique<SingleInstance>(guard.descriptors);
      return;
    case ProcessGuard::State::unguarded:
      return;
  }
}

void accept_second_launches(SingleInstance::Handler handler) {
  // Does nothing when no guard is kept, that is when the launch runs unguarded or
  // keep_process_guard has not run.
  if (auto& guard = process_guard()) guard->accept(std::move(handler));
}

}  // namespace brantle::desktop
