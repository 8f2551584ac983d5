#include "routes/page_response.h"

namespace quendra::routes {
namespace {

class ResponseOutput final : public html::Output {
 public:
  explicit ResponseOutput(server::ResponseWriter& w) : w_(w) {}
  html::Error Write(std::string_view data) override {
    if (w_.Write(data)) return {};
    return html::Error(html::Error::Code::kWrite, "write: client gone");
  }

 private:
  server::ResponseWriter& w_;
};

}  // namespace

html::Error RenderPage(server::ResponseWriter& w, const server::Request& r, html::ComponentRef page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  ResponseOutput out(w);
  return html::Render(r.ctx, out, page);
}

}  // namespace quendra::routes
