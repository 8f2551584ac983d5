/*
 * Runs the simulator's network side on Asio. Server accepts TCP connections and gives each to an
 * HttpSession, which reads HTTP requests and either answers them through RestApi or upgrades
 * /ws/realtime and /ws/ingest to WebSocket sessions. Events such as connections, messages, audio
 * frames, REST requests and closes are written as JSON lines through the shared Recorder. Realtime
 * sessions play the parsed script and can wait for message types from the client; ingest sessions
 * decode audio frames and can be dropped, refused or stalled according to counters and flags in
 * the shared SimState. Each session stays alive through the shared_from_this pointer captured by
 * its pending handlers.
 */
#include "server.h"

#include <chrono>
#include <deque>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/little_endian.h"
#include "base/log.h"

namespace quendra::backendsim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using OJson = nlohmann::ordered_json;

// Every record line starts with the service name, the connection number within that service and
// the event name. Callers add the event's own fields.
OJson Event(const char* service, int64_t conn, const char* event) {
  OJson j;
  j["service"] = service;
  j["conn"] = conn;
  j["event"] = event;
  return j;
}

// Joins repeated header names with ", " into one value and keeps field names exactly as received,
// so each header appears once in the record.
OJson Headers(const http::request<http::string_body>& req) {
  OJson h = OJson::object();
  for (const auto& f : req) {
    std::string name(f.name_string());
    std::string value(f.value());
    if (h.contains(name)) {
      h[name] = h[name].get<std::string>() + ", " + value;
    } else {
      h[name] = value;
    }
  }
  return h;
}

