/*
 * Checks a patch image and a note sequence, and returns the first broken rule as a place and a
 * message. ImageChecker runs its passes in a fixed order: the header's regions; a walk of the node
 * graph in load-time mode from the root and from each data block, then in voice mode from each
 * voice template; the fixed root, channel-output and channel-list positions; the arpeggiator
 * patterns; the trailing sample list; and last the buffer memory. Later passes rely on earlier
 * ones. The visited arrays exist only once the header passes, the sample list starts where the
 * data blocks end, and the memory sum reads the sample bytes and the load-time nodes found before
 * it. ValidateSequence delta-decodes the track bytes and checks each track's head and event ticks,
 * and ParsePatchHeader reads the three header numbers from text.
 */
#include "validate.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "../engine/engine.h"
#include "../engine/node.h"
#include "../voices/readers.h"
#include "../voices/voice_manager.h"
#include "node_list.h"

namespace exemusic {

namespace {

// Returns false so that callers can write return Fail(...); with a null error the message is
// dropped.
bool Fail(ValidationError* error, std::string where, std::string message) {
  if (error) *error = ValidationError{std::move(where), std::move(message)};
  return false;
}

std::string At(std::uint64_t w) { return "word " + std::to_string(w); }

// Holds the image and a copy of the header for one validation; each pass stops at the first error
// and writes it through error_.
class ImageChecker {
 public:
  ImageChecker(const std::uint16_t* image, std::size_t words, const PatchHeader& h, ValidationError* error)
      : image_(image), words_(words), h_(h), error_(error) {}

  bool Run() {
    if (!CheckRegions()) return false;
    // Sized only once the header is known to be sane: a hostile constantsEnd asks for gigabytes.
    visitedLoad_.assign(h_.constantsEnd, 0);
    visitedVoice_.assign(h_.constantsEnd, 0);
    if (!CheckGraph()) return false;
    if (!CheckFixedPositions()) return false;
    if (!CheckTrailingLists()) return false;
    return CheckMemory();
  }

 private:
  const std::uint16_t* image_;
  std::size_t words_;
  PatchHeader h_;
  ValidationError* error_;
  std::vector<std::uint8_t> visitedLoad_;   // reached in load-time mode (built at load or on first use)
  std::vector<std::uint8_t> visitedVoice_;  // reached inside a voice template
  std::vector<std::uint8_t> builtAtLoad_;   // reached from the root or a data block
  // Read from the word at constantsEnd in CheckGraph; CheckArpPatterns bounds pattern numbers by
  // it.
  std::uint32_t patternCount_ = 0;
  // Words of the voice templates named by load-time managers, walked in voice mode after the
  // load-time graph.
  std::vector<std::uint32_t> templates_;

  bool Err(std::uint64_t w, const std::string& m) { return Fail(error_, At(w), m); }

  static std::string NodeName(std::uint16_t head) {
    const NodeTypeInfo* t = TypeInfo(HeadType(head));
    return t ? t->name : "node";
  }

  // Only the first word of a constant may be named. Mono constants take 2 words and stereo
  // constants 4, so with constantsStart 1808, word 1810 is a start and 1809 is not.
  bool IsConstantWord(std::uint32_t w) const {
    if (w >= h_.constantsStart && w < h_.stereoConstantsStart) return (w - h_.constantsStart) % 2 == 0;
    if (w >= h_.stereoConstantsStart && w < h_.constantsEnd) return (w - h_.stereoConstantsStart) % 4 == 0;
    return false;
  }

