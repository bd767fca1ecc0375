// The render profile: it leaves the sound alone, its shares add up, and it names the
// song's channels and managers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

#include "data/song_data.h"
#include "engine/render.h"
#include "synth/profile.h"
#include "test_util.h"

namespace exemusic {
namespace {

// The first `samples` of the embedded song: the same song with a shorter length.
std::vector<float> RenderSongStart(std::uint32_t samples, bool profiled, ProfileReport* report = nullptr,
                                   std::array<double, kChannels + 1>* shares = nullptr) {
  const SongData& song = EmbeddedSong();
  std::vector<std::uint8_t> sequence(song.sequence, song.sequence + song.sequenceBytes);
  std::memcpy(sequence.data() + 4, &samples, 4);
  SongData shortSong = song;
  shortSong.sequence = sequence.data();
  auto e = std::make_unique<Engine>(test::StableOptions());
  LoadSong(*e, shortSong);
  std::unique_ptr<RenderProfile> profile;
  if (profiled) profile = std::make_unique<RenderProfile>(*e);
  std::vector<float> frames(RenderedFrames(ReadSequenceHeader(sequence.data())) * 2);
  RenderSong(*e, frames.data());
  if (report) *report = profile->Report();
  if (shares) *shares = profile->ChannelShares();
  return frames;
}

double SumOfShares(const std::vector<ProfileEntry>& entries) {
  return std::accumulate(entries.begin(), entries.end(), 0.0,
                         [](double sum, const ProfileEntry& e) { return sum + e.share; });
}

TEST(Profile, SharesAddUpAndNameTheSongsChannelsWithoutChangingTheSound) {
  constexpr std::uint32_t kSamples = 8 * 44100;
  ProfileReport r;
  std::array<double, kChannels + 1> shares{};
  const std::vector<float> timed = RenderSongStart(kSamples, true, &r, &shares);
  EXPECT_TRUE(timed == RenderSongStart(kSamples, false)) << "the profile changed the sound";

  EXPECT_EQ(r.samples, (kSamples + 127) / 128 * 128);  // whole blocks
  EXPECT_NEAR(SumOfShares(r.types), 1.0, 1e-9);
  EXPECT_NEAR(SumOfShares(r.channels), 1.0, 1e-9);
  EXPECT_LT(SumOfShares(r.managers), 1.0);  // the channels' own filters and the mix are outside them
  for (const auto* table : {&r.types, &r.channels, &r.managers})
    for (const ProfileEntry& e : *table) EXPECT_GE(e.share, 0.0) << e.name;
  EXPECT_EQ(r.channels.back().name, "effects and mix");
  EXPECT_NEAR(std::accumulate(shares.begin(), shares.end(), 0.0), 1.0, 1e-9);
  // Lanterns plays on channels 0 to 12, then everything after the channels (the sanitizer
  // build embeds the short placeholder song instead).
  if (std::string_view(EmbeddedSongName()) == "lanterns") {
    ASSERT_EQ(r.channels.size(), 14u);
    for (int c = 0; c <= 12; ++c) EXPECT_EQ(r.channels[c].name, "channel " + std::to_string(c));
    EXPECT_GT(r.channels[0].share, 0.0) << "the kick plays from the first bar";
    EXPECT_GT(r.channels.back().share, 0.0);
    EXPECT_DOUBLE_EQ(shares[0], r.channels[0].share);
    EXPECT_EQ(r.managers.size(), 16u);  // one per channel, four held-key detectors on channel 10
  }

  // Every sample evaluates the root once, and the voice managers of the awake channels.
  auto type = [&](const char* name) {
    for (const ProfileEntry& e : r.types)
      if (e.name.rfind(name, 0) == 0) return e;
    ADD_FAILURE() << "no entry for " << name;
    return ProfileEntry{};
  };
  EXPECT_GE(type("Multiply").callsPerSample, 1.0);
  EXPECT_GT(type("VoiceManager").callsPerSample, 0.0);
  EXPECT_GT(type("Envelope").share, 0.0);
}

}  // namespace
}  // namespace exemusic
