#pragma once
// The call detail page, its content (also answered alone to the content's
// own polling) and the small components inside the content.

#include <string_view>

#include "html/writer.h"
#include "pages/view_models.h"

namespace quendra::pages {

// The whole document for one call.
void CallDetailPage(html::Writer& w, const CallDetail& detail, std::string_view userName,
                    std::string_view userEmail);
// The call content alone (root id "call-content"), for polling requests.
void CallContentPartial(html::Writer& w, const CallDetail& detail);

// Script components of the page's buttons: the click expression for a call
// id. Write the definition with w.ScriptDefinitions({&call.script()}) before
// the first element that uses it.
html::ScriptCall showDeleteModalDetail(std::string_view callID);
html::ScriptCall cancelProcessing(std::string_view callID);
html::ScriptCall reprocessCall(std::string_view callID);

// "Analysis: processing" in the status's colours.
void statusBadge(html::Writer& w, std::string_view status, std::string_view label);
// The detail page's outcome chip, large or small.
void callOutcomeBadge(html::Writer& w, std::string_view outcome, bool large);
// A copy-to-clipboard button for the element `targetID`.
void copySectionButton(html::Writer& w, std::string_view targetID, std::string_view buttonID);

}  // namespace quendra::pages