  bool CheckRegions() {
    if (words_ == 0) return Fail(error_, "image", "the image is empty");
    if (words_ > (std::size_t{1} << 24)) return Fail(error_, "image", "the image is larger than 16777216 words");
    // constantsEnd must stay below the image size because the pattern count word sits at
    // constantsEnd.
    if (h_.constantsStart == 0 || h_.constantsStart > h_.stereoConstantsStart ||
        h_.stereoConstantsStart > h_.constantsEnd || h_.constantsEnd >= words_)
      return Fail(error_, "header",
                  "the header must satisfy 0 < constantsStart <= stereoConstantsStart <= constantsEnd < image size (" +
                      std::to_string(words_) + " words)");
    if (h_.constantsEnd > 65536)
      return Fail(error_, "header", "constantsEnd is above 65536: inputs can only name 16-bit word indexes");
    if ((h_.stereoConstantsStart - h_.constantsStart) % 2 != 0)
      return Fail(error_, "header", "the mono constant region is not a whole number of 2-word constants");
    if ((h_.constantsEnd - h_.stereoConstantsStart) % 4 != 0)
      return Fail(error_, "header", "the stereo constant region is not a whole number of 4-word constants");
    // The root and the kChannels channel outputs, one every third word from word 3 and each with a
    // head and 2 inputs, fill the words up to 3 * kChannels + 2, so the constants must start
    // beyond that.
    if (h_.constantsStart <= 3 * kChannels + 2)
      return Fail(error_, "header", "the graph region is too small to hold the root, the channel outputs and the channel lists");
    return true;
  }

  // One node description at w, reached in the given mode; pushes its inputs.
  bool CheckNode(std::uint32_t w, bool voicePass,
                 std::vector<std::pair<std::uint32_t, bool>>& stack) {
    std::uint16_t head = image_[w];
    const auto [type, n, loadTime, bit7] = ReadHead(head);
    const NodeTypeInfo* info = TypeInfo(type);
    // Constants are never walked as nodes, so a head carrying the constant type fails just like an
    // unknown type.
    if (!info || type == kConstantType)
      return Err(w, "node type " + std::to_string(type) + " does not exist (the header word is 0x" + Hex(head) + ")");
    if (n > kMaxInputs) return Err(w, std::string(info->name) + " has " + std::to_string(n) + " inputs; at most 16 are allowed");
    if (n < info->minInputs)
      return Err(w, std::string(info->name) + " has " + std::to_string(n) + " inputs but reads " +
                        std::to_string(info->minInputs));
    // The end is computed in 64 bits so that it cannot wrap. Keeping it within constantsStart also
    // keeps the parameter reads below in range.
    std::uint64_t end = std::uint64_t{w} + 1 + n + info->paramWords;
    if (end > h_.constantsStart)
      return Err(w, std::string(info->name) + " runs past the end of the graph region into the constants (word " +
                        std::to_string(h_.constantsStart) + ")");
    if (info->checkParams) {
      std::uint32_t params = 0;
      if (info->paramWords >= 1) params = image_[w + 1 + n];
      // Two parameter words form one 32-bit value; a single word is used as it is.
      if (info->paramWords >= 2) params = Words32(image_[w + 1 + n], image_[w + 2 + n]);
      if (const char* why = info->checkParams(params)) return Err(w, std::string(info->name) + ": " + why);
    }
    for (int k = 0; k < n; ++k) {
      std::uint32_t in = image_[w + 1 + k];
      std::string role = std::string(info->name) + " input " + std::to_string(k);
      if (in >= h_.constantsEnd)
        return Err(w + 1 + k, role + " names word " + std::to_string(in) + ", beyond the constants (constantsEnd " +
                                  std::to_string(h_.constantsEnd) + ")");
      // Constant inputs are checked for alignment only and are never walked.
      if (in >= h_.constantsStart) {
        if (!IsConstantWord(in))
          return Err(w + 1 + k, role + " names word " + std::to_string(in) + ", which is inside a constant, not its first word");
        continue;
      }
      bool inLoadTime = HeadLoadTime(image_[in]);
      // A load-time manager's input 0 is its voice template, which is built again for each voice.
      // It is the one place where a load-time node may name a voice node, and it is queued for the
      // voice pass instead of being pushed on the stack.
      if (type == kVoiceManagerType && k == 0 && loadTime) {
        if (inLoadTime)
          return Err(w + 1, "VoiceManager input 0 (the voice template) names the load-time node at word " +
                                std::to_string(in) + "; it must name a voice node or a constant");
        templates_.push_back(in);  // built per voice, walked after everything built at load
        continue;
      }
      if (loadTime && !inLoadTime)
        return Err(w + 1 + k, role + " of a load-time node names the voice node at word " + std::to_string(in) +
                                  "; load-time nodes may only name load-time nodes and constants");
      // An input stays in voice mode only while a template is being walked and the input names
      // another voice node; a shared node reached from a template is walked in load-time mode.
      stack.push_back({in, voicePass && !inLoadTime});
    }
    return true;
  }

