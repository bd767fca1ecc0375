/*
 * Runs the live player's terminal screen. The constructor switches to the alternate screen and raw
 * keys, and the destructor gives the terminal back. Each Frame call first handles every pending
 * key through Key, then lets the channel and output meters decay, and redraws through Draw at most
 * every 40 ms. Only the cursor, the meter levels, the last-draw time and the note and error texts
 * persist between calls; transport state comes from the session status on each call.
 */
#include "ui.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player/terminal.h"

namespace exemusic::live {

namespace {

// This is handed to EnterRawInput and undoes the constructor's escapes: the cursor is shown and
// the main screen comes back.
const char kLeave[] = "\x1b[?25h\x1b[?1049l";  // the cursor back, the main screen back

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


// Arrow and Home codes start at 256 so they never collide with a single byte read as a key.
enum Key { kNoKey = 0, kUp = 256, kDown, kLeft, kRight, kHome };

int ReadKey() {
  if (!InputReadyWithin(0)) return kNoKey;
  unsigned char c = 0;
  if (read(STDIN_FILENO, &c, 1) != 1) return kNoKey;
  if (c != 0x1B) return c;
  unsigned char seq[8] = {};
  int n = 0;
  // After an escape byte, the first following byte gets 30 ms to arrive and the rest 5 ms each.
  // The read ends at a capital letter or '~' once two bytes are in, so "ESC [ C" gives kRight.
  while (n < 7 && InputReadyWithin(n == 0 ? 30 : 5) && read(STDIN_FILENO, &seq[n], 1) == 1) {
    ++n;
    if (n >= 2 && ((seq[n - 1] >= 'A' && seq[n - 1] <= 'Z') || seq[n - 1] == '~')) break;
  }
  // A lone escape, or an escape followed by one byte, is dropped rather than read as a key.
  if (n < 2) return kNoKey;
  switch (seq[n - 1]) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    // The forms "ESC [ 1 ~" and "ESC [ 7 ~" are both Home; any other '~' sequence is ignored.
    case '~': return (seq[1] == '1' || seq[1] == '7') ? kHome : kNoKey;
    default: return kNoKey;
  }
}

std::string Bar(float level, int width) {
  // -60 dB .. 0 dB over the width; full blocks, then light shade.
  const double db = level > 0 ? 20 * std::log10(level) : -120;
  // A level of 0.1 is -20 dB, which fills (40 / 60) * 12 = 8 of 12 cells. Silence maps to -120 dB,
  // and the clamp turns that into 0 cells.
  int filled = static_cast<int>(std::lround((db + 60) / 60 * width));
  filled = std::clamp(filled, 0, width);
  std::string s;
  for (int i = 0; i < width; ++i) s += i < filled ? "\u2588" : "\u2591";
  return s;
}

// A channel's share of the render thread's time, as percent of real time.
std::string Cpu(float load) {
  char t[16];
  if (load <= 0.0f) return "\x1b[2m    -\x1b[0m";
  // A load of 0.123 reads "12.3%". The cap at 99.9 keeps the text at five characters.
  std::snprintf(t, sizeof t, "%4.1f%%", std::min(load * 100.0f, 99.9f));
  return t;
}

std::string Db(float level) {
  char t[16];
  if (level <= 0.000001f) return "  -inf";
  // 0.5 is shown as "  -6.0"; anything at or below 1e-6 shows as "-inf".
  std::snprintf(t, sizeof t, "%+6.1f", 20 * std::log10(level));
  return t;
}

}  // namespace

std::string Clock(std::uint64_t samples) {
  const double s = double(samples) / kSampleRate;
  char t[32];
  // 2756250 samples is 62.5 s, shown as "1:02.5".
  std::snprintf(t, sizeof t, "%d:%04.1f", static_cast<int>(s / 60), std::fmod(s, 60.0));
  return t;
}

Ui::Ui(const std::string& song, const std::string& output) : song_(song), output_(output) {
  EnterRawInput(kLeave);
  // These escapes switch to the alternate screen, hide the cursor and clear the screen.
  std::fputs("\x1b[?1049h\x1b[?25l\x1b[2J", stdout);
  std::fflush(stdout);
}

Ui::~Ui() { RestoreTerminal(); }

void Ui::Note(const std::string& text) { note_ = text; }
void Ui::SetError(const std::string& text) { error_ = text; }

UiAction Ui::Key(Session& session, const SessionStatus& status) {
  const SongClock& clock = session.Clock();
  for (int k = ReadKey(); k != kNoKey; k = ReadKey()) {
    // The bar is taken from the status position passed in, so every key in one batch moves
    // relative to the same bar.
    const int bar = clock.BarAt(status.position);
    switch (k) {
      case 'q': case 'Q': return UiAction::kQuit;
      case ' ': session.TogglePause(); break;
      case kLeft: session.Seek(clock.BarStart(std::max(1, bar - 1))); break;
      case kRight: session.Seek(clock.BarStart(bar + 1)); break;
      case kHome: session.Seek(0); break;
      case 'l': case 'L':
        if (status.loopEnd != 0) {
          session.SetLoop(0, 0);
        } else {
          // Loops snap to four-bar groups: bar 6 gives first = 5 / 4 * 4 + 1 = 5, a loop over bars
          // 5 to 8 ending at the start of bar 9, or at the song's end if that comes sooner.
          const int first = (bar - 1) / 4 * 4 + 1;
          session.SetLoop(clock.BarStart(first), std::min(clock.BarStart(first + 4), clock.SongEnd()));
        }
        break;
      // Adding 15 modulo 16 steps back one, so up from channel 0 wraps to 15.
      case kUp: cursor_ = (cursor_ + 15) % 16; break;
      case kDown: cursor_ = (cursor_ + 1) % 16; break;
      case 'm': case 'M': session.ToggleMute(cursor_); break;
      case 's': case 'S': session.ToggleSolo(cursor_); break;
      case 'k': case 'K': session.SetChannel(cursor_); break;
      default: break;
    }
  }
  return UiAction::kNone;
}

