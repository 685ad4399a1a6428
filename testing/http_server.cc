/*
 * Runs one accepting thread and one thread for each connection, which reads a single request, logs
 * it, takes any misbehaviour set for its target and sends the answer. The logs, the misbehaviours
 * and the connection counts are shared under one mutex. A pipe ends it all: the socket waits also
 * watch its read end, so one byte written by the destructor wakes them, after which the threads
 * are joined.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace drevix::testing {
namespace {

constexpr size_t kMostHeaderBytes = 16 * 1024;

// Waits until `fd` is ready for `events`; false when the server is told to
// stop meanwhile, or the wait fails.
bool waitFor(int fd, short events, int stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop is looked at first, so it wins even when `fd` is ready too. An error or hang-up on
    // `fd` counts as ready and shows in the caller's next send or recv.
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

bool sendAll(int fd, const char* data, size_t size, int stop) {
  while (size > 0) {
    if (!waitFor(fd, POLLOUT, stop)) return false;
    // MSG_DONTWAIT keeps all blocking in waitFor, where a stop is noticed. MSG_NOSIGNAL turns a
    // client that has hung up into an error here, as SIGPIPE would end the whole test process.
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool sendAll(int fd, const std::string& text, int stop) { return sendAll(fd, text.data(), text.size(), stop); }

// The search starts at the first line end, so the request line is never taken for a field. Names
// match in any case, the first match wins, and a missing field gives "".
std::string headerValue(const std::string& head, const char* name) {
  size_t length = std::strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.c_str() + at + 2, name, length) == 0 && head[at + 2 + length] == ':') {
      size_t start = head.find_first_not_of(' ', at + 3 + length);
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return {};
}

// "%41" becomes "A". An escape cut short by the end of the text is copied as it stands.
std::string decoded(const std::string& target) {
  std::string out;
  for (size_t at = 0; at < target.size(); ++at) {
    if (target[at] == '%' && at + 2 < target.size()) {
      out += static_cast<char>(std::stoi(target.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      out += target[at];
    }
  }
  return out;
}

std::optional<std::string> fileContent(const std::string& folder, const std::string& path) {
  // This looks at the decoded path, so an escaped ".." is refused like a plain one. A name that
  // merely begins with two dots is refused as well.
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return std::nullopt;
  std::ifstream in(folder + path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return content;
}

// The close it announces is also what ends a body sent without a Content-Length.
std::string head(int status, const char* reason, const std::string& fields) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + fields + "Connection: close\r\n\r\n";
}

std::string length(uint64_t bytes) { return "Content-Length: " + std::to_string(bytes) + "\r\n"; }

// Waits `ms` milliseconds; false when the server is told to stop meanwhile.
bool pause(int ms, int stop) {
  pollfd fds[1] = {{stop, POLLIN, 0}};
  int ready;
  // A signal starts the wait over with the full `ms`.
  while ((ready = poll(fds, 1, ms)) < 0 && errno == EINTR) {
  }
  // Zero means that the time ran out; a stop or a failed poll gives another value.
  return ready == 0;
}

// Waits for the client to hang up (or the server to stop).
void waitForHangUp(int connection, int stop) {
  char byte;
  while (waitFor(connection, POLLIN, stop) && recv(connection, &byte, 1, 0) > 0) {
  }
}

// `size` zero bytes, gzipped: a body of a few tens of KiB.
std::string gzippedZeros(size_t size) {
  z_stream stream{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char piece[1 << 16];
  // `size` must be a multiple of the 1 MiB block, or `fed` never equals it and the stream is not
  // finished. For 64 MiB, 64 passes feed zeros and a 65th finishes.
  for (size_t fed = 0; fed <= size; fed += zeros.size()) {
    const bool last = fed == size;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(piece);
      stream.avail_out = sizeof piece;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      // A full `piece` may mean that deflate holds more output, so it is called again until it
      // leaves room.
      out.append(piece, sizeof piece - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

}  // namespace

HttpServer::HttpServer(std::string folder) : folder_(std::move(folder)) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  stopRead_.reset(pipeEnds[0]);
  stopWrite_.reset(pipeEnds[1]);
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the initialisation, which lets the system pick one; getsockname then
  // reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), 16) != 0 || getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  // Started last, since serve() uses the pipe and the listener at once.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  char stop = 's';
  // Nobody reads this byte, so the pipe stays readable and every thread that polls it sees the
  // stop, not just the first.
  while (write(stopWrite_.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  // serve() adds to `connections_`, so it must have ended before the list is walked.
  thread_.join();
  for (std::thread& connection : connections_) connection.join();
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::misbehave(const std::string& path, const Misbehaviour& misbehaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviours_[path] = misbehaviour;
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpServer::userAgents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userAgents_;
}

std::vector<std::string> HttpServer::encodings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return encodings_;
}

int HttpServer::mostAtOnce() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mostOpen_;
}

void HttpServer::holdFor(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The result is ignored: after 2 s the request is answered anyway. The wait gives up the mutex,
  // so that serve() can count further connections.
  opened_.wait_for(lock, std::chrono::seconds(2), [&] { return open_ >= count; });
}

// Uses up one of the path's `times` and returns a copy, so the caller needs no lock. With `times`
// at 1 the first request misbehaves and the second gets kNone.
Misbehaviour HttpServer::take(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = misbehaviours_.find(path);
  if (found == misbehaviours_.end() || found->second.times <= 0) return {};
  --found->second.times;
  return found->second;
}

// All three lists grow under one lock, so the same index in each means the same request.
void HttpServer::log(const std::string& line, const std::string& userAgent, const std::string& encoding) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(line);
  userAgents_.push_back(userAgent);
  encodings_.push_back(encoding);
}

void HttpServer::serve() {
  // Bounded, so that a client that fails to stop cannot exhaust the test.
  for (int accepted = 0; accepted < 4096; ++accepted) {
    if (!waitFor(listener_.get(), POLLIN, stopRead_.get())) return;
    int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted here rather than in the new thread, so the count is up before the connection can
      // be answered.
      mostOpen_ = std::max(mostOpen_, ++open_);
    }
    opened_.notify_all();
    connections_.emplace_back([this, fd] {
      {
        // The inner scope closes the socket before `open_` goes down, and it ends before the mutex
        // is taken, which answer() locks itself through log() and take().
        UniqueFd connection(fd);
        answer(connection.get());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      --open_;
    });
  }
}

void HttpServer::answer(int connection) {
  const int stop = stopRead_.get();
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    char piece[4096];
    // The limit is tested before each read, so a request can pass it by at most one piece.
    if (request.size() > kMostHeaderBytes || !waitFor(connection, POLLIN, stop)) return;
    ssize_t got = recv(connection, piece, sizeof piece, 0);
    if (got <= 0) return;
    request.append(piece, static_cast<size_t>(got));
  }
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a". The method is not
  // looked at.
  size_t space = request.find(' '), second = request.find(' ', space + 1);
  if (space == std::string::npos || second == std::string::npos) return;
  std::string target = request.substr(space + 1, second - space - 1);
  std::string range = headerValue(request, "Range");
  log(range.empty() ? target : target + " Range: " + range, headerValue(request, "User-Agent"),
      headerValue(request, "Accept-Encoding"));

  // Looked up by the target as sent, with its query and escapes.
  Misbehaviour odd = take(target);
  using Kind = Misbehaviour::Kind;
  // A held request is only delayed; it goes on to be served like any other.
  if (odd.kind == Kind::kHold) holdFor(static_cast<int>(odd.bytes));
  if (odd.kind == Kind::kGzipBomb) {
    const std::string body = gzippedZeros(64 << 20);
    sendAll(connection, head(200, "OK", "Content-Encoding: gzip\r\n" + length(body.size())) + body, stop);
    return;
  }
  if (odd.kind == Kind::kStatus) {
    sendAll(connection, head(odd.status, "Odd", length(5)) + "odd\r\n", stop);
    return;
  }
  if (odd.kind == Kind::kRedirect) {
    sendAll(connection, head(302, "Found", "Location: " + odd.location + "\r\n" + length(0)), stop);
    return;
  }
  if (odd.kind == Kind::kEndless) {
    if (!sendAll(connection, head(200, "OK", ""), stop)) return;
    // Bounded only so that a client that fails to stop cannot hang its test.
    const std::string block(1 << 16, 'e');
    for (int sent = 0; sent < 1024 && sendAll(connection, block, stop); ++sent) {
    }
    return;
  }
  if (odd.kind == Kind::kTrickle) {
    if (!sendAll(connection, head(200, "OK", ""), stop)) return;
    // A minute at most, so that a client that fails to stop cannot hang its test.
    const std::string piece(odd.bytes, 't');
    for (int second = 0; second < 60 && sendAll(connection, piece, stop) && pause(1000, stop); ++second) {
    }
    return;
  }
  // The query is cut off before decoding, so that an escaped "?" stays part of the file name.
  std::optional<std::string> content = fileContent(folder_, decoded(target.substr(0, target.find('?'))));
  if (!content) {
    sendAll(connection, head(404, "Not Found", length(0)), stop);
    return;
  }
  uint64_t size = content->size(), first = 0;
  std::string start;
  if (!range.empty() && odd.kind == Kind::kWrongRange) {
    start = head(206, "Partial Content", "Content-Range: bytes 0-" + std::to_string(size - 1) + "/" +
                                             std::to_string(size) + "\r\n" + length(size));
  } else if (!range.empty() && odd.kind != Kind::kIgnoreRange && range.compare(0, 6, "bytes=") == 0) {
    // Only the start counts, as stoull stops at the "-". For "bytes=100-199" of a 300-byte file
    // the answer is "bytes 100-299/300" with a length of 200.
    first = std::stoull(range.substr(6));
    if (first >= size) {
      sendAll(connection, head(416, "Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\n" + length(0)), stop);
      return;
    }
    start = head(206, "Partial Content", "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(size - 1) +
                                             "/" + std::to_string(size) + "\r\n" + length(size - first));
  } else {
    start = head(200, "OK", length(odd.kind == Kind::kWrongLength ? odd.bytes : size));
  }
  std::string body = content->substr(first);
  // The head is already made and still announces the full length: with `bytes` at 100, a 1000-byte
  // file promises 1000 and sends 100. The minimum keeps resize from padding a shorter body.
  if (odd.kind == Kind::kDropAfter || odd.kind == Kind::kStall) body.resize(std::min<uint64_t>(odd.bytes, body.size()));
  if (!sendAll(connection, start + body, stop)) return;
  // Returning would close the connection, which is what kDropAfter does; a stall has to keep it
  // open.
  if (odd.kind == Kind::kStall) waitForHangUp(connection, stop);
}

}  // namespace drevix::testing