  static std::string Hex(std::uint32_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
  }

  // Walks everything reachable from `start` in one mode.
  bool Walk(std::uint32_t start, bool voicePass, std::vector<std::uint8_t>* reached) {
    // Uses an explicit stack, so the depth of the graph does not add call depth.
    std::vector<std::pair<std::uint32_t, bool>> stack{{start, voicePass}};
    while (!stack.empty()) {
      auto [w, voice] = stack.back();
      stack.pop_back();
      // Constants end the path here, including a template that names a constant.
      if (w >= h_.constantsStart) continue;
      bool loadTime = HeadLoadTime(image_[w]);
      if (voice && loadTime) voice = false;  // a template naming a shared node
      // In load-time mode a voice node can arrive only as the start word, because CheckNode
      // already rejects load-time nodes that name voice nodes.
      if (!voice && !loadTime)
        return Err(w, "a voice node is reached where only load-time nodes are built (root, data block or shared node)");
      auto& visited = voice ? visitedVoice_ : visitedLoad_;
      if (reached && !voice) (*reached)[w] = 1;
      // Each mode has its own visited array, so a node reached both from the shared graph and from
      // a template is checked once in each mode.
      if (visited[w]) continue;
      visited[w] = 1;
      if (!CheckNode(w, voice, stack)) return false;
    }
    return true;
  }

  bool CheckGraph() {
    builtAtLoad_.assign(h_.constantsEnd, 0);
    if (!HeadLoadTime(image_[0])) return Err(0, "the root at word 0 must be a load-time node");
    if (!Walk(0, false, &builtAtLoad_)) return false;
    // Data blocks name load-time nodes, which are built at load if the root did not reach them.
    std::uint64_t pos = std::uint64_t{h_.constantsEnd};
    // The pattern table follows the constants: a count word, then kPatternWords words per pattern.
    patternCount_ = image_[pos];
    pos += 1 + std::uint64_t{kPatternWords} * patternCount_;
    // pos must stay inside the image because the data block count is read from it next.
    if (pos >= words_)
      return Err(h_.constantsEnd, "the pattern table (" + std::to_string(patternCount_) +
                                      " patterns) runs past the end of the image");
    std::uint32_t blocks = image_[pos++];
    for (std::uint32_t b = 0; b < blocks; ++b) {
      if (pos + 2 > words_) return Err(pos, "data block " + std::to_string(b) + " runs past the end of the image");
      std::uint32_t owner = image_[pos];
      std::uint32_t length = image_[pos + 1];
      // A block's owner must be a shared node; walking from it marks that graph as built at load,
      // as the root walk does.
      if (owner >= h_.constantsStart || !HeadLoadTime(image_[owner]))
        return Err(pos, "data block " + std::to_string(b) + " names word " + std::to_string(owner) +
                            ", which is not a load-time node");
      if (!Walk(owner, false, &builtAtLoad_)) return false;
      // Block data holds length bytes packed two per word, so a length of 5 takes 3 words after
      // the 2-word owner-and-length header.
      pos += 2 + (std::uint64_t{length} + 1) / 2;
      if (pos > words_) return Err(pos, "data block " + std::to_string(b) + " runs past the end of the image");
    }
    // The sample list begins right after the last data block.
    dataEnd_ = pos;
    for (std::size_t i = 0; i < templates_.size(); ++i)  // grows while templates name managers
      if (!Walk(templates_[i], true, nullptr)) return false;
    return true;
  }

  std::uint64_t dataEnd_ = 0;

