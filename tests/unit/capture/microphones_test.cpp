/*
 * Tests microphone listing and the two permission queries against a virtual audio backend that
 * each test installs. ListMicrophones keeps only devices with input streams, in device order, and
 * reports each one as mono at 48000 Hz whatever its own format. Screen-recording and microphone
 * permission are read back as integers and change only when the backend's state does.
 */
#include "capture/screencapturekit/microphones.h"

#include <gtest/gtest.h>

#include "virtual_audio.h"

namespace quendra::capture::screencapturekit {
namespace {

using namespace capture::audiotest;

class MicrophonesTest : public VirtualAudioTest {};

TEST_F(MicrophonesTest, ListsInputDevicesInOrderWithFixedFormat) {
  virt::Description d;
  d.devices = {
      MakeDevice(1, "usb-mic", "USB Mic", {2}, 44100),
      MakeDevice(2, "speakers", "Speakers", {}, 48000, {2}),  // no input: not a microphone
      MakeDevice(3, "array", "Array", {4}, 96000),
  };
  InstallVirtual(d);
  ListMicrophonesResult r = ListMicrophones();
  EXPECT_EQ(r.error, "");
  const std::vector<Microphone> want = {
      {"usb-mic", "USB Mic", 1, 48000},
      {"array", "Array", 1, 48000},
  };
  // The 2-channel 44100 Hz device and the 4-channel 96000 Hz device both appear as 1 channel at
  // 48000.
  EXPECT_EQ(r.microphones, want);
}

TEST_F(MicrophonesTest, NoMicrophonesIsAnEmptyListAndNoError) {
  InstallVirtual({});
  ListMicrophonesResult r = ListMicrophones();
  EXPECT_TRUE(r.microphones.empty());
  EXPECT_EQ(r.error, "");
}

TEST_F(MicrophonesTest, ScreenRecordingPermission) {
  virt::Description d;
  d.screen_permission = false;
  auto backend = InstallVirtual(d);
  EXPECT_EQ(PermissionStatus(), 0);
  EXPECT_FALSE(HasPermission());
  RequestPermission();  // returns at once, changes nothing by itself
  EXPECT_FALSE(HasPermission());
  backend->SetScreenPermission(true);
  EXPECT_EQ(PermissionStatus(), 1);
  EXPECT_TRUE(HasPermission());
  RequestPermission();
}

TEST_F(MicrophonesTest, MicrophonePermission) {
  auto backend = InstallVirtual({});
  // The request call logs status 1 as granted and status 2 as denied.
  EXPECT_EQ(sckCaptureMicPermissionStatus(), 1);
  sckCaptureRequestMicPermission();
  EXPECT_TRUE(Logged("[SCKCapture] Microphone permission granted"));
  backend->SetMicPermission(2);
  EXPECT_EQ(sckCaptureMicPermissionStatus(), 2);
  sckCaptureRequestMicPermission();
  EXPECT_TRUE(Logged("[SCKCapture] Microphone permission denied"));
}

}  // namespace
}  // namespace quendra::capture::screencapturekit
