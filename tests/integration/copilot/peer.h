#pragma once
// A copilot page stand-in: the system's own WebSocket client (masked frames,
// as a browser sends them) on /api/copilot/ws, reading envelopes back with
// their JSON key order kept.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "net/ws/conn.h"
#include "routes/copilot_events.h"
#include "unit/copilot/events.h"

namespace quendra::testing {

// One envelope as it arrived.
struct WireEnvelope {
  std::vector<std::string> keys;  // in the order written
  routes::HTMXEnvelope env;
  std::string raw;
};

// What a test expects of an envelope, in one line: "<target> <swap> <what the
// payload shows>"; scripts for "body" are shown as their text.
inline std::string DescribeWire(const WireEnvelope& w) {
  routes::HTMXEnvelope e = w.env;
  e.Channel.clear();
  e.Format.clear();
  e.RequestID.clear();
  if (e.Target == "body") return e.Target + " " + e.Swap + " " + e.Payload;
  return Describe(e);
}

class Peer {
 public:
  explicit Peer(int port, net::ws::Headers headers = {}) {
    headers.emplace("Origin", std::vector<std::string>{"http://localhost:" + std::to_string(port)});
    net::ws::DialResult r =
        net::ws::Dial(base::Context::Background(),
                      "ws://localhost:" + std::to_string(port) + "/api/copilot/ws", headers);
    conn_ = r.conn;
    err_ = r.err.text();
  }

  bool ok() const { return conn_ != nullptr; }
  const std::string& error() const { return err_; }
  net::ws::Conn& conn() { return *conn_; }

  void SendText(const std::string& text) {
    ASSERT_TRUE(conn_);
    EXPECT_FALSE(conn_->WriteText(base::Context::Background(), text));
  }
  void Send(const nlohmann::json& msg) { SendText(base::Marshal(msg)); }
  // A page request as the page's buttons make it.
  void Request(const std::string& id, const nlohmann::json& values) {
    Send({{"type", "request"}, {"request_id", id}, {"values", values}});
  }

  // The next envelope; nullopt when the connection ended or nothing came
  // within 10 s (a guard against a hung test, not a timing check).
  std::optional<WireEnvelope> Next() {
    if (!conn_) return std::nullopt;
    auto guard = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    net::ws::ReadResult r = conn_->Read(guard.ctx);
    guard.cancel();
    if (r.err) return std::nullopt;
    auto doc = nlohmann::ordered_json::parse(r.payload, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    WireEnvelope w;
    w.raw = r.payload;
    for (const auto& [key, value] : doc.items()) {
      w.keys.push_back(key);
      const std::string text = value.is_string() ? value.get<std::string>() : "(not a text)";
      if (key == "channel") w.env.Channel = text;
      if (key == "format") w.env.Format = text;
      if (key == "target") w.env.Target = text;
      if (key == "swap") w.env.Swap = text;
      if (key == "payload") w.env.Payload = text;
      if (key == "request_id") w.env.RequestID = text;
    }
    return w;
  }

  // The next `n` envelopes, described; stops early when the connection ends.
  std::vector<std::string> Take(size_t n, std::vector<WireEnvelope>* raw = nullptr) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto w = Next();
      if (!w) {
        out.push_back("(nothing)");
        break;
      }
      out.push_back(DescribeWire(*w));
      if (raw) raw->push_back(*w);
    }
    return out;
  }

  // Sends a request that always answers with one panel envelope and reads up
  // to it: everything sent before it is returned (described). Shows that a
  // message sent earlier produced nothing, without waiting for a silence.
  std::vector<std::string> UntilProbe(const std::string& probeId = "probe") {
    Request(probeId, {{"action", "pin-prompt"}, {"prompt-id", 0}});
    std::vector<std::string> before;
    for (int i = 0; i < 1000; ++i) {
      auto w = Next();
      if (!w) {
        before.push_back("(connection ended)");
        return before;
      }
      if (w->env.RequestID == probeId) return before;
      before.push_back(DescribeWire(*w));
    }
    return before;
  }

 private:
  std::shared_ptr<net::ws::Conn> conn_;
  std::string err_;
};

}  // namespace quendra::testing
