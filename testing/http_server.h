// A small HTTP/1.1 server for tests: it serves the files of a folder on
// 127.0.0.1 at a port the system picks, one request a connection, each
// connection on a thread of its own (it counts how many are open at once),
// and can be told to misbehave on a given path the way servers and networks
// do.
#ifndef DREVIX_TESTING_HTTP_SERVER_H_
#define DREVIX_TESTING_HTTP_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace drevix::testing {

struct Misbehaviour {
  enum class Kind {
    kNone,
    kDropAfter,    // sends `bytes` bytes of the body, then closes the connection
    kEndless,      // sends a body with no length that goes on far past any cap (64 MiB)
    kWrongLength,  // announces `bytes` as Content-Length, sends the whole file, closes
    kIgnoreRange,  // answers 200 with the whole file whatever Range asks
    kWrongRange,   // answers a range request with 206 and the whole file from its start
    kStatus,       // answers `status` with a short body
    kStall,        // sends the headers and `bytes` bytes of the body, then nothing
    kRedirect,     // answers 302 with `location`
    kTrickle,      // sends a body with no length, `bytes` bytes a second, for a minute
    kGzipBomb,     // answers 200, Content-Encoding: gzip, with a small body that inflates to 64 MiB
    kHold,         // answers once `bytes` connections are open at once, or after 2 s
  };
  Misbehaviour(Kind kind = Kind::kNone, uint64_t bytes = 0, int status = 0, std::string location = {})
      : kind(kind), bytes(bytes), status(status), location(std::move(location)) {}

  Kind kind;
  uint64_t bytes;
  int status;
  std::string location;
  // How many requests misbehave; the ones after are served well.
  int times = 1 << 30;
};

class HttpServer {
 public:
  // Serves `folder`, which outlives this; throws when no socket can be had.
  explicit HttpServer(std::string folder);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // How the request for `path` ("/a/b", as sent) is answered from now on.
  void misbehave(const std::string& path, const Misbehaviour& misbehaviour);
  // Each request so far: its target, then " Range: VALUE" when it had one.
  std::vector<std::string> requests() const;
  // The User-Agent each request so far gave ("" for none).
  std::vector<std::string> userAgents() const;
  // The Accept-Encoding each request so far gave ("" for none).
  std::vector<std::string> encodings() const;
  // The most connections that were open at once so far.
  int mostAtOnce() const;

 private:
  void serve();
  void answer(int connection);
  Misbehaviour take(const std::string& path);
  void log(const std::string& line, const std::string& userAgent, const std::string& encoding);
  // Until `count` connections are open at once, 2 s at most.
  void holdFor(int count);

  std::string folder_;
  UniqueFd listener_;
  UniqueFd stopRead_, stopWrite_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Misbehaviour> misbehaviours_;
  std::vector<std::string> requests_;
  std::vector<std::string> userAgents_;
  std::vector<std::string> encodings_;
  int open_ = 0;
  int mostOpen_ = 0;
  std::condition_variable opened_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace drevix::testing

#endif  // DREVIX_TESTING_HTTP_SERVER_H_
