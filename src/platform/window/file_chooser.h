#pragma once
// The native "choose an audio file" dialog over the application window.

#include <functional>
#include <string>

#include "platform/window/window.h"

namespace quendra::platform::window {

// Main thread (use Window::RunOnMainThread). Shows a modal open-file dialog
// titled "Select an audio file", limited to the audio types (mp3, wav, m4a,
// ogg, flac, webm, aac, aiff, in any letter case), and returns at once. Later
// calls `done` once with the chosen local path, or "" when the user cancels.
// When the dialog goes without an answer (its window closed), `done` is
// released uncalled.
void ShowAudioFileChooser(Window& parent, std::function<void(std::string path)> done);

}  // namespace quendra::platform::window
