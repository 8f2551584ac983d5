/*
 * Tests device listing and lookup against a virtual audio backend installed through the
 * VirtualAudioTest fixture. ListDevices takes a scope of exactly "input" or "output" and returns
 * each device's id, UID, name, channel count, truncated nominal rate and scope. It skips devices
 * whose UID or stream configuration cannot be read. FindDeviceByUIDScope widens its scope through
 * normaliseScopeList and searches output before input. Failures are injected with Fail at a named
 * Step; a listing failure comes back as an error string and ends a search.
 */
#include "capture/coreaudio/devices.h"

#include <gtest/gtest.h>

#include "virtual_audio.h"

namespace quendra::capture::coreaudio {
namespace {

using namespace capture::audiotest;
using Step = virt::Step;

class DevicesTest : public VirtualAudioTest {
 protected:
  // Builds a description holding only the given devices, installs it, and returns the backend so a
  // test can inject failures.
  std::shared_ptr<virt::VirtualBackend> Install(std::vector<virt::Device> devices) {
    virt::Description d;
    d.devices = std::move(devices);
    d.paced = false;
    return InstallVirtual(std::move(d));
  }
};

TEST_F(DevicesTest, NoDevicesIsAnEmptyListAndNoError) {
  Install({});
  for (const char* scope : {"input", "output"}) {
    ListDevicesResult r = ListDevices(scope);
    EXPECT_TRUE(r.devices.empty());
    EXPECT_EQ(r.error, "");
  }
}

TEST_F(DevicesTest, ListsWhatEachScopeHasInPlatformOrder) {
  // As the expectations show, MakeDevice's arguments are id, UID, name, channels per input stream,
  // nominal rate and channels per output stream.
  virt::Device no_name = MakeDevice(2, "anon", "", {1}, 44100);
  no_name.name = std::nullopt;  // unreadable name: listed with an empty one
  virt::Device no_uid = MakeDevice(3, "", "No UID", {2});
  no_uid.uid = std::nullopt;  // unreadable UID: skipped
  virt::Device empty_uid = MakeDevice(4, "", "Empty UID", {2});
  virt::Device no_rate = MakeDevice(5, "norate", "No Rate", {1});
  no_rate.nominal_rate = std::nullopt;  // unreadable rate: 0
  Install({
      MakeDevice(9, "speakers", "Speakers", {}, 48000, {2}),
      no_name,
      no_uid,
      empty_uid,
      MakeDevice(7, "interface", "Interface", {2, 2}, 44100.9, {8}),  // two stereo streams
      no_rate,
  });

  ListDevicesResult in = ListDevices("input");
  ASSERT_EQ(in.error, "");
  // Devices 9 (no input streams), 3 (unreadable UID) and 4 (empty UID) are absent. The others keep
  // their installed order. Device 7 sums its two stereo streams to 4 channels, and its rate of
  // 44100.9 becomes 44100.
  const std::vector<Device> want_in = {
      {2, "anon", "", 1, 44100, "input"},
      {7, "interface", "Interface", 4, 44100, "input"},  // rate truncated
      {5, "norate", "No Rate", 1, 0, "input"},
  };
  EXPECT_EQ(in.devices, want_in);
  EXPECT_EQ(ListInputDevices().devices, want_in);

  ListDevicesResult out = ListDevices("output");
  ASSERT_EQ(out.error, "");
  const std::vector<Device> want_out = {
      {9, "speakers", "Speakers", 2, 48000, "output"},
      {7, "interface", "Interface", 8, 44100, "output"},
  };
  EXPECT_EQ(out.devices, want_out);
}

TEST_F(DevicesTest, UnreadableStreamConfigurationSkipsTheDevice) {
  auto backend = Install({MakeDevice(1, "a", "A", {1})});
  // The stream read fails with status -3, which drops the device but is not reported as an error.
  backend->Fail(Step::kStreamConfiguration, -3);
  ListDevicesResult r = ListDevices("input");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.devices.empty());
}

// ListDevices compares the scope exactly, unlike normaliseScopeList. It quotes a bad scope with
// escapes, as in "in\"put\n", and a backend failure reports the step and its osstatus.
TEST_F(DevicesTest, Errors) {
  struct Case {
    std::string scope;
    std::optional<Step> step;
    std::string error;
  } cases[] = {
      {"Input", std::nullopt, "unknown scope \"Input\""},  // exact comparison
      {"", std::nullopt, "unknown scope \"\""},
      {"in\"put\n", std::nullopt, "unknown scope \"in\\\"put\\n\""},
      {"input", Step::kDeviceListSize, "list devices size: osstatus=-5"},
      {"input", Step::kDeviceList, "list devices: osstatus=-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh backend is installed for each case, so an injected failure does not carry over to
    // the next one.
    auto backend = Install({MakeDevice(1, "a", "A", {1})});
    if (c.step) backend->Fail(*c.step, -5);
    ListDevicesResult r = ListDevices(c.scope);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.devices.empty());
  }
}

TEST_F(DevicesTest, NormaliseScopeList) {
  using V = std::vector<Scope>;
  const std::pair<std::string, V> cases[] = {
      {"input", {"input"}},
      {"INPUT", {"input"}},
      {"Output", {"output"}},
      {"output", {"output"}},
      {"", {"output", "input"}},
      {"both", {"output", "input"}},
      {" input", {"output", "input"}},
  };
  // Only "input" or "output", in any letter case, narrow the list. Anything else, even " input"
  // with a leading space, means output and then input.
  for (const auto& [scope, want] : cases) EXPECT_EQ(normaliseScopeList(scope), want) << scope;
}

TEST_F(DevicesTest, FindDeviceByUIDScope) {
  Install({
      MakeDevice(1, "mic", "Mic", {1}),
      MakeDevice(2, "both", "Both In", {2}, 48000, {2}),
      MakeDevice(3, "spk", "Speaker", {}, 48000, {2}),
  });
  struct Case {
    std::string uid, scope;
    bool found;
    // want_scope is the scope of the device found. "both" appears in both scopes, and output is
    // searched first.
    std::string want_scope;
  } cases[] = {
      {"mic", "input", true, "input"},
      {"mic", "OUTPUT", false, ""},  // only the output devices
      {"spk", "Output", true, "output"},
      {"spk", "", true, "output"},
      {"mic", "", true, "input"},    // output first, then input
      {"both", "", true, "output"},  // the first match wins
      {"both", "whatever", true, "output"},
      {"MIC", "input", false, ""},  // UIDs compare exactly
      {"spk", "input", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid + " in " + c.scope);
    FindDeviceResult r = FindDeviceByUIDScope(c.uid, c.scope);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.found, c.found);
    if (c.found) {
      EXPECT_EQ(r.device.uid, c.uid);
      EXPECT_EQ(r.device.scope, c.want_scope);
    } else {
      // A device that is not found comes back as a default Device.
      EXPECT_EQ(r.device, Device{});
    }
  }
  // FindDeviceByUID finds the input-only mic but not the output-only speaker.
  EXPECT_TRUE(FindDeviceByUID("mic").found);
  EXPECT_FALSE(FindDeviceByUID("spk").found);
}

TEST_F(DevicesTest, ListingFailureEndsTheSearch) {
  auto backend = Install({MakeDevice(1, "mic", "Mic", {1})});
  // Only the first listing (the output scope) fails; the input scope would
  // have held the device.
  backend->Fail(Step::kDeviceList, -9, "", 1);
  // The failed output listing ends the search with its error, and the input listing, which holds
  // mic, is never tried.
  FindDeviceResult r = FindDeviceByUIDScope("mic", "");
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.error, "list devices: osstatus=-9");
  EXPECT_TRUE(FindDeviceByUIDScope("mic", "").found);  // the failure was used up
}

}  // namespace
}  // namespace quendra::capture::coreaudio
