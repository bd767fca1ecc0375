/*
 * Draws the song as a 1600×630 PNG with two panels on one time axis: short-term loudness on top
 * and the five band levels below. DrawPicture lays down the section shading, grids, time ticks,
 * section marks and labels first, then the curves on top. Every position goes through its X and Y
 * lambdas and is painted onto a Canvas, which WritePng then saves. Text uses the built-in 5×7 font
 * at the default scale of 2, so every character takes 12 pixels across. The loudness curve comes
 * from Song::ShortTermLoudness and the band curves from Song::Filtered.
 */
#include "tools/check/picture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace exemusic::check {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// A 5×7 pixel font for the labels: each glyph is seven rows of five columns, top first.
struct Glyph {
  char c;
  const char* rows[7];
};
const Glyph kFont[] = {
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'b', {"#....", "#....", "####.", "#...#", "#...#", "#...#", "####."}},
    {'c', {".....", ".....", ".###.", "#....", "#....", "#...#", ".###."}},
    {'d', {"....#", "....#", ".####", "#...#", "#...#", "#...#", ".####"}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#..."}},
    {'g', {".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."}},
    {'j', {"...#.", ".....", "..##.", "...#.", "...#.", "#..#.", ".##.."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#"}},
    {'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'p', {".....", ".....", "####.", "#...#", "####.", "#....", "#...."}},
    {'q', {".....", ".....", ".####", "#...#", ".####", "....#", "....#"}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####."}},
    {'t', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."}},
    {'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
    {'y', {".....", ".....", "#...#", "#...#", ".####", "....#", ".###."}},
    {'z', {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
};

// A row-major RGB image held in memory: pixel (x, y) is px_[y * w + x], and every drawing call
// ends in Set.
class Canvas {
 public:
  Canvas(int w, int h, Rgb fill) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h), fill) {}

  void Set(int x, int y, Rgb c) {
    // Points off the canvas are dropped, so Fill, Line and Text can run past an edge without any
    // clipping of their own.
    if (x >= 0 && y >= 0 && x < w_ && y < h_) px_[static_cast<std::size_t>(y * w_ + x)] = c;
  }
  void Fill(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) Set(x, y, c);
  }
  // A line two pixels thick between two points.
  void Line(double x0, double y0, double x1, double y1, Rgb c) {
    // The number of steps is the longer axis span plus one, so consecutive points are at most one
    // pixel apart along that axis and the line has no gaps.
    const int steps = static_cast<int>(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))) + 1;
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      const int x = static_cast<int>(std::lround(x0 + (x1 - x0) * t)), y = static_cast<int>(std::lround(y0 + (y1 - y0) * t));
      Set(x, y, c);
      // The second pixel one row lower gives the line its two-pixel thickness.
      Set(x, y + 1, c);
    }
  }
  // Text at a scale of `s` pixels per font pixel; characters the font lacks are blanks.
  void Text(int x, int y, const std::string& text, Rgb c, int s = 2) {
    for (char ch : text) {
      // Each character scans the whole font; one with no glyph draws nothing but still moves the
      // pen.
      for (const Glyph& g : kFont) {
        if (g.c != ch) continue;
        for (int row = 0; row < 7; ++row)
          for (int col = 0; col < 5; ++col)
            if (g.rows[row][col] == '#') Fill(x + col * s, y + row * s, x + (col + 1) * s, y + (row + 1) * s, c);
      }
      // 5 columns plus 1 of spacing: 12 pixels per character at the default scale of 2.
      x += 6 * s;
    }
  }

  bool WritePng(const std::string& path, std::string* error) const {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
      *error = path + ": cannot create";
      return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // On an error libpng jumps back here with setjmp returning nonzero, which sends control to the
    // else branch and marks the write as failed.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, file);
      png_set_IHDR(png, info, static_cast<png_uint_32>(w_), static_cast<png_uint_32>(h_), 8, PNG_COLOR_TYPE_RGB,
                   PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      for (int y = 0; y < h_; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(&px_[static_cast<std::size_t>(y * w_)]));
      png_write_end(png, nullptr);
    } else {
      ok = false;
    }
    png_destroy_write_struct(&png, &info);
    // The result of fclose is included so that an error while flushing also counts as a failure.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
      *error = path + ": cannot write the picture";
      // A picture that could not be written completely is deleted, so no partial PNG is left on
      // disk.
      std::remove(path.c_str());
    }
    return ok;
  }

 private:
  int w_, h_;
  std::vector<Rgb> px_;
};
// png_write_row reads each row as w_ * 3 bytes straight out of px_, so Rgb must have no padding.
static_assert(sizeof(Rgb) == 3, "rows are written as packed RGB");

std::string Clock(double seconds) {
  char text[16];
  // The time is rounded to whole seconds, e.g. 75.4 s becomes "1:15".
  const int s = static_cast<int>(std::lround(seconds));
  std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
  return text;
}

// 250 as "250", 2000 as "2k"
std::string Hz(double hz) {
  char text[16];
  // %g drops trailing zeros: 2000 gives "2k", 250 gives "250", and an open edge of 0 gives "0".
  if (hz >= 1000.0) std::snprintf(text, sizeof text, "%gk", hz / 1000.0);
  else std::snprintf(text, sizeof text, "%g", hz);
  return text;
}

}  // namespace

