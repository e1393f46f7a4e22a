/*
 * Serves HTTP on the loopback address from a single thread that waits in epoll and owns every
 * connection. A connection is read until its request is complete, passes to the handler, is
 * written to, and then returns to reading, stays open as an event stream, or lingers until it
 * closes. Handlers and other threads never touch a connection: they post answers and broadcasts to
 * a locked queue and wake the loop, which takes them between rounds of events. Call listen()
 * first, then start(); stop() joins the thread before it closes what is left.
 */
#include "app/shell/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace pelquora::app::shell::http {

using Clock = std::chrono::steady_clock;

namespace {

// epoll keys of the two descriptors that are not connections; connections count up from here.
constexpr uint64_t kListenKey = 0;
// Both fixed keys lie below kFirstConnection, so no connection can be mistaken for the listener or
// the wake descriptor.
constexpr uint64_t kWakeKey = 1;
constexpr uint64_t kFirstConnection = 2;

// How long a connection that is being closed after its answer still takes (and drops) what the
// client sends, so that the client reads the answer before the connection goes away.
constexpr std::chrono::milliseconds kLingerTime{2000};
// How often deadlines are looked at; also the longest epoll wait.
constexpr std::chrono::milliseconds kSweepInterval{250};
// After running out of descriptors, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Reads of one connection per wake-up, so that one fast sender does not starve the rest.
constexpr int kReadsPerWake = 16;
// With 16 reads per wake-up, one connection takes in at most 1 MiB before the others get their
// turn.
constexpr std::size_t kReadChunk = 64 * 1024;

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    // Never null, since the result is appended to a string; a status not listed still gives a
    // well-formed status line.
    default:
      return "Status";
  }
}

// Frames bytes for chunked transfer: "hello" becomes "5\r\nhello\r\n", the size in hex. Empty
// input would give the chunk that ends a stream, so callers must keep it out. Sixteen hex digits,
// the line end and the closing zero fit in the 20 bytes.
std::string chunk(std::string_view bytes) {
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(bytes);
  out.append("\r\n");
  return out;
}

// The largest number of connections that leaves descriptors for the rest of the process.
std::size_t connection_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
  // A soft limit of 1024 gives 896 connections; one of 150 would give 22 and is raised to 64. The
  // comparison before the subtraction keeps a limit below 128 from wrapping round.
  return std::clamp<std::size_t>(soft > 128 ? soft - 128 : 0, 64, 100000);
}

}  // namespace

// What other threads hand to the server thread, and the descriptor that wakes it.
struct HttpServer::Shared {
  // Names its connection by key, not by pointer, because the connection may be gone when the
  // answer is taken.
  struct Answer {
    uint64_t connection;
    Response response;
    bool stream;
  };
  struct Broadcast {
    std::string bytes;
  };
  using Message = std::variant<Answer, Broadcast>;

  std::mutex mutex;
  std::deque<Message> queue;
  // Guarded by the mutex, as the queue is. Nothing sets it back, so a stopped server cannot be
  // started again.
  bool stopping = false;
  int wake_fd = -1;

  // A failed eventfd leaves -1 here, which listen() reports.
  Shared() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Shared() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // The message is queued before the wake-up, so the woken thread finds it, and the lock is
  // released first, so that thread does not run into it. After stop() messages are dropped.
  void post(Message message) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      queue.push_back(std::move(message));
    }
    wake();
  }
  void wake() const {
    uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full leaves the descriptor
    // readable, and the loop wakes all the same.
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
  }
};

// Only queues the answer, so it may be called from any thread, also from within the handler
// itself; the connection changes later, in take_messages().
void HttpServer::Exchange::respond(Response response) const {
  shared_->post(Shared::Answer{connection_, std::move(response), false});
}

void HttpServer::Exchange::open_stream(Response response) const {
  shared_->post(Shared::Answer{connection_, std::move(response), true});
}

