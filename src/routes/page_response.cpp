#include "routes/page_response.h"

#include <string>

namespace quendra::routes {
namespace {

// Hands the page to the response in pieces of about kPiece bytes: the
// writer's own 4 KB flushes would each become a chunk and a send of their
// own, which costs more than the rendering of a long call list.
class ResponseOutput final : public html::Output {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  explicit ResponseOutput(server::ResponseWriter& w) : w_(w) { pending_.reserve(kPiece); }

  html::Error Write(std::string_view data) override {
    if (gone_) return Gone();
    pending_.append(data);
    if (pending_.size() >= kPiece && !Forward()) return Gone();
    return {};
  }

  // Sends what is held back; false once the client is gone.
  bool Forward() {
    if (pending_.empty()) return !gone_;
    const bool ok = !gone_ && w_.Write(pending_);
    pending_.clear();
    gone_ = !ok;
    return ok;
  }

 private:
  static html::Error Gone() { return html::Error(html::Error::Code::kWrite, "write: client gone"); }

  server::ResponseWriter& w_;
  std::string pending_;
  bool gone_ = false;
};

}  // namespace

html::Error RenderPage(server::ResponseWriter& w, const server::Request& r,
                       html::ComponentRef page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  ResponseOutput out(w);
  html::Error err = html::Render(r.ctx, out, page);
  // What was rendered before an error goes out as before.
  if (!out.Forward() && !err) err = html::Error(html::Error::Code::kWrite, "write: client gone");
  return err;
}

}  // namespace quendra::routes