  bool CheckFixedPositions() {
    std::uint16_t root = image_[0];
    const NodeTypeInfo* rootInfo = TypeInfo(HeadType(root));
    // The first channel output sits at word 3, so the root's head, inputs and parameters must fit
    // in words 0 to 2. TypeInfo is present here because the root walk already checked the root's
    // type.
    if (1 + HeadInputs(root) + rootInfo->paramWords > 3)
      return Err(0, "the root overlaps the channel outputs at word 3: it may have at most 2 words of inputs and parameters");
    for (int c = 0; c < kChannels; ++c) {
      // Channel c's ChannelOut is at word 3 * (c + 1): channel 0 at word 3, channel 15 at word 48.
      std::uint32_t w = 3 * (c + 1);
      std::uint16_t head = image_[w];
      if (ReadHead(head).type != kChannelOutType || HeadInputs(head) != 2 || !HeadLoadTime(head))
        return Err(w, "channel " + std::to_string(c) + " must have a load-time ChannelOut with 2 inputs here");
      // The right head is not enough; the node must also have been reached from the root or a data
      // block in the load-time walk.
      if (!builtAtLoad_[w]) return Err(w, "the ChannelOut of channel " + std::to_string(c) + " is not reachable from the root");
    }
    // The channel lists lie back to back from kChannelListStart, one per channel in order, each
    // taking a head word and its inputs.
    std::uint32_t w = kChannelListStart;
    for (int c = 0; c < kChannels; ++c) {
      if (w >= h_.constantsStart) return Err(w, "the channel list of channel " + std::to_string(c) + " lies outside the graph region");
      std::uint16_t head = image_[w];
      int n = HeadInputs(head);
      const NodeTypeInfo* info = TypeInfo(HeadType(head));
      std::string what = "the channel list of channel " + std::to_string(c);
      if (!HeadLoadTime(head) || !info || info->paramWords != 0)
        return Err(w, what + " must be a load-time node without parameter words (a Sum of the channel's voice managers)");
      if (!builtAtLoad_[w]) return Err(w, what + " is not reachable from the root");
      for (int k = 0; k < n; ++k) {
        std::uint32_t in = image_[w + 1 + k];
        // Each input must be a shared VoiceManager.
        if (in >= h_.constantsStart || HeadType(image_[in]) != kVoiceManagerType || !HeadLoadTime(image_[in]))
          return Err(w + 1 + k, what + " input " + std::to_string(k) + " must be a load-time VoiceManager");
      }
      w += 1 + n;
    }
    return CheckArpPatterns();
  }

  bool CheckArpPatterns() {
    for (std::uint32_t w = 0; w < h_.constantsStart; ++w) {
      // Managers reached in either mode are checked; a word never visited need not be a valid
      // node.
      if (!(visitedLoad_[w] || visitedVoice_[w]) || HeadType(image_[w]) != kVoiceManagerType) continue;
      int n = HeadInputs(image_[w]);
      std::uint32_t params = Words32(image_[w + 1 + n], image_[w + 2 + n]);
      std::uint32_t mode = ArpMode(params);
      std::uint32_t pattern = ArpPattern(params);
      // Mode 0 means no arpeggio, and the pattern number is then ignored.
      if (mode != 0 && pattern >= patternCount_)
        return Err(w, "VoiceManager arpeggiates with pattern " + std::to_string(pattern) + " but the image has " +
                          std::to_string(patternCount_) + " patterns");
      // The first word of each pattern entry, after the count word, is its loop-back step; for
      // pattern 2 it is at constantsEnd + 1 + 2 * kPatternWords.
      std::uint32_t loopStep = mode != 0 ? image_[h_.constantsEnd + 1 + kPatternWords * pattern] : 0;
      if (loopStep > 31)
        return Err(h_.constantsEnd + 1 + kPatternWords * pattern,
                   "arpeggiator pattern " + std::to_string(pattern) + " loops back to step " +
                       std::to_string(loopStep) + "; its steps are 0 to 31");
    }
    return true;
  }