// State of the server thread. It has no lock: others may touch it only before start() or after the
// join in stop(). Epoll is level-triggered here, so input left unread is reported again, and the
// limits on work per wake-up lose nothing.
struct HttpServer::Loop {
  enum class Phase {
    kReading,    // waiting for (the rest of) a request
    kHandling,   // the handler has the request; nothing is read meanwhile
    kWriting,    // an answer is going out
    kStreaming,  // an event stream: broadcasts go out, what the client sends is dropped
    kLingering,  // answered and shut for writing; waiting for the client to close
  };

  struct Connection {
    int fd = -1;
    RequestReader reader;
    Phase phase = Phase::kReading;
    Clock::time_point since;  // start of the idle wait, of the request, or last write progress
    Clock::time_point head_done;
    bool request_seen = false;  // `since` already marks the current request's first byte
    // The check handler runs once per request, although after_input() runs after every read.
    bool head_checked = false;
    bool keep_alive = true;
    // For a HEAD request respond() sends the body's length but not the body.
    bool head_method = false;
    bool close_after = false;
    std::string out;
    std::size_t out_pos = 0;
    // A shared body that goes out after `out` (answers only, never streams).
    std::shared_ptr<const std::string> tail;
    std::size_t tail_pos = 0;
    // The handed-out request's flag, set when the connection goes before its answer.
    std::shared_ptr<std::atomic<bool>> gone;
    // When something was last queued on a stream; sweep() times the heartbeats by it.
    Clock::time_point last_sent;
    // The events epoll now has for this descriptor; it must match them, or set_interest() would
    // skip a change that is needed.
    uint32_t interest = 0;

    std::size_t pending() const {
      return out.size() - out_pos + (tail ? tail->size() - tail_pos : 0);
    }
  };

  const ServerOptions& options;
  std::shared_ptr<Shared> shared;
  Handlers handlers;
  int epoll_fd = -1;
  int listen_fd = -1;
  std::size_t max_connections = 64;
  std::unordered_map<uint64_t, Connection> connections;
  // The keys of the connections in kStreaming, so that a broadcast need not visit the others;
  // drop() keeps both containers in step.
  std::unordered_set<uint64_t> streams;
  uint64_t next_key = kFirstConnection;
  bool accept_paused = false;
  Clock::time_point accept_resume;

  Loop(const ServerOptions& o, std::shared_ptr<Shared> s)
      : options(o), shared(std::move(s)), epoll_fd(epoll_create1(EPOLL_CLOEXEC)) {}

  ~Loop() {
    for (auto& [key, c] : connections) close(c.fd);
    if (listen_fd >= 0) close(listen_fd);
    if (epoll_fd >= 0) close(epoll_fd);
  }

  void watch(int fd, uint64_t key, uint32_t events, int op) const {
    epoll_event ev{};
    ev.events = events;
    // The event carries the key and not the descriptor, because the system reuses descriptor
    // numbers at once while keys are not reused.
    ev.data.u64 = key;
    epoll_ctl(epoll_fd, op, fd, &ev);
  }

  void set_interest(uint64_t key, Connection& c, uint32_t events) {
    if (c.interest == events) return;
    c.interest = events;
    watch(c.fd, key, events, EPOLL_CTL_MOD);
  }

  // Ends the connection and any reference to it, so callers must return without touching theirs.
  // The flag tells the handler that nobody waits for the answer any more.
  void drop(uint64_t key) {
    auto it = connections.find(key);
    if (it == connections.end()) return;
    if (it->second.gone) it->second.gone->store(true);
    close(it->second.fd);  // also leaves the epoll set
    streams.erase(key);
    connections.erase(it);
  }

