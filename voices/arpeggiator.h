// The arpeggiator of a voice manager: while its mode is on, the manager's held keys are
// played one after another (or together) in the rhythm of a step pattern from the image.
#pragma once

#include <cstdint>

namespace exemusic {

class Engine;
struct Node;

// Once per sample for a manager that arpeggiates (arpeggio mode not 0), after the held-note
// scan and before the controlTick work; input 3 of the manager (already evaluated) gives
// the step length.
void ArpTick(Engine& e, Node& manager, std::uint32_t params);
// Queues the step's note (or chord) with the step's offset in semitones.
void QueueArpNote(Node& manager, std::uint32_t params, std::int32_t offset, std::uint32_t velocity);
// Releases every voice; a legato voice only once no key is held.
void ReleaseAllVoices(Node& manager);

}  // namespace exemusic