  // A record the loader can store: a slot of the table, a rate it can upsample to 44100 Hz
  // by a whole ratio, and a decoded length that fits the frame limit.
  bool CheckSampleRecord(std::uint64_t pos, int record) {
    const std::string what = "sample record " + std::to_string(record);
    const std::uint32_t slot = image_[pos];
    const std::uint32_t bytes = Words32(image_[pos + 5], image_[pos + 6]);
    // A record whose data runs past the image returns true here; CheckTrailingLists then reports
    // it together with its byte count.
    if (pos + 7 + (std::uint64_t{bytes} + 1) / 2 > words_) return true;  // reported as running past the image
    const std::uint32_t rate = Words32(image_[pos + 1], image_[pos + 2]);
    if (slot >= kSampleSlots) return Err(pos, what + " names slot " + std::to_string(slot) + "; the slots are 0..31");
    if (rate == 0 || rate > 44100)
      return Err(pos + 1, what + " has a sample rate of " + std::to_string(rate) + " Hz; rates of 1 to 44100 Hz are played");
    // Only whole GSM blocks decode, and the upsampling ratio is 44100 / rate in integer division:
    // 22050 Hz gives 2, and 30000 Hz gives 1.
    const std::uint64_t frames = std::uint64_t{bytes / kGsmBlockBytes} * kGsmBlockSamples * (44100 / rate);
    if (frames > kMaxRenderedFrames)
      return Err(pos, what + " decodes to " + std::to_string(frames) + " frames, more than " +
                          std::to_string(kMaxRenderedFrames));
    // One extra Stereo frame is counted per record on top of the decoded frames.
    sampleBytes_ += (frames + 1) * sizeof(Stereo);
    return true;
  }

  // The work buffers of one voice of the template at `root`: its voice nodes, each once.
  std::uint64_t VoiceBufferBytes(std::uint32_t root) const {
    std::uint64_t sum = 0;
    std::vector<std::uint8_t> seen(h_.constantsStart, 0);
    std::vector<std::uint32_t> stack{root};
    while (!stack.empty()) {
      const std::uint32_t w = stack.back();
      stack.pop_back();
      // Shared nodes are built once at load and are counted there, so this walk neither counts
      // them nor passes through them.
      if (w >= h_.constantsStart || seen[w] || HeadLoadTime(image_[w])) continue;  // constants and shared nodes
      seen[w] = 1;
      const NodeTypeInfo* info = TypeInfo(HeadType(image_[w]));
      sum += info->bufferBytes;
      for (int k = 0; k < HeadInputs(image_[w]); ++k) stack.push_back(image_[w + 1 + k]);
    }
    return sum;
  }

  // What the song can ask for: the buffers of the nodes built once, the decoded samples,
  // and every voice manager's template at its full polyphony. Voice managers inside a
  // template receive no notes and start no voices.
  bool CheckMemory() {
    // The sample bytes come from CheckTrailingLists, which runs before this pass.
    std::uint64_t total = sampleBytes_;
    for (std::uint32_t w = 0; w < h_.constantsStart; ++w) {
      // Each node reached in load-time mode is built once, so its buffer counts once.
      if (!visitedLoad_[w]) continue;
      const int type = HeadType(image_[w]);
      total += TypeInfo(type)->bufferBytes;
      if (type != kVoiceManagerType) continue;
      const int n = HeadInputs(image_[w]);
      const std::uint32_t params = Words32(image_[w + 1 + n], image_[w + 2 + n]);
      // Input 0 of a load-time manager is its template. A polyphony of 8 with 1000 bytes of voice
      // buffers adds 8000; a constant template adds 0.
      total += std::uint64_t(Polyphony(params)) * VoiceBufferBytes(image_[w + 1]);
    }
    memory_ = total;
    // The message reports whole mebibytes, rounded down by the shift.
    if (total > kMaxSongMemory)
      return Fail(error_, "image",
                  "the song needs " + std::to_string(total >> 20) + " MiB of buffers (samples, and every voice at "
                  "full polyphony), more than the limit of " + std::to_string(kMaxSongMemory >> 20) + " MiB");
    return true;
  }

  std::uint64_t sampleBytes_ = 0;

 public:
  std::uint64_t memory_ = 0;  // known once every other rule holds

 private:

  bool CheckTrailingLists() {
    // The list is a run of 7-word record heads, each followed by its data bytes packed two per
    // word, and it ends with one end word that must be the image's last.
    std::uint64_t pos = dataEnd_;
    for (int record = 0;; ++record) {
      if (pos >= words_) return Err(pos, "the sample list has no end word 0xDEAD");
      if (image_[pos] == kEndOfSamples) break;
      // All 7 head words must exist before the record's fields are read.
      if (pos + 7 > words_) return Err(pos, "sample record " + std::to_string(record) + " is cut off by the end of the image");
      if (!CheckSampleRecord(pos, record)) return false;
      std::uint32_t bytes = Words32(image_[pos + 5], image_[pos + 6]);
      const std::uint64_t start = pos;
      pos += 7 + (std::uint64_t{bytes} + 1) / 2;
      if (pos > words_)
        return Err(start, "sample record " + std::to_string(record) + " holds " + std::to_string(bytes) +
                            " bytes, more than the image has left");
    }
    // Nothing may follow the end word: when it is the last word, pos + 1 equals the image size.
    if (pos + 1 != words_)
      return Err(pos + 1, std::to_string(words_ - pos - 1) + " words follow the sample list's end word");
    return true;
  }
};

std::string Byte(std::uint64_t b) { return "byte " + std::to_string(b); }

}  // namespace

bool ValidateImage(const std::uint16_t* image, std::size_t words, const PatchHeader& header, ValidationError* error) {
  // error may be null, in which case a failure shows only as the false result.
  return ImageChecker(image, words, header, error).Run();
}

std::uint64_t SongMemory(const std::uint16_t* image, std::size_t words, const PatchHeader& header) {
  ImageChecker checker(image, words, header, nullptr);
  // memory_ is set only once every other rule has passed, so a broken image gives 0; an image over
  // the memory limit still reports its full total.
  checker.Run();
  return checker.memory_;
}

bool ValidateSequence(const std::uint8_t* s, std::size_t bytes, ValidationError* error) {
  // A header plus the 4-byte end marker is the smallest a sequence can be.
  if (bytes < kSequenceHeaderBytes + 4)
    return Fail(error, "byte 0", "the sequence has " + std::to_string(bytes) + " bytes; a header and an end marker need 20");
  SequenceHeader h = ReadSequenceHeader(s);
  if (!(std::isfinite(h.tempo) && h.tempo > 0.0f))
    return Fail(error, "byte 0", "the tempo must be a positive number of beats per minute");
  if (h.blockSize == 0 || h.blockSize > kMaxBlockSize)
    return Fail(error, "byte 8", "the block size must be 1 to " + std::to_string(kMaxBlockSize) + " samples");
  // When totalSamples is positive as a signed value, adding one block must keep it below 2^31.
  if (static_cast<std::int32_t>(h.totalSamples) > 0 &&
      std::uint64_t{h.totalSamples} + h.blockSize > 0x7FFFFFFFull)
    return Fail(error, "byte 4", "the song is too long for the render loop's sample position");
  if (RenderedFrames(h) > kMaxRenderedFrames)
    return Fail(error, "byte 4", "the song is longer than " + std::to_string(kMaxRenderedFrames) + " samples");
  // byteCount must match exactly, leaving no gap or extra bytes around the end marker.
  if (std::uint64_t{h.byteCount} + kSequenceHeaderBytes + 4 != bytes)
    return Fail(error, "byte 12", "the header announces " + std::to_string(h.byteCount) +
                                      " track bytes, but the sequence holds " +
                                      std::to_string(bytes < 20 ? 0 : bytes - 20) + " between its header and end marker");
  const std::size_t end = kSequenceHeaderBytes + h.byteCount;
  if (ReadLE32(s + end) != kEndOfTracks) return Fail(error, Byte(end), "the end marker 0xFFFFFFFF is missing");

  // Track bytes are stored as differences: each is added to the previous decoded byte modulo 256,
  // so the stored bytes 5, 3, 250 decode to 5, 8, 2. The decoding works on a copy and leaves the
  // input untouched.
  std::vector<std::uint8_t> d(s + kSequenceHeaderBytes, s + end);
  std::uint8_t running = 0;
  for (auto& b : d) b = running = static_cast<std::uint8_t>(running + b);

  std::size_t pos = 0;
  // Tracks lie back to back, each a 4-byte head followed by its event planes; the loop either ends
  // exactly at the end of the data or fails.
  for (std::uint32_t track = 0; pos < d.size(); ++track) {
    std::uint64_t at = kSequenceHeaderBytes + pos;
    std::string name = "track " + std::to_string(track);
    if (track >= 65536u) return Fail(error, Byte(at), "more than 65536 tracks");
    if (pos + 4 > d.size()) return Fail(error, Byte(at), name + ": the track header is cut off");
    std::uint32_t head = ReadLE32(&d[pos]);
    // A head equal to the end marker inside the data is rejected, because byteCount already fixes
    // where the data ends.
    if (head == kEndOfTracks)
      return Fail(error, Byte(at), "an end marker stands inside the track data; " +
                                       std::to_string(d.size() - pos - 4) + " bytes follow it");
    const TrackHead fields = ReadTrackHead(head);
    const std::uint32_t n = fields.count;
    const std::uint32_t controller = static_cast<std::uint32_t>(fields.controller);
    const std::uint32_t kind = fields.kind;
    const std::uint32_t channel = static_cast<std::uint32_t>(fields.channel);
    // Tracks of kind 3 carry a controller number, which must lie in 0..127.
    if (kind == 3 && controller > 127)
      return Fail(error, Byte(at), name + " (channel " + std::to_string(channel) + "): controller " +
                                       std::to_string(controller) + " is above 127");
    std::uint64_t planes = fields.PlaneBytes();
    if (pos + 4 + planes > d.size())
      return Fail(error, Byte(at), name + ": " + std::to_string(n) + " events run past the end of the track data");
    const std::uint8_t* p = &d[pos + 4];
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      // Ticks must never decrease within a track, and each tick times the block size must stay
      // below 2^32 - 1.
      const std::uint32_t tick = PlaneTick(p, n, i);
      if (tick < last)
        return Fail(error, Byte(at), name + ": event " + std::to_string(i) + " at tick " + std::to_string(tick) +
                                         " comes before the previous one at tick " + std::to_string(last));
      if (std::uint64_t{tick} * h.blockSize >= 0xFFFFFFFFull)
        return Fail(error, Byte(at), name + ": event " + std::to_string(i) + " at tick " + std::to_string(tick) +
                                         " is beyond the 32-bit sample clock");
      last = tick;
    }
    pos += 4 + planes;
  }
  return true;
}