  void run() {
    watch(shared->wake_fd, kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    watch(listen_fd, kListenKey, EPOLLIN, EPOLL_CTL_ADD);
    std::vector<epoll_event> events(256);
    Clock::time_point last_sweep = Clock::now();
    for (;;) {
      // The timeout bounds the wait, so deadlines are looked at even when no event comes.
      int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(kSweepInterval.count()));
      if (n < 0 && errno != EINTR) break;
      const std::size_t ready = n > 0 ? static_cast<std::size_t>(n) : 0;
      for (std::size_t i = 0; i < ready; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kListenKey) {
          accept_all();
        } else if (key == kWakeKey) {
          uint64_t count = 0;
          // Resets the counter before the queue is taken. A message posted in between is found
          // below or wakes the next round; the other order could clear the wake-up of a message
          // not yet taken.
          [[maybe_unused]] ssize_t r = read(shared->wake_fd, &count, sizeof count);
        } else {
          on_event(key, events[i].events);
        }
      }
      if (!take_messages()) break;
      Clock::time_point now = Clock::now();
      if (now - last_sweep >= kSweepInterval) {
        sweep(now);
        last_sweep = now;
      }
      if (accept_paused && now >= accept_resume) {
        accept_paused = false;
        watch(listen_fd, kListenKey, EPOLLIN, EPOLL_CTL_ADD);
      }
    }
  }

  // Handles what other threads posted; false once the server is stopping.
  bool take_messages() {
    std::deque<Shared::Message> batch;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) return false;
      // The swap keeps the lock short and lets the messages be handled without it: doing so can
      // run a handler, and an answer given there locks the same mutex in post().
      batch.swap(shared->queue);
    }
    for (auto& message : batch) {
      if (auto* answer = std::get_if<Shared::Answer>(&message)) {
        auto it = connections.find(answer->connection);
        // An answer is dropped when its connection has gone or is not waiting for one.
        if (it == connections.end() || it->second.phase != Phase::kHandling) continue;
        // A HEAD request for a stream gets an ordinary answer without a body, so it never becomes
        // a stream.
        if (answer->stream && !it->second.head_method) {
          open_stream(answer->connection, it->second, std::move(answer->response));
        } else {
          respond(answer->connection, it->second, std::move(answer->response), false);
        }
      } else {
        broadcast(std::get<Shared::Broadcast>(message).bytes);
      }
    }
    return true;
  }

  void accept_all() {
    // Bounded so that a rush of clients does not hold up the others; epoll reports the rest again.
    for (int i = 0; i < 256; ++i) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Dropping a waiting connection frees a descriptor, so the accept is tried again at
          // once.
          if (evict_oldest_waiting()) continue;
          accept_paused = true;
          accept_resume = Clock::now() + kAcceptPause;
          // The client not accepted would keep the listener readable and the loop spinning, so the
          // listener leaves the set until run() adds it back.
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
        }
        return;
      }
      if (connections.size() >= max_connections && !evict_oldest_waiting()) {
        close(fd);
        continue;
      }
      int one = 1;
      // Sends small writes such as stream events at once, not held back to be joined with later
      // ones.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const uint64_t key = next_key++;
      Connection& c = connections[key];
      c.fd = fd;
      c.reader = RequestReader(options.limits);
      c.since = Clock::now();
      c.interest = EPOLLIN;
      watch(fd, key, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  // With every descriptor taken, the connection that has waited longest without giving a
  // whole request makes room; connections with a request under way or a stream are kept.
  bool evict_oldest_waiting() {
    uint64_t oldest = 0;
    Clock::time_point oldest_since = Clock::time_point::max();
    for (const auto& [key, c] : connections) {
      if ((c.phase == Phase::kReading || c.phase == Phase::kLingering) && c.since < oldest_since) {
        oldest = key;
        oldest_since = c.since;
      }
    }
    // Key 0 belongs to the listener, so here it means that no connection could be given up.
    if (oldest == 0) return false;
    drop(oldest);
    return true;
  }

  void on_event(uint64_t key, uint32_t events) {
    auto it = connections.find(key);
    // An earlier event of the same batch may have dropped this connection, for instance to make
    // room for a new one.
    if (it == connections.end()) return;
    Connection& c = it->second;
    if (events & EPOLLERR) return drop(key);
    switch (c.phase) {
      case Phase::kReading:
        if (events & (EPOLLIN | EPOLLHUP)) read_request(key, c);
        break;
      case Phase::kHandling:
        // A client that closed its side while its request is handled has left: browsers do so
        // for an image scrolled out of view.
        if (events & (EPOLLHUP | EPOLLRDHUP)) drop(key);
        break;
      case Phase::kWriting:
        if (events & (EPOLLOUT | EPOLLHUP)) flush(key, c);
        break;
      case Phase::kStreaming:
      case Phase::kLingering:
        if ((events & (EPOLLIN | EPOLLHUP)) && !discard_input(c)) return drop(key);
        if (c.phase == Phase::kStreaming && (events & EPOLLOUT)) flush(key, c);
        break;
    }
  }

  // Reads and drops what the client sends; false at its end or on an error.
  static bool discard_input(Connection& c) {
    char buffer[4096];
    for (int i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      // Zero bytes mean that the client has closed its side.
      return false;
    }
    return true;
  }

  void read_request(uint64_t key, Connection& c) {
    // One buffer serves all connections, because the reader copies the bytes before the next recv.
    static thread_local std::string buffer(kReadChunk, '\0');
    for (int i = 0; i < kReadsPerWake && c.phase == Phase::kReading; ++i) {
      ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
      if (n == 0) return drop(key);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return drop(key);
      }
      c.reader.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      // On false the connection may already be erased, so c must not be touched again, not even by
      // the loop condition.
      if (!after_input(key, c)) return;
    }
  }

  // Moves a reading connection on from what its reader holds; false when the connection is
  // gone or no longer reading.
  bool after_input(uint64_t key, Connection& c) {
    const Clock::time_point now = Clock::now();
    RequestReader& reader = c.reader;
    // Where the next request would begin is unknown after a refusal, so the answer also closes the
    // connection.
    if (reader.state() == RequestReader::State::kFailed) {
      const RequestError& e = reader.error();
      respond(key, c, Response::text(e.status, e.reason), true);
      return false;
    }
    // The clock starts at the first byte and is not moved by later ones, so a client that sends
    // slowly cannot push its deadline away.
    if (reader.started() && !c.request_seen) {
      c.request_seen = true;
      c.since = now;
    }
    if (reader.head_complete() && !c.head_checked) {
      c.head_checked = true;
      c.head_done = now;
      if (handlers.check) {
        // The check sees the head before the body has been waited for, so a large upload can be
        // refused early. The unread body is why that refusal closes the connection.
        if (auto refusal = handlers.check(reader.head())) {
          c.head_method = reader.head().method == "HEAD";
          respond(key, c, std::move(*refusal), true);
          return false;
        }
      }
      // If the body came along with the head, the client is not waiting, and no interim answer is
      // sent.
      if (reader.head().expects_continue && reader.state() == RequestReader::State::kNeedMore) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        // Nothing else is waiting to go out while a request is read, so this fits at once.
        if (send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kContinue.size())) {
          drop(key);
          return false;
        }
      }
    }
    if (reader.state() != RequestReader::State::kComplete) return true;
    Request request = reader.take();
    c.phase = Phase::kHandling;
    c.keep_alive = request.keep_alive;
    c.head_method = request.method == "HEAD";
    c.request_seen = false;
    c.head_checked = false;
    // Reading stops while the handler works: further input stays in the socket, and only the
    // client's leaving is reported.
    set_interest(key, c, EPOLLRDHUP);
    c.gone = std::make_shared<std::atomic<bool>>(false);
    // Runs on the server thread, so a handler that takes long holds up every connection; it should
    // pass such work on and answer through its Exchange.
    handlers.handle(std::move(request), Exchange(shared, key, c.gone));
    return false;
  }

  void respond(uint64_t key, Connection& c, Response r, bool close_after) {
    c.close_after = close_after || !c.keep_alive;
    std::string& out = c.out;
    out.clear();
    c.out_pos = 0;
    c.tail.reset();
    c.tail_pos = 0;
    // Taken before the shared body is moved away below, and sent for HEAD as well.
    const std::size_t body_size = r.shared_body ? r.shared_body->size() : r.body.size();
    out += "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    for (const auto& [name, value] : options.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    if (c.close_after) {
      out += "Connection: close\r\n\r\n";
    } else {
      const auto idle_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count();
      out += "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(idle_seconds) +
             "\r\n\r\n";
    }
    if (!c.head_method) {
      if (r.shared_body) {
        // A shared body is not copied into out; flush() sends it from where it lies, and the
        // pointer keeps it alive until then.
        c.tail = std::move(r.shared_body);
      } else {
        out += r.body;
      }
    }
    c.phase = Phase::kWriting;
    // The request now has its answer, so a later drop() must not mark it as abandoned.
    c.gone.reset();
    c.since = Clock::now();
    flush(key, c);
  }

  void open_stream(uint64_t key, Connection& c, Response r) {
    std::string& out = c.out;
    out.clear();
    c.out_pos = 0;
    out += "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    for (const auto& [name, value] : options.headers) out += name + ": " + value + "\r\n";
    // The length of a stream is not known beforehand, so its body goes out in chunks.
    out += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    // An empty chunk would tell the client that the stream has ended.
    if (!r.body.empty()) out += chunk(r.body);
    c.phase = Phase::kStreaming;
    c.since = c.last_sent = Clock::now();
    streams.insert(key);
    flush(key, c);
  }

  void broadcast(std::string_view bytes) {
    if (bytes.empty() || streams.empty()) return;
    const std::string framed = chunk(bytes);
    // A copy of the keys, since flush() may drop a connection and so change streams during the
    // walk.
    std::vector<uint64_t> keys(streams.begin(), streams.end());
    for (uint64_t key : keys) {
      auto it = connections.find(key);
      if (it == connections.end()) continue;
      Connection& c = it->second;
      // A client that reads too slowly misses this message whole, never a part of it, so the
      // chunks stay intact. With a limit of 100 bytes, 90 waiting and 20 new, the message is
      // skipped for that stream alone.
      if (c.pending() + framed.size() > options.max_stream_backlog) continue;
      c.out += framed;
      c.last_sent = Clock::now();
      flush(key, c);
    }
  }

  // Writes what is waiting; moves a finished answer on to the next request or to closing.
  void flush(uint64_t key, Connection& c) {
    while (c.pending() > 0) {
      const std::size_t head_left = c.out.size() - c.out_pos;
      iovec parts[2];
      int count = 0;
      // Headers and shared body go out in one call, without being joined in memory first.
      if (head_left > 0) parts[count++] = {c.out.data() + c.out_pos, head_left};
      if (c.tail && c.tail_pos < c.tail->size()) {
        parts[count++] = {const_cast<char*>(c.tail->data()) + c.tail_pos,
                          c.tail->size() - c.tail_pos};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL);
      if (n > 0) {
        std::size_t sent = static_cast<std::size_t>(n);
        // What was sent counts against out first: with 200 bytes left there and 1000 sent, 200
        // come off out and 800 off the tail.
        const std::size_t from_head = std::min(sent, head_left);
        c.out_pos += from_head;
        c.tail_pos += sent - from_head;
        // Every bit of progress restarts the write timeout, so a long download may take its time
        // as long as it does not stall.
        c.since = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return drop(key);
    }
    if (c.pending() > 0) {
      // The socket is full, so the rest waits for EPOLLOUT. A stream also keeps EPOLLIN, to notice
      // when its client leaves.
      set_interest(key, c, c.phase == Phase::kStreaming ? EPOLLIN | EPOLLOUT : EPOLLOUT);
      return;
    }
    c.out.clear();
    c.out_pos = 0;
    c.tail.reset();
    c.tail_pos = 0;
    if (c.phase == Phase::kStreaming) {
      set_interest(key, c, EPOLLIN);
      return;
    }
    if (c.phase != Phase::kWriting) return;
    if (c.close_after) {
      // Only the sending side is shut. Closing with input still unread can make TCP reset the
      // connection and cost the client the answer.
      shutdown(c.fd, SHUT_WR);
      c.phase = Phase::kLingering;
      c.since = Clock::now();
      set_interest(key, c, EPOLLIN);
      return;
    }
    c.phase = Phase::kReading;
    c.since = Clock::now();
    set_interest(key, c, EPOLLIN);
    // Bytes already in the reader raise no epoll event, so they must be looked at here. This comes
    // last because it may drop the connection.
    after_input(key, c);  // a pipelined request may be waiting already
  }

  void sweep(Clock::time_point now) {
    // Keys are gathered first, since dropping or writing can erase entries from the map being
    // walked. Each connection lands in at most one list.
    std::vector<uint64_t> expired;
    std::vector<uint64_t> late;
    std::vector<uint64_t> quiet_streams;
    for (auto& [key, c] : connections) {
      switch (c.phase) {
        case Phase::kReading:
          if (!c.reader.started()) {
            if (now - c.since >= options.idle_timeout) expired.push_back(key);
          } else if (!c.reader.head_complete()) {
            if (now - c.since >= options.head_timeout) late.push_back(key);
          } else if (now - c.head_done >= options.body_timeout) {
            late.push_back(key);
          }
          break;
        case Phase::kHandling:
          // A handler has no time limit here.
          break;
        case Phase::kWriting:
          if (now - c.since >= options.write_timeout) expired.push_back(key);
          break;
        case Phase::kStreaming:
          if (c.pending() > 0 && now - c.since >= options.write_timeout) {
            expired.push_back(key);
          } else if (now - c.last_sent >= options.stream_heartbeat) {
            quiet_streams.push_back(key);
          }
          break;
        case Phase::kLingering:
          if (now - c.since >= kLingerTime) expired.push_back(key);
          break;
      }
    }
    for (uint64_t key : expired) drop(key);
    for (uint64_t key : late) {
      // The key is still there, because handling one key drops no other.
      Connection& c = connections.at(key);
      // The flag may stem from an earlier request on this connection, so it is cleared to let the
      // text go out.
      c.head_method = false;
      respond(key, c, Response::text(408, "the request did not arrive in time"), true);
    }
    const std::string heartbeat = chunk(options.heartbeat_text);
    for (uint64_t key : quiet_streams) {
      Connection& c = connections.at(key);
      c.out += heartbeat;
      c.last_sent = now;
      flush(key, c);
    }
  }
};

