#include "server/middleware.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "base/log.h"
#include "base/log_every.h"
#include "base/log_output.h"
#include "server/internal.h"

namespace quendra::server {
namespace {

// Remembers what the handler did with the response, passing everything on.
class Recorder final : public ResponseWriter {
 public:
  explicit Recorder(ResponseWriter& inner) : inner_(inner) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    inner_.WriteHeader(status);
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bool ok = inner_.Write(data);
    if (ok) bytes_ += data.size();
    return ok;
  }
  bool Flush() override {
    if (status_ == 0) status_ = 200;
    return inner_.Flush();
  }
  std::unique_ptr<HijackedConn> Hijack() override {
    auto conn = inner_.Hijack();
    if (conn) {
      hijacked_ = true;
      if (status_ == 0) status_ = 101;
    }
    return conn;
  }
  bool StayOpen() override { return inner_.StayOpen(); }

  int status() const { return status_; }
  std::size_t bytes() const { return bytes_; }
  bool hijacked() const { return hijacked_; }
  bool touched() const { return status_ != 0 || hijacked_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  std::size_t bytes_ = 0;
  bool hijacked_ = false;
};

// Queued for standard output, never waiting for it: a stopped terminal or
// a full pipe must not hold up the request.
void WriteStdout(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  (void)base::StdoutOutput().Write(STDOUT_FILENO, text);
}

// whole.frac with `digits` fraction digits, less trailing zeros and a bare
// point: (1, 500, 3) -> "1.5". Written by hand: the request log formats
// one for every request, and snprintf was most of what that cost.
std::string Fixed(int64_t whole, int64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0,
           static_cast<std::size_t>(digits) - std::min(f.size(), static_cast<std::size_t>(digits)),
           '0');
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

// A gzip stream as every answer here is compressed: the whole gzip wrapper,
// the largest window and zlib's default memory use.
int StartGzip(z_stream* zs, int level) {
  return deflateInit2(zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}

// One deflate state per thread, reset for each response: a fresh one is
// ~270 KB that the allocator hands back to the system when the response
// ends, and getting those pages again costs more than the compression.
// Taken by one response at a time; a second response on the same thread
// while it is taken gets a state of its own.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  // A stream as deflateInit2 would start it, or null when taken or when
  // zlib cannot set one up.
  z_stream* Take(int level) {
    if (taken_) return nullptr;
    if (ready_ && level != level_) {
      deflateEnd(&zs_);
      ready_ = false;
    }
    if (ready_) {
      if (deflateReset(&zs_) != Z_OK) return nullptr;
    } else {
      zs_ = z_stream{};
      if (StartGzip(&zs_, level) != Z_OK) return nullptr;
      ready_ = true;
      level_ = level;
    }
    taken_ = true;
    return &zs_;
  }
  void Give(z_stream* zs) {
    if (zs == &zs_) taken_ = false;
  }
  static Deflater& ForThisThread() {
    thread_local Deflater deflater;
    return deflater;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
  bool taken_ = false;
  int level_ = 0;
};

// Gzips the body when the answer is worth it; decides on the first byte
// written (or the first Flush), when the content type is known.
class GzipWriter final : public ResponseWriter {
 public:
  GzipWriter(ResponseWriter& inner, const Request& r, int level)
      : inner_(inner),
        accepts_(AcceptsGzip(r.headers.Get("Accept-Encoding"))),
        head_(r.method == "HEAD"),
        level_(level) {}
  ~GzipWriter() override {
    if (shared_ != nullptr) {
      shared_->Give(zs_);
    } else if (zs_ != nullptr) {
      deflateEnd(zs_);
    }
  }

  Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    if (mode_ != Mode::kUndecided) {
      inner_.WriteHeader(status);
      return;
    }
    if (status < 200 || status > 999)
      throw std::invalid_argument("invalid status code " + std::to_string(status));
    if (status_ == 0) status_ = status;
  }

  bool Write(std::string_view data) override {
    if (mode_ == Mode::kUndecided) {
      if (data.empty()) {
        if (status_ == 0) status_ = 200;
        return true;
      }
      Decide(data);
    }
    if (mode_ == Mode::kPlain) return inner_.Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  bool Flush() override {
    if (mode_ == Mode::kUndecided) Decide({});
    if (mode_ == Mode::kGzip && !Deflate({}, Z_SYNC_FLUSH)) return false;
    return inner_.Flush();
  }

  std::unique_ptr<HijackedConn> Hijack() override {
    if (mode_ != Mode::kUndecided && mode_ != Mode::kPlain) return nullptr;
    if (mode_ == Mode::kUndecided && status_ != 0) return nullptr;
    return inner_.Hijack();
  }
  bool StayOpen() override { return inner_.StayOpen(); }

  // After the handler: ends the gzip stream, or passes a bare status on.
  void Finish() {
    if (mode_ == Mode::kUndecided) {
      if (status_ != 0) inner_.WriteHeader(status_);
      return;
    }
    if (mode_ == Mode::kGzip) Deflate({}, Z_FINISH);
  }

 private:
  enum class Mode { kUndecided, kPlain, kGzip };

  void Decide(std::string_view first) {
    mode_ = Mode::kPlain;
    const int status = status_ == 0 ? 200 : status_;
    Headers& h = inner_.Header();
    const bool body = status != 204 && status != 304 && !head_;
    if (body && !h.Has("Content-Encoding")) {
      if (!h.Has("Content-Type") && !first.empty()) h.Set("Content-Type", DetectContentType(first));
      if (Compressible(h.Get("Content-Type"))) {
        if (!HasToken(h.Get("Vary"), "Accept-Encoding")) h.Add("Vary", "Accept-Encoding");
        if (accepts_ && StartStream()) {
          h.Del("Content-Length");
          h.Set("Content-Encoding", "gzip");
          mode_ = Mode::kGzip;
        }
      }
    }
    inner_.WriteHeader(status);
  }

  // The thread's state when it is free, else one for this response alone.
  bool StartStream() {
    Deflater& mine = Deflater::ForThisThread();
    if (z_stream* zs = mine.Take(level_)) {
      shared_ = &mine;
      zs_ = zs;
      return true;
    }
    own_ = z_stream{};
    if (StartGzip(&own_, level_) != Z_OK) return false;
    zs_ = &own_;
    return true;
  }

  bool Deflate(std::string_view in, int flush) {
    std::array<unsigned char, 16384> out;
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_->avail_in = static_cast<uInt>(in.size());
    std::string produced;
    do {
      zs_->next_out = out.data();
      zs_->avail_out = static_cast<uInt>(out.size());
      deflate(zs_, flush);
      produced.append(reinterpret_cast<const char*>(out.data()), out.size() - zs_->avail_out);
    } while (zs_->avail_out == 0);
    return produced.empty() || inner_.Write(produced);
  }

  ResponseWriter& inner_;
  const bool accepts_;
  const bool head_;
  const int level_;
  int status_ = 0;
  Mode mode_ = Mode::kUndecided;
  Deflater* shared_ = nullptr;  // the thread's state, given back at the end
  z_stream own_{};
  z_stream* zs_ = nullptr;  // the stream in use: the shared one or own_
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  const bool negative = ns < 0;
  if (negative) ns = -ns;
  std::string out;
  if (ns == 0) {
    out = "0s";
  } else if (ns < 1'000) {
    out = std::to_string(ns) + "ns";
  } else if (ns < 1'000'000) {
    out = Fixed(ns / 1'000, ns % 1'000, 3) + "µs";
  } else if (ns < 1'000'000'000) {
    out = Fixed(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  } else {
    int64_t secs = ns / 1'000'000'000;
    const int64_t frac = ns % 1'000'000'000;
    const int64_t hours = secs / 3600;
    const int64_t minutes = (secs % 3600) / 60;
    secs %= 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += Fixed(secs, frac, 9) + "s";
  }
  return negative ? "-" + out : out;
}

bool AcceptsGzip(std::string_view accept) {
  bool star = false;
  bool gzip = false;
  bool gzip_named = false;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view piece = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    size_t semi = piece.find(';');
    std::string coding = AsciiLower(TrimAsciiSpace(piece.substr(0, semi)));
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string params = AsciiLower(piece.substr(semi + 1));
      size_t at = params.find("q=");
      if (at != std::string::npos) q = std::strtod(params.c_str() + at + 2, nullptr);
    }
    if (coding == "gzip" || coding == "x-gzip") {
      gzip_named = true;
      gzip = gzip || q > 0;
    } else if (coding == "*") {
      star = q > 0;
    }
  }
  return gzip_named ? gzip : star;
}

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  if (StartGzip(&zs, level) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

bool Compressible(std::string_view content_type) {
  static constexpr std::array<std::string_view, 12> kTypes = {"text/html",
                                                              "text/css",
                                                              "text/plain",
                                                              "text/javascript",
                                                              "text/xml",
                                                              "application/javascript",
                                                              "application/x-javascript",
                                                              "application/json",
                                                              "application/xml",
                                                              "application/atom+xml",
                                                              "application/rss+xml",
                                                              "image/svg+xml"};
  std::string media = AsciiLower(TrimAsciiSpace(content_type.substr(0, content_type.find(';'))));
  for (std::string_view t : kTypes) {
    if (media == t) return true;
  }
  return false;
}

Middleware RequestLogger(LineSink sink) {
  if (!sink) sink = WriteStdout;
  return [sink](Handler next) -> Handler {
    return [sink, next = std::move(next)](ResponseWriter& w, Request& r) {
      const auto start = std::chrono::steady_clock::now();
      Recorder rec(w);
      auto emit = [&](int status) {
        // The parser lets bytes from 0x80 up through: a path could carry C1
        // or bidirectional controls, or broken UTF-8, that a terminal would
        // act on. Those are escaped and the path is cut at the log's bound;
        // every other byte (a backslash too) is written as it came.
        const std::string uri =
            base::LogText(std::string_view(r.target).substr(0, r.target.find('?')));
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        char code[16];
        std::snprintf(code, sizeof code, "%03d", status);
        sink(base::LocalStamp() + " \"" + r.method + " http://" + r.host + uri + " " + r.proto +
             "\" from " + r.remote_addr + " - " + code + " " + std::to_string(rec.bytes()) +
             "B in " + FormatDuration(elapsed));
      };
      try {
        next(rec, r);
      } catch (...) {
        emit(rec.status() == 0 ? 500 : rec.status());
        throw;
      }
      emit(rec.status() == 0 ? 200 : rec.status());
    };
  };
}

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      Recorder rec(w);
      std::string what;
      try {
        next(rec, r);
        return;
      } catch (const AbortHandler&) {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      // A request that makes a handler fail can be sent again and again.
      static base::LogLineEvery panics;
      panics.Note(
          fmt::format("[server] panic: {} (serving {} {})", what, r.method, Printable(r.raw_path)));
      if (rec.hijacked()) return;
      if (rec.touched()) throw AbortHandler();
      Error(rec, "Internal Server Error", 500);
    };
  };
}

Middleware Compress(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (r.headers.Has("Upgrade")) {
        next(w, r);
        return;
      }
      GzipWriter gz(w, r, level);
      next(gz, r);
      gz.Finish();
    };
  };
}

}  // namespace quendra::server