bool ParsePatchHeader(const std::string& text, PatchHeader* header, std::string* error) {
  std::uint64_t v[3] = {};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t start = at;
    // Digits accumulate in 64 bits and stop once the value is above 2^32 - 1, so a very long
    // number fails instead of wrapping.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      v[i] = v[i] * 10 + static_cast<std::uint64_t>(text[at] - '0');
      if (v[i] > 0xFFFFFFFFull) break;
      ++at;
    }
    // The first two numbers must end at a comma and the last at the end of the text; an empty
    // number or any other character fails.
    bool sepOk = (i < 2) ? (at < text.size() && text[at] == ',') : (at == text.size());
    if (at == start || v[i] > 0xFFFFFFFFull || !sepOk) {
      if (error) *error = "expected three numbers as CS,SCS,CE (for example 1808,2046,2086), got \"" + text + "\"";
      return false;
    }
    // Steps over the comma.
    ++at;
  }
  // The header is written only once all three numbers have parsed.
  header->constantsStart = static_cast<std::uint32_t>(v[0]);
  header->stereoConstantsStart = static_cast<std::uint32_t>(v[1]);
  header->constantsEnd = static_cast<std::uint32_t>(v[2]);
  return true;
}

bool ValidateSong(const SongData& song, const std::string& imageName, const std::string& sequenceName,
                  std::string* error) {
  ValidationError v;
  // The image is checked first, and the first error found is prefixed with the name of the file it
  // came from.
  if (!ValidateImage(song.image, song.imageWords, song.header, &v)) {
    *error = imageName + ": " + v.Text();
    return false;
  }
  if (!ValidateSequence(song.sequence, song.sequenceBytes, &v)) {
    *error = sequenceName + ": " + v.Text();
    return false;
  }
  return true;
}

}  // namespace exemusic