UiAction Ui::Frame(Session& session, const SessionStatus& status, std::uint64_t xruns, double dspLoad) {
  if (Key(session, status) == UiAction::kQuit) return UiAction::kQuit;
  // Meters hold a peak and fall by a factor of 0.8 on each call, so a louder new peak always shows
  // at once. The decay runs per call, even when the draw is skipped.
  for (int c = 0; c < 16; ++c) meters_[c] = std::max(status.peaks[c], meters_[c] * 0.8f);
  for (int c = 0; c < 2; ++c) outMeters_[c] = std::max(status.outPeak[c], outMeters_[c] * 0.8f);
  const double now = Now();
  // Keys and meters are updated on every call; only the drawing is limited to 25 times a second.
  if (now - lastDraw_ < 0.04) return UiAction::kNone;
  lastDraw_ = now;
  Draw(session, status, xruns, dspLoad);
  return UiAction::kNone;
}

void Ui::Draw(Session& session, const SessionStatus& s, std::uint64_t xruns, double dspLoad) {
  const SongClock& clock = session.Clock();
  // The screen is redrawn in place from the top-left corner. Each line erases its own leftover
  // with "\x1b[K", and the closing "\x1b[J" erases anything below the last line.
  std::string o = "\x1b[H";
  char t[256];
  auto line = [&](const std::string& text) { o += text + "\x1b[K\r\n"; };
  line("\x1b[1m exemusic-live \x1b[0m " + song_ + "   \x1b[2m" + output_ + "\x1b[0m");
  line("");
  const char* state = s.ended ? "\u25a0 end    " : s.paused ? "\u2016 paused " : "\u25b6 playing";
  std::snprintf(t, sizeof t, " %s   bar %-7s %s / %s   %.0f bpm", state, clock.Position(s.position).c_str(),
                Clock(s.position).c_str(), Clock(clock.SongEnd()).c_str(), clock.Tempo());
  line(t);
  if (s.loopEnd) {
    // loopEnd is the first sample after the loop, so the last bar is the one holding loopEnd - 1.
    // A loop ending at the start of bar 9 shows bars 5 to 8.
    std::snprintf(t, sizeof t, " loop     bars %d to %d", clock.BarAt(s.loopStart), clock.BarAt(s.loopEnd - 1));
    line(t);
  } else {
    line(" loop     off");
  }
  if (s.jumpProgress >= 0) {
    std::snprintf(t, sizeof t, " jumping  %3d%%", static_cast<int>(s.jumpProgress * 100));
    line(t);
  } else {
    line("");
  }
  line("");
  for (int row = 0; row < 8; ++row) {
    std::string text;
    for (int col = 0; col < 2; ++col) {
      // Eight rows of two columns put channels 0 to 7 on the left and 8 to 15 on the right.
      const int c = col * 8 + row;
      const bool mute = s.muted & (1u << c), solo = s.soloed & (1u << c);
      // When any channel is soloed, every channel without solo is silent too, as is any muted
      // channel.
      const bool silent = (s.soloed && !solo) || mute;
      // The cursor's channel number in reverse video; a silenced channel dimmed.
      std::snprintf(t, sizeof t, "%s%2d%s %s %s", c == cursor_ ? "\x1b[7m" : "", c, c == cursor_ ? "\x1b[27m" : "",
                    c == cursor_ ? ">" : " ", silent ? "\x1b[2m" : "");
      text += t;
      text += Bar(meters_[c], 12) + " " + Db(meters_[c]) + " " + Cpu(s.channelLoad[c]);
      text += mute ? " \x1b[1mM\x1b[0m" : " \x1b[2m-\x1b[0m";
      text += solo ? "\x1b[1mS\x1b[0m" : "\x1b[2m-\x1b[0m";
      text += s.channel == c ? "\x1b[1mK\x1b[0m" : " ";
      text += "\x1b[0m   ";
    }
    line(text);
  }
  line("");
  line(" out  L " + Bar(outMeters_[0], 20) + Db(outMeters_[0]) + "   R " + Bar(outMeters_[1], 20) + Db(outMeters_[1]) +
       "   mix " + Cpu(s.channelLoad[kChannels]));
  line("");
  // A negative dspLoad leaves out the dsp figure entirely.
  std::snprintf(t, sizeof t, " render %4.1f %%   %s   xruns %llu   late %llu", s.renderLoad * 100,
                dspLoad >= 0 ? ("dsp " + std::to_string(static_cast<int>(dspLoad)) + " %").c_str() : "",
                static_cast<unsigned long long>(xruns), static_cast<unsigned long long>(s.underruns));
  std::string loads = t;
  if (s.copyBytes) {
    std::snprintf(t, sizeof t, "   copies to %s (every %d bars, %.1f GB)", Clock(s.copiedUpTo).c_str(), s.copyBars,
                  double(s.copyBytes) / 1e9);
    loads += t;
  }
  if (s.allocations) loads += "   engine allocations " + std::to_string(s.allocations);
  line(loads);
  line(" last     " + note_);
  if (!error_.empty()) line(" \x1b[1;31merror\x1b[0m    " + error_);
  else line("");
  line("");
  line("\x1b[2m space pause  \u2190\u2192 bar  Home start  l loop  \u2191\u2193 channel  m mute  s solo  k keyboard  q quit\x1b[0m");
  o += "\x1b[J";
  std::fwrite(o.data(), 1, o.size(), stdout);
  std::fflush(stdout);
}

}  // namespace exemusic::live
