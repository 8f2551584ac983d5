#pragma once
// The page handlers of the user's calls (dashboard, detail page, relays to
// the backend), the copilot page and the audio file chooser, with the
// decoders of the backend's answers they read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pages/view_models.h"
#include "server/http.h"

namespace quendra::routes {

// GET /home: the dashboard of past calls, the welcome hero when there are
// none, or a notice when they could not be fetched.
void HomeGet(server::ResponseWriter& w, server::Request& r);

// Relays of the pages' call actions to the same backend path.
void CreateCall(server::ResponseWriter& w, server::Request& r);
void ListCalls(server::ResponseWriter& w, server::Request& r);
void GetCall(server::ResponseWriter& w, server::Request& r);
void CompleteCall(server::ResponseWriter& w, server::Request& r);
void ReprocessCall(server::ResponseWriter& w, server::Request& r);
void CancelCall(server::ResponseWriter& w, server::Request& r);
void DeleteCall(server::ResponseWriter& w, server::Request& r);

// GET /calls/{id}: the call detail page, or its content alone for polling.
void CallDetailGet(server::ResponseWriter& w, server::Request& r);

// GET /copilot: the copilot setup (or live) page.
void CopilotGet(server::ResponseWriter& w, server::Request& r);
std::vector<pages::AudioDevice> loadMicDevices();
struct PlaybooksResult {
  pages::List<pages::Playbook> playbooks;
  int status = 0;
  base::Error error;
  std::string sent_key;  // the key the request carried (for a 401)
};
PlaybooksResult loadPlaybooks();
// A fresh list of the three built-in playbooks.
std::vector<pages::Playbook> defaultPlaybooks();

// POST /api/file-picker: lets the user choose an audio file and answers it
// as JSON (name, size, media type, Base64 content).
void FilePickerPost(server::ResponseWriter& w, server::Request& r);
std::string getMimeType(std::string_view path);

// Files above this are refused.
inline constexpr int64_t kMaxPickedFileSize = 524'288'000;

// The native chooser, installed by the application once its window exists.
// It shows the dialog (from any thread) and later calls `done` once with the
// chosen path, or "" when the user cancelled; it answers false when it cannot
// show one. Should every copy of `done` go away unused (the window closed
// first), the waiting request is told so instead of waiting for ever.
using FileChooserDone = std::function<void(std::string path)>;
using FileChooser = std::function<bool(FileChooserDone done)>;
void SetFileChooser(FileChooser chooser);

// Runs the installed chooser and waits for its answer or for `ctx` to end:
// the path ("" when cancelled) or the error.
struct ChooserResult {
  std::string path;
  base::Error error;
};
ChooserResult ShowFilePicker(const base::ContextPtr& ctx);

// The JSON answer (with its line feed) for a chosen path, reading at most
// `limit` + 1 bytes of a regular file.
std::string PickedFileAnswer(const std::string& path, int64_t limit = kMaxPickedFileSize);

// Decoders of the backend's JSON. Each answers nullopt with `err` set when
// the text is not JSON or a value has the wrong type anywhere in it. The
// lists they answer keep the text and decode an element each time a page
// walks them, so a long answer costs its own size and no more.
std::optional<pages::List<pages::Call>> DecodeCallList(std::string body, std::string* err);
// The call detail; a fault inside "analysisJson" or "confidenceJson" only
// leaves that part out, and its text is kept for the log.
struct DecodedCallDetail {
  pages::CallDetail detail;
  std::string analysis_error;    // set when "analysisJson" did not decode
  std::string confidence_error;  // set when "confidenceJson" did not decode
};
std::optional<DecodedCallDetail> DecodeCallDetail(std::string body, std::string* err);
// nullopt: not the answer's shape; else the templates, then the playbooks.
std::optional<pages::List<pages::Playbook>> DecodePlaybooks(std::string body, std::string* err);

}  // namespace quendra::routes
