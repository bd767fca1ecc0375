#include "types.h"

#include <cstring>

#include "engine/node_types.h"
#include "units.h"

namespace exemusic::patchlang {

namespace {

using K = FieldKind;

const std::vector<EnumName> kWaveforms = {{"sine", 0}, {"saw", 1}, {"pulse", 2}, {"triangle", 3}, {"rampPulse", 4}};

std::vector<FieldDef> FilterMapping() {
  return {{"quadratic", 6, 1, K::kFlag}, {"keytrack", 7, 1, K::kFlag}, {"stages", 8, 4, K::kNumber}};
}

std::vector<TypeLang> BuildTable() {
  std::vector<TypeLang> t;
  t.push_back({{0, 15}, {"a", "b"}, {}});
  t.push_back({{1}, {"signal", "volume"}, {}});
  t.push_back({{2, 21}, {}, {}});
  t.push_back({{3},
               {"template", "transpose", "glide", "arpStep"},
               {{"notes", 0, 16, K::kRange, {}, 0x7F00},
                {"arp", 16, 4, K::kEnum, {{"off", 0}, {"up", 1}, {"down", 2}, {"chord", 3}}},
                {"octaves", 20, 4, K::kNumber},
                {"pattern", 24, 5, K::kPattern},
                {"polyphony", 29, 2, K::kPolyphony},
                {"restart", 31, 1, K::kFlag}}});
  t.push_back({{4}, {"signal", "amplitude", "alive"}, {}});
  t.push_back({{5},
               {"attack", "decay", "sustain", "release", "gain"},
               {{"exponential", 6, 1, K::kFlag}, {"logGain", 7, 1, K::kFlag}}});
  t.push_back({{6},
               {"rate", "phase", "shape", "amplitude"},
               {{"waveform", 0, 8, K::kEnum, kWaveforms},
                {"negative", 8, 1, K::kFlag},
                {"bipolar", 9, 1, K::kFlag},
                {"tempoSync", 11, 1, K::kFlag}}});
  t.push_back({{7},
               {"fm", "phase", "shape", "coarse", "fine", "amplitude"},
               {{"waveform", 0, 8, K::kEnum, kWaveforms},
                {"copies", 8, 3, K::kNumber},
                {"keytrack", 11, 1, K::kFlag},
                {"randomPhase", 12, 1, K::kFlag}}});
  t.push_back({{8}, {"colour", "amplitude"}, {}});
  {
    TypeLang biquad{{9}, {"signal", "cutoff", "resonance", "shelfGain"}, {}};
    biquad.fields = {{"mode", 0, 4, K::kEnum,
                      {{"lowpass", 0}, {"highpass", 1}, {"bandpass", 2}, {"notch", 4}, {"lowShelf", 7}, {"highShelf", 8}}}};
    for (auto& f : FilterMapping()) biquad.fields.push_back(f);
    t.push_back(biquad);
  }
  t.push_back({{13}, {"signal", "position"}, {}});
  t.push_back({{16}, {"dividend", "divisor"}, {}});
  t.push_back({{17}, {"a", "b"}, {}});
  t.push_back({{18}, {"a", "b"}, {}});
  t.push_back({{20}, {"a", "b", "amount"}, {}});
  t.push_back({{22}, {"signal"}, {{"lane", 0, 16, K::kEnum, {{"left", 0}, {"right", 1}}}}});
  t.push_back({{23}, {"signal", "attack", "release"}, {}});
  t.push_back({{25}, {"a", "b"},
               {{"mode", 0, 16, K::kEnum, {{"greater", 0}, {"atLeast", 1}, {"equal", 2}, {"notEqual", 3}}}}});
  t.push_back({{27}, {"node"}, {}});
  t.push_back({{28}, {"signal", "condition"}, {}});
  t.push_back({{29}, {"scale"}, {{"controller", 0, 7, K::kNumber}, {"channel", 7, 9, K::kNumber}}});
  t.push_back({{30}, {"signal", "amount", "level"},
               {{"mode", 0, 16, K::kEnum,
                 {{"saturate", 0}, {"expand", 1}, {"quantize", 2}, {"clip", 3}, {"fold", 5}}}}});
  t.push_back({{32}, {"signal", "time"}, {{"samples", 0, 1, K::kFlag}}});
  t.push_back({{33}, {"signal", "time", "feedback", "damping", "mix"},
               {{"samples", 0, 1, K::kFlag}, {"pingPong", 7, 1, K::kFlag}}});
  t.push_back({{34}, {"signal", "pole"}, {}});
  t.push_back({{35}, {"scale"}, {}});
  t.push_back({{36}, {"signal", "gain", "room", "damping", "mix", "width"}, {}});
  t.push_back({{37},
               {"signal", "band31", "band62", "band125", "band250", "band500", "band1k", "band2k", "band4k",
                "band8k", "band16k"},
               {}});
  t.push_back({{38}, {"signal", "detector", "threshold", "slope", "attack", "release"}, {}});
  t.push_back({{42},
               {"source", "start", "transpose", "direction", "loopA", "loopB", "crossfade"},
               {{"fromInput", 0, 1, K::kFlag}, {"loop", 3, 1, K::kFlag}, {"slot", 4, 8, K::kNumber}}});
  {
    TypeLang svf{{43}, {"signal", "cutoff", "resonance"}, {}};
    svf.fields = {{"lowpass", 0, 1, K::kFlag},
                  {"highpass", 1, 1, K::kFlag},
                  {"bandpass", 2, 1, K::kFlag},
                  {"minusHighpass", 3, 1, K::kFlag}};
    for (auto& f : FilterMapping()) svf.fields.push_back(f);
    t.push_back(svf);
  }
  t.push_back({{49}, {"signal", "gate", "noteValue", "amount", "pair", "transpose"},
               {{"mode", 0, 16, K::kEnum, {{"tapeStop", 0}, {"repeat", 1}, {"grains", 2}, {"reverse", 3}}}}});
  t.push_back({{50}, {}, {}});
  t.push_back({{52}, {}, {{"wave", 0, 16, K::kNumber}}});
  t.push_back({{55}, {"signal", "rate", "smoothing"},
               {{"gate", 4, 1, K::kFlag}, {"quadratic", 6, 1, K::kFlag}, {"keytrack", 7, 1, K::kFlag}}});
  t.push_back({{56}, {"source", "select", "transpose", "size", "count"},
               {{"fromInput", 0, 1, K::kFlag}, {"slot", 4, 8, K::kNumber}, {"fixedLength", 13, 1, K::kFlag}}});
  t.push_back({{65, 66, 67, 68, 69, 70},
               {"scale"},
               {},
               "field",
               {{"increment", 65}, {"pitch", 66}, {"velocity", 67}, {"trigger", 68}, {"gate", 69}, {"spare", 70}}});
  return t;
}

const std::vector<TypeLang>& Table() {
  static const std::vector<TypeLang> table = BuildTable();
  return table;
}

}  // namespace

const std::vector<EnumName> kStepLengths = {{"third", 0}, {"half", 1}, {"twoThirds", 2}, {"whole", 3}};

const TypeLang* LangFor(int type) {
  if (!TypeInfo(type) || type == kConstantType) return nullptr;
  for (const TypeLang& t : Table())
    for (int n : t.numbers)
      if (n == type) return &t;
  return nullptr;
}

int DefaultTypeNumber(const std::string& name) {
  if (name == "Constant") return -1;
  return TypeByName(name.c_str());
}

const char* TypeName(int type) {
  const NodeTypeInfo* info = TypeInfo(type);
  return info ? info->name : nullptr;
}

int ParamWords(int type) {
  const NodeTypeInfo* info = TypeInfo(type);
  return info ? info->paramWords : 0;
}

int RoleIndex(const TypeLang& lang, const std::string& role) {
  for (std::size_t k = 0; k < lang.roles.size(); ++k)
    if (role == lang.roles[k]) return static_cast<int>(k);
  return -1;
}

std::string RoleName(int type, int k) {
  const TypeLang* lang = LangFor(type);
  if (lang && k < static_cast<int>(lang->roles.size())) return lang->roles[k];
  return "input " + std::to_string(k);
}

const FieldDef* FindField(const TypeLang& lang, const std::string& name) {
  for (const FieldDef& f : lang.fields)
    if (name == f.name) return &f;
  return nullptr;
}

const char* EnumNameOf(const std::vector<EnumName>& names, std::uint32_t value) {
  for (const EnumName& e : names)
    if (e.value == value) return e.name;
  return nullptr;
}

std::optional<std::uint32_t> EnumValueOf(const std::vector<EnumName>& names, const std::string& name) {
  for (const EnumName& e : names)
    if (name == e.name) return e.value;
  return std::nullopt;
}

DecodedParams DecodeParams(const TypeLang& lang, std::uint32_t params) {
  DecodedParams d;
  std::uint32_t covered = 0;
  for (const FieldDef& f : lang.fields) {
    covered |= f.Mask();
    std::uint32_t v = (params & f.Mask()) >> f.shift;
    if (v != f.defaultValue) d.fields.push_back({&f, v});
  }
  d.looseBits = params & ~covered;
  return d;
}

namespace {

// The units input k takes with the default fields, and what each flag changes.
std::string InputUnits(const TypeLang& t, int k) {
  const std::uint32_t base = DefaultParams(t);
  const Role plain = InputRole(t.numbers[0], k, base);
  std::string out = RoleUnits(plain);
  for (const FieldDef& f : t.fields) {
    if (f.kind != FieldKind::kFlag) continue;
    const Role flagged = InputRole(t.numbers[0], k, base | f.Mask());
    if (flagged == plain) continue;
    std::string units = RoleUnits(flagged);
    out += (out.empty() ? "" : "; ") + std::string("with ") + f.name + ": " + (units.empty() ? "raw only" : units);
  }
  return out;
}

}  // namespace

std::string TypeReference() {
  std::string out;
  for (const TypeLang& t : Table()) {
    if (!TypeName(t.numbers[0])) continue;
    std::string head = TypeName(t.numbers[0]);
    head += " (";
    for (std::size_t k = 0; k < t.numbers.size(); ++k) head += (k ? ", " : "") + std::to_string(t.numbers[k]);
    head += ")";
    out += head + std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') + "inputs: ";
    if (t.roles.empty()) out += t.numbers[0] == 2 ? "any number, by position" : "none";
    for (std::size_t k = 0; k < t.roles.size(); ++k) out += (k ? ", " : "") + std::string(t.roles[k]);
    out += "\n";
    for (std::size_t k = 0; k < t.roles.size(); ++k) {
      std::string units = InputUnits(t, static_cast<int>(k));
      if (!units.empty()) out += std::string(24, ' ') + "unit  " + t.roles[k] + ": " + units + "\n";
    }
    std::vector<std::string> fields;
    auto names = [](const std::vector<EnumName>& list) {
      std::string s;
      for (const EnumName& e : list) s += (s.empty() ? "" : ", ") + std::string(e.name);
      return s;
    };
    if (t.selector) fields.push_back(std::string(t.selector) + " (" + names(t.selectorValues) + ")");
    for (const FieldDef& f : t.fields) {
      std::string s = f.name;
      switch (f.kind) {
        case FieldKind::kFlag: s += " (flag, bit " + std::to_string(f.shift) + ")"; break;
        case FieldKind::kNumber:
          s += " (0.." + std::to_string((1u << f.width) - 1) + ", bits " + std::to_string(f.shift) + ".." +
               std::to_string(f.shift + f.width - 1) + ")";
          break;
        case FieldKind::kEnum: s += " (" + names(f.names) + ", or a number)"; break;
        case FieldKind::kRange: s += " (low..high, default 0..127)"; break;
        case FieldKind::kPolyphony: s += " (64, 32, 16 or 8 voices)"; break;
        case FieldKind::kPattern: s += " (a pattern's name or number 0..31)"; break;
      }
      fields.push_back(s);
    }
    for (const std::string& f : fields) out += std::string(24, ' ') + "field " + f + "\n";
  }
  return out;
}

std::uint32_t DefaultParams(const TypeLang& lang) {
  std::uint32_t v = 0;
  for (const FieldDef& f : lang.fields) v |= f.defaultValue << f.shift;
  return v;
}

}  // namespace exemusic::patchlang