// A WebSocket connection of either service: one read loop, one write queue.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(SimState* st, const char* service, int64_t conn, tcp::socket sock)
      : st_(st), service_(service), conn_(conn), ws_(std::move(sock)) {}
  virtual ~WsSession() = default;

  // Accepts the upgrade using the request HttpSession already read, then records connect with its
  // path and headers. If the handshake fails, it records disconnect and starts nothing else.
  void Run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Allows messages of up to 512 MiB (512 << 20 bytes).
    ws_.read_message_max(uint64_t{512} << 20);
    auto path = std::string(req.target());
    auto headers = Headers(req);
    ws_.async_accept(req, [self = shared_from_this(), path, headers](beast::error_code ec) {
      if (ec) {
        self->Record(Event(self->service_, self->conn_, "disconnect"));
        return;
      }
      OJson j = Event(self->service_, self->conn_, "connect");
      j["path"] = path;
      j["headers"] = headers;
      self->Record(j);
      // OnOpen runs before the first read, so the realtime script starts even if the client never
      // sends anything.
      self->OnOpen();
      self->DoRead();
    });
  }

 protected:
  // One queued outgoing item. data holds text, binary bytes, a ping payload or a close reason, and
  // code is used only for close.
  struct Out {
    enum class Kind { kText, kBinary, kPing, kClose } kind;
    std::string data;
    int code = 1000;
  };

  virtual void OnOpen() {}
  virtual void OnText(const std::string& text) = 0;
  virtual void OnBinary(const std::string& bytes) = 0;
  virtual void OnEnd() {}

  void Record(const OJson& j) { st_->rec->Write(j); }
  net::any_io_executor ws_executor() { return ws_.get_executor(); }

  // Queues nothing once the session has ended. Otherwise only one write runs at a time and DoWrite
  // drains the queue in order, because a Beast WebSocket stream allows only one outstanding write.
  void Send(Out out) {
    if (ended_) return;
    queue_.push_back(std::move(out));
    if (!writing_) DoWrite();
  }

  // Handles every message that has already arrived, whether Beast has read
  // it or it still waits in the socket, without waiting for more. Called from
  // a message handler, so no read is pending.
  void HandleArrived() {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    // In non-blocking mode the synchronous read returns would_block instead of waiting. The only
    // caller, the ingest drop, closes the socket right after.
    sock.non_blocking(true, ec);
    while (!ec && !ended_) {
      ws_.read(rbuf_, ec);  // would_block once nothing whole is left
      if (ec) break;
      std::string data = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      if (ws_.got_text()) {
        OnText(data);
      } else {
        OnBinary(data);
      }
    }
  }

  // Ends the TCP connection with a reset, without a close frame: the peer's
  // next write fails at once, and what reaches us from now on is discarded.
  void Drop() {
    // Sets dropped_ first, so the read handler that fails after the close records no disconnect
    // event.
    dropped_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    // A linger of zero makes close send a TCP reset instead of a graceful shutdown.
    sock.set_option(net::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }

  SimState* st_;
  const char* service_;
  const int64_t conn_;
  bool ended_ = false;

 private:
  // Copies each message out of rbuf_ and empties the buffer before dispatching it, so a handler
  // may call HandleArrived, which reuses rbuf_. The next read starts only if the handler neither
  // ended nor dropped the session.
  void DoRead() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // ended_ stops further Sends, and OnEnd then lets a subclass cancel its timer.
        self->ended_ = true;
        // A close frame counts even when the client hung up before our
        // answer to it went out.
        if (ec == websocket::error::closed ||
            self->ws_.reason().code != websocket::close_code::none) {
          OJson j = Event(self->service_, self->conn_, "close");
          j["code"] = static_cast<int>(self->ws_.reason().code);
          j["reason"] = std::string(self->ws_.reason().reason.c_str());
          self->Record(j);
        } else if (!self->dropped_) {
          self->Record(Event(self->service_, self->conn_, "disconnect"));
        }
        self->OnEnd();
        return;
      }
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      if (self->ws_.got_text()) {
        self->OnText(data);
      } else {
        self->OnBinary(data);
      }
      if (!self->ended_ && !self->dropped_) self->DoRead();
    });
  }

  // Starts writing the front item, and its completion pops it and moves to the next. On error the
  // rest of the queue is discarded and writing_ is cleared.
  void DoWrite() {
    writing_ = true;
    Out& out = queue_.front();
    auto done = [self = shared_from_this()](beast::error_code ec, size_t = 0) {
      self->queue_.pop_front();
      if (ec || self->queue_.empty()) {
        if (ec) self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->DoWrite();
    };
    switch (out.kind) {
      case Out::Kind::kText:
      case Out::Kind::kBinary:
        // text() sets the frame opcode for this write: true for text, false for binary.
        ws_.text(out.kind == Out::Kind::kText);
        ws_.async_write(net::buffer(out.data), done);
        break;
      case Out::Kind::kPing:
        // Cuts ping payloads to 125 bytes, the size limit for WebSocket control frames.
        ws_.async_ping(websocket::ping_data(out.data.substr(0, 125)), done);
        break;
      case Out::Kind::kClose: {
        websocket::close_reason cr;
        cr.code = static_cast<uint16_t>(out.code);
        // Cuts the reason to the capacity of the fixed-size reason in close_reason.
        const std::string reason = out.data.substr(0, cr.reason.max_size());
        cr.reason.assign(reason.data(), reason.size());
        ws_.async_close(cr, done);
      } break;
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer rbuf_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool dropped_ = false;
};

// Plays st_->script in order. Each step waits its delay_ms on timer_ and then runs. A wait_for
// step pauses until a client message of that type, or audio, has been seen, and a close step ends
// the sequence.
class RealtimeSession : public WsSession {
 public:
  RealtimeSession(SimState* st, int64_t conn, tcp::socket sock)
      : WsSession(st, "realtime", conn, std::move(sock)), timer_(ws_executor()) {}

 private:
  void OnOpen() override { RunStep(); }

  void OnText(const std::string& text) override {
    OJson j = Event(service_, conn_, "message");
    std::string type;
    if (auto parsed = base::ParseOrdered(text)) {
      if (parsed->is_object() && parsed->contains("type") && (*parsed)["type"].is_string()) {
        type = (*parsed)["type"].get<std::string>();
      }
      j["message"] = std::move(*parsed);
    } else {
      j["text"] = text;
    }
    Record(j);
    Saw(type);
  }

  // Counts two bytes per sample. Binary messages satisfy wait_for "audio".
  void OnBinary(const std::string& bytes) override {
    OJson j = Event(service_, conn_, "audio");
    j["bytes"] = bytes.size();
    j["samples"] = bytes.size() / 2;
    j["pcm_base64"] = base::EncodeBase64(bytes);
    Record(j);
    Saw("audio");
  }

  // Cancelling the timer stops a pending step, whose handler then gets an error and returns.
  void OnEnd() override { timer_.cancel(); }

  // Remembers every type seen, so a later wait_for on that type passes at once. If the script is
  // paused on exactly this type, it resumes with the next step. Text that is not JSON, or has no
  // string type, passes an empty type and is ignored here.
  void Saw(const std::string& type) {
    if (type.empty()) return;
    seen_.insert(type);
    if (!waiting_for_.empty() && type == waiting_for_) {
      waiting_for_.clear();
      ++next_;
      RunStep();
    }
  }

  // "{{now_us}}" in a sent text becomes the wall-clock time it leaves
  // (microseconds since the Unix epoch), so a receiver on this machine can
  // tell how long the event took to arrive.
  static std::string Stamped(const std::string& text) {
    static constexpr std::string_view kMark = "{{now_us}}";
    size_t at = text.find(kMark);
    if (at == std::string::npos) return text;
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    std::string out = text;
    // The search resumes after the inserted number, so each mark is replaced exactly once and all
    // marks in one text get the same time.
    for (; at != std::string::npos; at = out.find(kMark, at + now.size())) {
      out.replace(at, kMark.size(), now);
    }
    return out;
  }

  // Schedules the current step after its delay. Delays count from when the previous step ran, not
  // from the start of the connection. Does nothing past the last step or after the session has
  // ended.
  void RunStep() {
    if (ended_ || next_ >= st_->script.size()) return;
    const Step& s = st_->script[next_];
    timer_.expires_after(std::chrono::milliseconds(s.delay_ms));
    timer_.async_wait([self = std::static_pointer_cast<RealtimeSession>(shared_from_this())](
                          beast::error_code ec) {
      if (ec || self->ended_) return;
      self->Execute();
    });
  }

  void Execute() {
    const Step& s = st_->script[next_];
    // A wait_for step is checked when its delay expires. A type already seen passes at once;
    // otherwise the script waits until Saw matches it.
    if (s.kind == Step::Kind::kWaitFor) {
      if (seen_.count(s.data)) {
        ++next_;
        RunStep();
      } else {
        waiting_for_ = s.data;
      }
      return;
    }
    switch (s.kind) {
      case Step::Kind::kSend:
      // send and send_text both go out as text frames, with {{now_us}} replaced at the moment they
      // are queued.
      case Step::Kind::kSendText: Send({Out::Kind::kText, Stamped(s.data)}); break;
      case Step::Kind::kSendBinary: Send({Out::Kind::kBinary, s.data}); break;
      case Step::Kind::kPing: Send({Out::Kind::kPing, s.data}); break;
      case Step::Kind::kClose: Send({Out::Kind::kClose, s.data, s.close_code}); break;
      case Step::Kind::kWaitFor: break;
    }
    // sent is recorded when the step is queued, not when its write finishes.
    OJson j = Event(service_, conn_, "sent");
    j["step"] = s.index;
    Record(j);
    ++next_;
    // After a close step the script stops, even if more steps follow it.
    if (s.kind != Step::Kind::kClose) RunStep();
  }

  net::steady_timer timer_;
  size_t next_ = 0;
  std::string waiting_for_;
  std::set<std::string> seen_;
};

class IngestSession : public WsSession {
 public:
  IngestSession(SimState* st, int64_t conn, tcp::socket sock)
      : WsSession(st, "ingest", conn, std::move(sock)) {}

 private:
  void OnText(const std::string& text) override {
    OJson j = Event(service_, conn_, "message");
    if (auto parsed = base::ParseOrdered(text)) {
      j["message"] = std::move(*parsed);
    } else {
      j["text"] = text;
    }
    Record(j);
  }

  void OnBinary(const std::string& b) override {
    // A frame is a 16-byte header followed by 16-bit samples: version at byte 0, source at 1,
    // timestamp at 2–9, sample count at 10–13 and reserved at 14–15, all little-endian. The size
    // test comes first so offset 10 is in bounds, and the total must be 16 + 2 × count, e.g. 320
    // samples make 656 bytes.
    if (b.size() < 16 ||
        b.size() != 16 + 2 * size_t{base::ReadLittleEndian<uint32_t>(b.data() + 10)}) {
      OJson j = Event(service_, conn_, "bad_frame");
      j["bytes"] = b.size();
      Record(j);
    } else {
      OJson j = Event(service_, conn_, "frame");
      j["version"] = static_cast<uint8_t>(b[0]);
      j["source"] = static_cast<uint8_t>(b[1]);
      j["timestamp_ns"] = base::ReadLittleEndian<int64_t>(b.data() + 2);
      j["samples"] = base::ReadLittleEndian<uint32_t>(b.data() + 10);
      j["reserved"] = base::ReadLittleEndian<uint16_t>(b.data() + 14);
      j["pcm_base64"] = base::EncodeBase64(std::string_view(b).substr(16));
      Record(j);
    }
    // Bad frames count too, so the drop threshold counts frames received, not valid frames.
    ++frames_;
    // Only the first ingest connection can be dropped, and only after exactly ingest_drop_after
    // frames.
    if (conn_ == 1 && st_->opts.ingest_drop_after > 0 && frames_ == st_->opts.ingest_drop_after) {
      // The frames that arrived behind the N-th are kept, so that what the
      // drop loses does not depend on how late this handler runs: only a
      // frame that arrives between the last read and the reset is lost.
      HandleArrived();
      // Setting st_->dropped lets Route start refusing later upgrades.
      st_->dropped = true;
      ended_ = true;
      Drop();
      // Recording this after Drop places the event after any frames that HandleArrived recorded.
      Record(Event(service_, conn_, "dropped"));
    }
  }

  int64_t frames_ = 0;
};

// Reads the upgrade request and hands the connection to its service.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(SimState* st, tcp::socket sock)
      : st_(st), stream_(std::move(sock)), timer_(stream_.get_executor()) {}

  // Reads one request (a REST connection may carry many, one after another).
  void Run() {
    // Resets req_ for each request on a kept-alive connection. buf_ is kept, because it may
    // already hold the start of the next request.
    req_ = {};
    // Each request must arrive within 60 seconds. A timeout or read error ends the session without
    // any record.
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->Route();
                     });
  }

 private:
  // Sends every path except the two WebSocket endpoints to Rest, whatever the method. The query
  // plays no part in routing.
  void Route() {
    std::string target(req_.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path != "/ws/realtime" && path != "/ws/ingest") return Rest();
    if (!websocket::is_upgrade(req_))
      return Respond(http::status::bad_request, "websocket upgrade expected\n");
    if (path == "/ws/realtime") {
      // release_socket hands the TCP socket to the new session. This HttpSession then holds no
      // socket and is freed when its last handler finishes.
      std::make_shared<RealtimeSession>(st_, ++st_->realtime_conns, stream_.release_socket())
          ->Run(std::move(req_));
      return;
    }
    // Numbers ingest connections from 1 in order of arrival, counting stalled and refused ones, so
    // ingest_stall names the n-th upgrade attempt.
    const int64_t n = ++st_->ingest_conns;
    if (st_->opts.ingest_stall == n) {
      st_->rec->Write(Event("ingest", n, "stalled"));
      return Hold();
    }
    // With no drop configured, refusals start with the first upgrade. With a drop configured, they
    // wait until the first connection has been dropped. Each refusal answers 503 and uses up one
    // of refuse_left.
    if (st_->refuse_left > 0 && (st_->opts.ingest_drop_after == 0 || st_->dropped)) {
      --st_->refuse_left;
      OJson j = Event("ingest", n, "refused");
      j["status"] = 503;
      st_->rec->Write(j);
      return Respond(http::status::service_unavailable, "refused by the simulator\n");
    }
    std::make_shared<IngestSession>(st_, n, stream_.release_socket())->Run(std::move(req_));
  }

  void Rest() {
    // A REST connection gets its number on its first request and keeps it for every keep-alive
    // request after that.
    if (rest_conn_ == 0) rest_conn_ = ++st_->rest_conns;
    RestRequest rr;
    rr.method = std::string(req_.method_string());
    rr.target = std::string(req_.target());
    OJson order = OJson::array();
    for (const auto& f : req_) {
      rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      order.push_back(std::string(f.name_string()));
    }
    rr.body = req_.body();
    // The answer is computed before the record is written, so the record includes its status.
    RestAnswer a = st_->rest->Handle(rr);

    OJson j = Event("rest", rest_conn_, "request");
    j["method"] = rr.method;
    j["path"] = rr.target;
    j["headers"] = Headers(req_);
    j["header_order"] = std::move(order);
    j["body"] = rr.body;
    j["status"] = a.status;
    st_->rec->Write(j);

    if (a.slow) return Trickle(std::move(a));
    res_ = http::response<http::string_body>(static_cast<http::status>(a.status), req_.version());
    res_.set(http::field::content_type, a.content_type);
    for (const auto& [k, v] : a.headers) res_.set(k, v);
    res_.keep_alive(req_.keep_alive());
    res_.body() = std::move(a.body);
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      // When the client asked for close, only the send side is shut, so the response is delivered
      // before the connection ends.
      if (!self->res_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      // On keep-alive, reads the next request on the same connection.
      self->Run();
    });
  }

  // The head at once, then the body one byte per --trickle-ms.
  void Trickle(RestAnswer a) {
    // Writes the head by hand instead of through Beast, so that the body can follow one byte at a
    // time. Connection: close means the connection ends after this answer.
    head_ =
        "HTTP/1.1 " + std::to_string(a.status) + " " +
        std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(a.status)))) +
        "\r\nContent-Type: " + a.content_type +
        "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : a.headers) head_ += k + ": " + v + "\r\n";
    head_ += "\r\n";
    trickle_ = std::move(a.body);
    trickle_pos_ = 0;
    // Lifts the stream's 60-second limit, because a body sent one byte per trickle_ms can take far
    // longer.
    stream_.expires_never();
    net::async_write(stream_.socket(), net::buffer(head_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->TrickleNext();
                     });
  }

  // Sends the byte at trickle_pos_ after waiting trickle_ms, then repeats. A 5-byte body at 1000
  // ms takes about 5 seconds after the head. After the last byte, the send side is shut.
  void TrickleNext() {
    if (trickle_pos_ >= trickle_.size()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(st_->opts.trickle_ms));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      net::async_write(self->stream_.socket(), net::buffer(&self->trickle_[self->trickle_pos_], 1),
                       [self](beast::error_code wec, size_t) {
                         if (wec) return;  // the client gave up
                         ++self->trickle_pos_;
                         self->TrickleNext();
                       });
    });
  }

  // Keeps the connection open without answering until the client goes.
  void Hold() {
    // Reads and discards whatever arrives into sink_, re-arming until the client closes or fails,
    // and never answers the upgrade.
    stream_.expires_never();
    stream_.async_read_some(net::buffer(sink_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) self->Hold();
                            });
  }

  // Sends a plain-text answer and always closes afterwards. Used for rejected upgrades. Any error
  // from the write is ignored.
  void Respond(http::status status, const char* body) {
    res_ = http::response<http::string_body>(status, req_.version());
    res_.set(http::field::content_type, "text/plain");
    res_.keep_alive(false);
    res_.body() = body;
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  SimState* st_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  char sink_[1024];
  net::steady_timer timer_;
  int64_t rest_conn_ = 0;
  std::string head_;
  std::string trickle_;
  size_t trickle_pos_ = 0;
};

}  // namespace