bool DrawPicture(const Song& song, const std::vector<Section>& sections, const std::string& path, std::string* error) {
  constexpr int kW = 1600, kH = 630, kLeft = 90, kRight = 20;
  constexpr Rgb kPaper{250, 250, 247}, kShade{236, 236, 230}, kGrid{205, 205, 200}, kInk{40, 40, 40},
      kMark{150, 60, 60};
  constexpr Rgb kBandColour[5] = {{120, 40, 160}, {40, 90, 200}, {30, 150, 90}, {220, 130, 20}, {200, 40, 60}};
  struct Panel {
    int top, bottom;
    // Y maps hi to the top row and lo to the bottom row.
    double hi, lo, step;  // dB at the top and the bottom, grid step
    const char* unit;
  };
  const Panel loud{62, 292, -4.0, -40.0, 4.0, "LUFS"};
  const Panel bands{350, 590, -10.0, -70.0, 10.0, "dB"};
  // The length has a floor of 1 s so X never divides by zero. X spreads the song over the 1490
  // pixels between the margins; for a 180 s song, t = 90 lands at x = 90 + 745 = 835.
  const double length = std::max(song.seconds(), 1.0);
  auto X = [&](double t) { return kLeft + (kW - kLeft - kRight) * t / length; };
  auto Y = [](const Panel& p, double db) {
    // Values outside the panel's range, including -inf, are clamped to its edge. In the loudness
    // panel, -14 LUFS gives y = 62 + 230 × 10 / 36 ≈ 125.9.
    db = std::clamp(db, p.lo, p.hi);
    return p.top + (p.bottom - p.top) * (p.hi - db) / (p.hi - p.lo);
  };

  Canvas c(kW, kH, kPaper);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Each section runs until the next one starts; the last one runs to the end of the song.
    const double end = i + 1 < sections.size() ? sections[i + 1].start : length;
    // Only odd-indexed sections are shaded, so neighbouring sections alternate between paper and
    // shade.
    if (i % 2 == 1)
      for (const Panel* p : {&loud, &bands})
        c.Fill(static_cast<int>(X(sections[i].start)), p->top, static_cast<int>(X(end)), p->bottom, kShade);
  }
  for (const Panel* p : {&loud, &bands}) {
    // The 1e-9 allowance lets the top line be drawn even when repeated adding of the step lands
    // just above hi: -40 to -4 gives 10 lines in the loudness panel, -70 to -10 gives 7 in the
    // band panel.
    for (double db = p->lo; db <= p->hi + 1e-9; db += p->step) {
      const int y = static_cast<int>(Y(*p, db));
      c.Fill(kLeft, y, kW - kRight, y + 1, kGrid);
      char label[16];
      std::snprintf(label, sizeof label, "%.0f", db);
      // Each label is right-aligned against a point 8 pixels left of the plot, and y - 7 centres
      // its 14-pixel height on the grid line.
      c.Text(kLeft - 8 - 12 * static_cast<int>(std::strlen(label)), y - 7, label, kInk);
    }
    c.Text(8, p->top - 24, p->unit, kInk);
  }
  // A tick and a clock label every 30 s below the band panel, with each label shifted 12 pixels
  // left of its tick.
  for (double t = 0.0; t <= length; t += 30.0) {
    const int x = static_cast<int>(X(t));
    c.Fill(x, bands.bottom, x + 1, bands.bottom + 6, kInk);
    c.Text(x - 12, bands.bottom + 10, Clock(t), kInk);
  }
  for (const Section& s : sections) {
    const int x = static_cast<int>(X(s.start));
    for (const Panel* p : {&loud, &bands}) c.Fill(x, p->top, x + 2, p->bottom, kMark);
    c.Text(x + 6, loud.top - 24, s.name, kMark);
  }
  c.Text(kLeft, 8, "short-term loudness (3 s)", kInk);
  c.Text(kLeft, bands.top - 38, "band levels (1 s)", kInk);

  constexpr double kHop = 0.1;
  const std::vector<double> st = song.ShortTermLoudness(kHop);
  for (std::size_t i = 1; i < st.size(); ++i) {
    // Entries that are not finite, such as -inf for a window below the gate, break the curve and
    // leave a gap.
    if (!std::isfinite(st[i - 1]) || !std::isfinite(st[i])) continue;
    c.Line(X(static_cast<double>(i) * kHop), Y(loud, st[i - 1]), X(static_cast<double>(i + 1) * kHop), Y(loud, st[i]),
           kInk);
  }
  int legend = kLeft + 260;
  for (int b = 0; b < 5; ++b) {
    std::size_t first;
    const std::vector<float> x = song.Filtered({0.0, song.seconds()}, kBands[b].lo, kBands[b].hi, &first);
    constexpr std::size_t kWindow = 44100;
    double previous = NAN;
    // Windows of one second (44100 frames) advance by half a second, so consecutive windows
    // overlap by half.
    for (std::size_t w = 0; w + kWindow <= x.size() / 2; w += kWindow / 2) {
      double power = 0.0;
      for (std::size_t i = 2 * w; i < 2 * (w + kWindow); ++i) power += static_cast<double>(x[i]) * x[i];
      // The sum covers both lanes, so dividing by 2 × kWindow gives the mean square of the two
      // lanes together; a window with no power is drawn at the bottom of the panel.
      const double db = power > 0.0 ? 10.0 * std::log10(power / (2.0 * kWindow)) : bands.lo;
      const double t = (static_cast<double>(w) + kWindow / 2.0) / kRate;
      // t is the centre of the window, so each segment joins the previous window's centre, half a
      // second earlier, to this one.
      if (std::isfinite(previous)) c.Line(X(t - 0.5), Y(bands, previous), X(t), Y(bands, db), kBandColour[b]);
      previous = db;
    }
    const std::string text = std::string(kBands[b].name) + " " + Hz(kBands[b].lo) + "-" + Hz(kBands[b].hi) + "Hz";
    c.Fill(legend, bands.top - 34, legend + 16, bands.top - 28, kBandColour[b]);
    c.Text(legend + 22, bands.top - 38, text, kBandColour[b]);
    // The next legend entry starts after the 22-pixel swatch and its gap, the text at 12 pixels a
    // character, and a further 24 pixels.
    legend += 22 + 12 * static_cast<int>(text.size()) + 24;
  }
  return c.WritePng(path, error);
}

}  // namespace exemusic::check
