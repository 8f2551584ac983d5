/*
 * Holds the simulator's help text and turns its command-line words into an Options record.
 * ParseOptions walks the arguments once, left to right: three flags stand alone, and every other
 * word takes the next word as its value. Numbers go through ParseInt, which accepts only a whole,
 * non-negative decimal. The first bad word ends the parse and its reason is returned. On success
 * the answer is empty, and a repeated single-valued option keeps its last value. Nothing here
 * opens files: main reads the script, record path and fixtures afterwards.
 */
#include "options.h"

#include <charconv>

namespace quendra::backendsim {

// main prints this text as it is for --help. Its option list and ParseOptions below are kept in
// step by hand only. ParseOptions also takes -h, which the text does not list.
const char* const kHelpText =
    R"(quendra-backend-sim: a stand-in for the backend (REST API, sign-in pages and both
audio WebSocket services), on loopback.

Usage: quendra-backend-sim [options]

Serves, on one port of 127.0.0.1:
  /ws/realtime   the realtime copilot service: records every message it receives
                 and plays a scripted list of events to each connection
  /ws/ingest     the ingest service: records the handshake, start, every audio
                 frame (its 16-byte header and samples) and stop
  /api/calls, /api/calls/{id}, /api/calls/{id}/complete|reprocess|cancel,
  /api/playbooks, /api/auth/token   the REST API, from the fixtures, with state:
                 a deleted call is gone; a call in processing completes after
                 --complete-after reads; complete and reprocess put a call back
                 in processing, cancel marks it cancelled
  /auth/client   the client-authorisation page: sends the browser on (302) to
                 its redirect_uri (a local http address) with a fresh code and
                 the given state; the code is good for one token exchange with
                 the same redirect_uri
  /app/settings  the account settings page

The calls and playbooks endpoints require "Authorization: Bearer KEY" with a
key the simulator issued (or --api-key), or a non-empty quendra.sid cookie;
otherwise they answer 401.

Options:
  --port N                 port to listen on (default 0: any free port)
  --record PATH            write the recording (JSON lines) to PATH instead of
                           standard output
  --script PATH            realtime script to play to each connection (JSON lines)
  --ingest-drop-after N    reset the first ingest connection, without a close
                           frame, after its N-th audio frame and the frames
                           already received behind it
  --ingest-refuse M        answer M ingest upgrade requests with 503: the M that
                           follow the dropped connection with --ingest-drop-after,
                           else the first M
  --ingest-stall K         never answer the upgrade of the K-th ingest
                           connection (1-based), so its handshake read stalls
  --fixtures DIR           folder of calls.json, playbooks.json and user.json
                           (default: the fixtures of the source tree)
  --calls PATH             calls fixture instead of DIR/calls.json
  --api-key KEY            accept KEY as an issued key from the start
  --key-file PATH          keep the keys the token exchange issues in PATH
                           (JSON, mode 0600), and accept the keys found there:
                           a restarted simulator, or another one on the same
                           file, still knows a key issued before; a damaged
                           file (not the format, too large, a link, not a
                           regular file of ours) is renamed to
                           PATH.damaged-TIME by the next sign-in, which
                           starts a fresh one
  --complete-after N       a call in processing answers "processing" to its
                           first N reads (list or call), then is completed
                           (default 3)
  --answer PATH=STATUS     answer every request for PATH (no query) with STATUS,
                           e.g. 401, 404, 426, 500, or 302 to /redirected;
                           repeatable
  --answer-body PATH=TEXT  the body of that answer (default: a small JSON
                           object; for 426 one with "message" and "minVersion")
  --slow PATH              trickle the body of PATH's answer, one byte per
                           --trickle-ms; repeatable
  --trickle-ms N           pause between trickled bytes (default 1000)
  --auth-deny              the authorisation page answers error=access_denied
  --token-empty-key        the token exchange answers an empty "api_key"
  --help                   print this text

Standard output: the first line is
  {"event":"listening","address":"127.0.0.1:PORT","realtime_url":"ws://...","ingest_url":"ws://..."}
then, unless --record names a file, one JSON object per line for everything
received, each with "service" ("realtime" or "ingest"), "conn" (connection
number per service, from 1) and "event":
  connect   "path", "headers" (name -> value) of the upgrade request
  message   a text message: "message" (the parsed JSON) or "text" (not JSON)
  audio     realtime binary message: "bytes", "samples", "pcm_base64"
  frame     ingest binary message: "version", "source", "timestamp_ns",
            "samples", "reserved", "pcm_base64" (the samples, little-endian)
  bad_frame ingest binary message shorter than its header or count: "bytes"
  close     close frame from the client: "code", "reason"
  disconnect  the connection ended without a close frame
  sent      a scripted event went out: "step" (0-based line of the script)
  dropped, refused ("status"), stalled   the ingest controls above