void Recorder::Write(const nlohmann::ordered_json& j) {
  // The mutex orders lines written from any thread. Each line is flushed at once, so the record is
  // complete up to the last event even if the process is killed.
  std::lock_guard lock(mu_);
  std::string line = base::Marshal(j);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
}

// Held by shared_ptr, so pending accept handlers keep the acceptor alive.
struct Server::Impl {
  Impl(net::io_context& ioc, SimState* st) : ioc(ioc), acceptor(ioc), state(st) {}
  net::io_context& ioc;
  tcp::acceptor acceptor;
  SimState* state;
};

Server::Server(net::io_context& ioc, SimState* state) : impl_(std::make_shared<Impl>(ioc, state)) {}

// Opens, binds and listens on host:port and returns "" or a message. With port 0 the system picks
// a port, which port_ then holds.
std::string Server::Listen() {
  beast::error_code ec;
  auto addr = net::ip::make_address(impl_->state->opts.host, ec);
  if (ec) return "bad address: " + ec.message();
  tcp::endpoint ep(addr, static_cast<unsigned short>(impl_->state->opts.port));
  impl_->acceptor.open(ep.protocol(), ec);
  // reuse_address lets the same port be bound again right after a previous run.
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return "listen on " + impl_->state->opts.host + ":" + std::to_string(ep.port()) + ": " +
           ec.message();
  port_ = impl_->acceptor.local_endpoint().port();
  Accept();
  return "";
}

void Server::Accept() {
  auto impl = impl_;
  // Each accept arms the next one. After an error the loop continues while the acceptor is open
  // and stops once it is closed. The handler calls Accept on this, so the Server must outlive
  // every pending accept.
  impl->acceptor.async_accept([this, impl](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec != net::error::operation_aborted) base::Log("[backend-sim] accept: {}", ec.message());
      if (!impl->acceptor.is_open()) return;
    } else {
      std::make_shared<HttpSession>(impl->state, std::move(sock))->Run();
    }
    Accept();
  });
}

}  // namespace quendra::backendsim
