#pragma once
// What the copilot page's connection does with one realtime event of the
// session: the changes to its CopilotState and the fragments it pushes.
// The connection's event task calls HandleCopilotEvent once per event, in
// arrival order, one at a time.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/session_manager.h"
#include "html/writer.h"
#include "routes/copilot_state.h"

namespace quendra::routes {

// One message to the copilot page: the payload, where it goes and how it is
// put in. Channel and Format are filled in ("ui", "html") by the sender when
// empty; RequestID is empty in everything the event task pushes.
struct HTMXEnvelope {
  std::string Channel;
  std::string Format;
  std::string Target;  // CSS selector
  std::string Swap;    // "innerHTML", "outerHTML" or "beforeend"
  std::string Payload;
  std::string RequestID;
};

// What the handling needs of its connection. `send` writes one envelope
// (the connection's sendEnvelope); a failure is logged with the step's text
// and the handling goes on. Renders stop when `ctx` ends. `send` may be
// called with the state's lock held (the redraw after a speaker merge), so
// it must never take that lock itself.
struct CopilotOutlet {
  base::ContextPtr ctx;
  std::function<base::Error(HTMXEnvelope)> send;
};

// Renders a component under `ctx`. On a render error it logs the error and
// answers the empty text, which the caller still sends.
std::string renderComponent(const base::ContextPtr& ctx, html::ComponentRef component);

// Sends `payload` to `target` with `swap` through the outlet; answers the
// send's error for the caller to log with its own step.
base::Error SendFragment(const CopilotOutlet& out, std::string target, const char* swap,
                         std::string payload, std::string requestID = {});

// Applies one realtime event to `state` and pushes the fragments it changes.
void HandleCopilotEvent(CopilotState& state, const core::RealtimeEvent& event,
                        const CopilotOutlet& out);

}  // namespace quendra::routes