and, with "service" "rest", one "request" per REST request: "method", "path"
(with the query), "headers" (name -> value), "header_order" (names in the
order received), "body" (text) and "status" (what was answered).
Logs go to standard error. SIGINT or SIGTERM ends the simulator.

Script format (realtime): one JSON object per line; blank lines and lines
starting with # are skipped. Steps run in order, each after its "delay_ms"
(default 0) counted from the previous step:
  {"delay_ms":200,"send":{"type":"transcript","segment":{"text":"Hi","speaker":"spk_0","is_final":true}}}
                                  send the object as a text message
  {"send_text":"{not json"}       send the text as it is
  {"send_binary_base64":"AAE="}   send a binary message
  {"wait_for":"start"}            wait until the client sent a message of this
                                  "type" ("audio" waits for a binary message)
  {"ping":"payload"}              send a ping
  {"close":1000,"reason":"bye"}   send a close frame and end the script
In a sent text (also inside "send"), {{now_us}} becomes the moment it is
sent: microseconds since the Unix epoch.
)";

namespace {

// Succeeds only when from_chars uses every character and the value is at least zero. For example,
// "12" gives 12; "12x" stops at 'x' and fails; "-3" parses but fails the sign check; "" and "+5"
// fail in from_chars; a number past int64 fails as out of range.
bool ParseInt(const std::string& s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= 0;
}

}  // namespace

std::string ParseOptions(const std::vector<std::string>& args, Options* out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out->help = true;
      continue;
    }
    if (a == "--auth-deny") {
      out->auth_deny = true;
      continue;
    }
    if (a == "--token-empty-key") {
      out->token_empty_key = true;
      continue;
    }
    // Every word that reaches this point takes a value. A value-taking option as the last word
    // fails here. So does an unknown last word, such as a lone "--bogus", which is reported as a
    // missing value rather than an unknown option.
    if (i + 1 >= args.size()) return "missing value for " + a;
    // The ++i consumes the value, so a value that starts with "--" is taken as data and never read
    // as an option.
    const std::string& v = args[++i];
    int64_t n = 0;
    if (a == "--record") {
      out->record_path = v;
    } else if (a == "--script") {
      out->script_path = v;
    } else if (a == "--fixtures") {
      out->fixtures_dir = v;
    } else if (a == "--calls") {
      out->calls_path = v;
    } else if (a == "--api-key") {
      out->api_key = v;
    } else if (a == "--key-file") {
      out->key_file = v;
    } else if (a == "--slow") {
      out->slow.insert(v);
    } else if (a == "--answer" || a == "--answer-body") {
      // The split is at the first '=', so the value may itself hold '=' or be empty. For example,
      // "/api/x=a=b" gives path "/api/x" and body "a=b". The path must start with '/'.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || v[0] != '/')
        return "expected PATH=VALUE for " + a + ": " + v;
      const std::string path = v.substr(0, eq);
      if (a == "--answer-body") {
        out->answer_bodies[path] = v.substr(eq + 1);
      } else if (!ParseInt(v.substr(eq + 1), &n) || n < 200 || n > 599) {
        return "bad status for --answer: " + v;
      } else {
        // A second --answer for the same path replaces the first status. Bodies in answer_bodies
        // are kept apart, so the two options can come in any order.
        out->answers[path] = static_cast<int>(n);
      }
    } else if (a == "--complete-after" || a == "--trickle-ms") {
      // Both options take any non-negative 64-bit value and have no upper bound here.
      if (!ParseInt(v, &n)) return "bad number for " + a + ": " + v;
      (a == "--complete-after" ? out->complete_after : out->trickle_ms) = n;
    } else if (a == "--port" || a == "--ingest-drop-after" || a == "--ingest-refuse" ||
               a == "--ingest-stall") {
      if (!ParseInt(v, &n)) return "bad number for " + a + ": " + v;
      if (a == "--port") {
        // Port 0 passes this check. main then announces whatever port server.port() reports after
        // Listen.
        if (n > 65535) return "bad port: " + v;
        out->port = static_cast<int>(n);
      } else if (a == "--ingest-drop-after") {
        // The three ingest controls are stored as given. Their meaning, such as stall counting
        // from 1, is applied by the server, not here.
        out->ingest_drop_after = n;
      } else if (a == "--ingest-refuse") {
        out->ingest_refuse = n;
      } else {
        out->ingest_stall = n;
      }
    } else {
      // This is reached only after the word's value was consumed, so "--bogus x" names "--bogus"
      // and skips "x".
      return "unknown option " + a;
    }
  }
  // An empty answer means success. help may be set together with other values, but main checks it
  // only after this returns empty, so "--help --port x" still fails on the bad port.
  return "";
}

}  // namespace quendra::backendsim
