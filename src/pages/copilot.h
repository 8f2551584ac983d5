#pragma once
// The copilot page: the setup panel (quick start, speakers, playbooks,
// context, audio choices) and the live panel (status, talk ratio, transcript,
// insights), exactly one of them visible when served.

#include <string_view>
#include <vector>

#include "html/writer.h"
#include "pages/view_models.h"

namespace quendra::pages {

void Copilot(html::Writer& w, std::string_view userName, std::string_view userEmail, bool active,
             const List<Playbook>& playbooks, const std::vector<AudioDevice>& devices);

// The 20-pixel icon of a playbook's call type.
void playbookIcon(html::Writer& w, std::string_view callType);

}  // namespace quendra::pages
