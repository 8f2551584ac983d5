#pragma once
// The microphones the copilot page offers (UIDs in the same space as the
// input devices), and the screen-recording and microphone permissions.

#include <cstdint>
#include <string>
#include <vector>

namespace quendra::capture::screencapturekit {

struct Microphone {
  std::string UID;
  std::string Name;
  int Channels = 1;        // always 1
  int SampleRate = 48000;  // always 48000: the device's real format is not read

  bool operator==(const Microphone&) const = default;
};

struct MicrophoneEntry {
  std::string uid;
  std::string name;
  int32_t channels = 0;
  double sampleRate = 0;
};

struct ListMicrophonesResult {
  std::vector<Microphone> microphones;
  std::string error;  // always empty
};

// In the platform's order; none is an empty list, never an error.
ListMicrophonesResult ListMicrophones();

// 1 when screen recording is permitted, else 0; never prompts.
int PermissionStatus();
bool HasPermission();
// Asks the platform for the permission and returns at once.
void RequestPermission();

std::vector<MicrophoneEntry> sckCaptureListMicrophones();
int32_t sckCapturePermissionStatus();
void sckCaptureRequestPermission();

// 0 not determined, 1 authorised, 2 denied, 3 restricted.
int32_t sckCaptureMicPermissionStatus();
// Asks for microphone access and logs the answer.
void sckCaptureRequestMicPermission();

}  // namespace quendra::capture::screencapturekit