HttpServer::HttpServer(ServerOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // The loop keeps a reference to options_, so that member has to outlive it.
  loop_ = std::make_unique<Loop>(options_, shared_);
}

HttpServer::~HttpServer() {
  stop();
}

// Must succeed before start(), which watches the descriptor stored here. With port 0 the system
// picks a free port, and getsockname() finds out which one to return.
std::expected<uint16_t, std::string> HttpServer::listen(uint16_t port) {
  const std::string where = "127.0.0.1" + (port ? ":" + std::to_string(port) : std::string());
  if (loop_->epoll_fd < 0 || shared_->wake_fd < 0) {
    return std::unexpected("could not listen on " + where + ": " + std::strerror(errno));
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("could not listen on " + where + ": " + std::strerror(errno));
  int one = 1;
  // Lets a restarted program bind its port again while old connections still wait out their
  // closing time.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    // close() may change errno, so it is kept for the message.
    int err = errno;
    close(fd);
    return std::unexpected("could not listen on " + where + ": " + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  loop_->listen_fd = fd;
  loop_->max_connections = connection_limit();
  return ntohs(addr.sin_port);
}

void HttpServer::start(Handlers handlers) {
  // The handlers are in place before the thread exists, so it reads them without a lock.
  loop_->handlers = std::move(handlers);
  thread_ = std::thread([loop = loop_.get()] { loop->run(); });
}

// May be called again, as the destructor does: by then there is no thread to join and nothing to
// close. It must not run on the server thread, which cannot join itself.
void HttpServer::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  // Without this the loop would notice the flag only after its wait ran out, up to 250 ms later.
  shared_->wake();
  if (thread_.joinable()) thread_.join();
  // Every connection closes now, idle keep-alive ones included.
  for (auto& [key, c] : loop_->connections) close(c.fd);
  loop_->connections.clear();
  loop_->streams.clear();
  if (loop_->listen_fd >= 0) {
    close(loop_->listen_fd);
    loop_->listen_fd = -1;
  }
}

// Reaches the streams open when the server thread takes the message; one opened later does not get
// it.
void HttpServer::broadcast(std::string bytes) {
  shared_->post(Shared::Broadcast{std::move(bytes)});
}

}  // namespace pelquora::app::shell::http
