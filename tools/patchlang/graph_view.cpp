/*
 * Builds two readable views of an analysed image. PatchStats adds up sizes from the header offsets
 * and the model's lists, then counts nodes by timing, type and template. PatchDot first finds
 * which load-time nodes feed exactly one channel output. It places those nodes, and the templates
 * their voice managers start, inside that channel's cluster; everything else goes at top level. A
 * depth-first pass then marks the edges that close loops, so they can be drawn without steering
 * the layout.
 */
#include "graph_view.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "decompiler.h"
#include "engine/node.h"
#include "types.h"
#include "voices/readers.h"
#include "voices/voice_manager.h"

namespace exemusic::patchlang {

namespace {

// Gives "1 block", "0 blocks" or "3 blocks".
std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A channel that no note can reach and that nobody has changed: drawn nowhere.
bool SilentChannel(const ImageModel& m, int c) {
  // Channel c's output node sits at word 3*(c+1), so channel 0 is at word 3 and channel 2 at word
  // 9.
  const ModelNode* out = m.NodeAt(3 * (c + 1));
  const ModelNode* list = m.NodeAt(m.ChannelList(c));
  // Silent means the list has no inputs, the output's first input is that list, its second input
  // is a constant, and bit7 is clear.
  return list->inputs.empty() && out->inputs[0] == list->word && m.IsConstantWord(out->inputs[1]) && !out->bit7;
}

// Escapes only the three characters that matter inside Graphviz HTML-like labels; quotes pass
// through unchanged.
std::string Html(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string PatchStats(const ImageModel& m) {
  const PatchHeader& h = m.header;
  std::ostringstream o;
  std::size_t dataBytes = 0, gsmBytes = 0;
  for (const auto& b : m.blocks) dataBytes += b.bytes.size();
  for (const auto& s : m.samples) gsmBytes += s.bytes.size();
  // Mono constants take 2 words each and stereo ones 4; e.g. offsets 100, 110, 130 give 5 mono and
  // 5 stereo.
  std::size_t mono = (h.stereoConstantsStart - h.constantsStart) / 2, stereo = (h.constantsEnd - h.stereoConstantsStart) / 4;
  o << "image       " << m.image.size() << " words (" << m.image.size() * 2 << " bytes), header "
    << h.constantsStart << "," << h.stereoConstantsStart << "," << h.constantsEnd << "\n";
  // The graph fills words 0 up to constantsStart, so that offset is its size.
  o << "  graph     " << h.constantsStart << " words\n";
  o << "  constants " << mono << " mono, " << stereo << " stereo (" << h.constantsEnd - h.constantsStart
    << " words)\n";
  o << "  patterns  " << m.patterns.size() << "\n";
  o << "  data      " << Plural(m.blocks.size(), "block", "blocks") << ", " << dataBytes << " bytes\n";
  o << "  samples   " << Plural(m.samples.size(), "record", "records") << ", " << gsmBytes << " GSM bytes";
  if (!m.samples.empty()) {
    o << " (slots";
    for (const auto& s : m.samples) o << " " << s.slot << "@" << s.rate;
    o << ")";
  }
  o << "\n";

  std::size_t load = 0, voice = 0, unreached = 0, overlapping = 0, managers = 0, maxVoices = 0;
  std::map<int, std::pair<int, int>> perType;  // type -> (load-time, voice)
  for (const auto& [w, n] : m.nodes) {
    // Overlapping nodes are left out of every other count and reported only by this tally.
    if (n.overlapping) {
      ++overlapping;
      continue;
    }
    if (!n.reachable) ++unreached;
    (n.loadTime ? load : voice)++;
    (n.loadTime ? perType[n.type].first : perType[n.type].second)++;
    // Only reachable voice managers add to the voice total; each adds the polyphony decoded from
    // its params.
    if (n.type == kVoiceManagerType && n.reachable) {
      ++managers;
      maxVoices += static_cast<unsigned>(Polyphony(n.params));
    }
  }
  int channels = 0;
  // A channel counts as used when its list has at least one input.
  for (int c = 0; c < kChannels; ++c) channels += m.NodeAt(m.ChannelList(c))->inputs.empty() ? 0 : 1;
  o << "nodes       " << load + voice << ": " << load << " load-time, " << voice << " voice";
  if (unreached) o << ", " << unreached << " unreached";
  if (overlapping) o << ", " << overlapping << " sharing words with others";
  o << "\n";
  o << "voices      " << Plural(managers, "voice manager", "voice managers") << " on "
    << Plural(channels, "channel", "channels") << ", at most " << maxVoices << " voices; "
    << Plural(m.templates.size(), "template", "templates") << "\n";
  for (std::size_t t = 0; t < m.templates.size(); ++t) {
    std::size_t count = 0;
    // The bool adds 0 or 1.
    for (const auto& [w, n] : m.nodes) count += !n.overlapping && n.templateId == static_cast<int>(t);
    o << "  " << m.templates[t].name << ": " << Plural(count, "node", "nodes");
    // The manager phrase appears only when the template's stored manager word is a voice manager
    // node.
    if (const ModelNode* mgr = m.NodeAt(m.templates[t].manager); mgr && mgr->type == kVoiceManagerType)
      o << ", played by " << mgr->name;
    o << "\n";
  }
  o << "node types  (load-time + voice)\n";
  for (const auto& [type, counts] : perType) {
    std::string name = TypeName(type);
    // The number is appended when it is not the default number for that name, so types sharing a
    // name stay distinguishable.
    if (type != DefaultTypeNumber(name)) name += " (" + std::to_string(type) + ")";
    char line[96];
    std::snprintf(line, sizeof line, "  %-22s %5d = %d + %d\n", name.c_str(), counts.first + counts.second,
                  counts.first, counts.second);
    o << line;
  }
  return o.str();
}

std::string PatchDot(const ImageModel& m, const std::string& title) {
  std::ostringstream o;
  // Which channel each load-time node serves alone: it feeds that channel's output and
  // no other, without passing through a voice manager.
  std::map<std::uint32_t, std::set<int>> servedBy;
  for (int c = 0; c < kChannels; ++c) {
    std::set<std::uint32_t> seen;
    // Walks upward through inputs from the channel output. It stops at non-nodes (constants
    // included), voice-time nodes and nodes already seen for this channel. A voice manager is
    // recorded, but its template input is not followed.
    std::function<void(std::uint32_t)> up = [&](std::uint32_t w) {
      const ModelNode* n = m.NodeAt(w);
      if (!n || !n->loadTime || !seen.insert(w).second) return;
      servedBy[w].insert(c);
      if (n->type == kVoiceManagerType) return;
      for (std::uint16_t in : n->inputs) up(in);
    };
    // Each channel starts a fresh seen set, so a node fed into two outputs ends up with both
    // channels in servedBy.
    up(3 * (c + 1));
  }
  std::map<int, std::vector<std::uint32_t>> channelNodes;  // channel -> load-time nodes in its cluster
  std::map<int, std::vector<int>> channelTemplates;
  std::set<int> placedTemplates;
  for (const auto& [w, n] : m.nodes) {
    // The root at word 0 is never placed in a channel cluster; it is always drawn at top level.
    if (n.overlapping || !n.loadTime || w == 0) continue;
    auto it = servedBy.find(w);
    if (it != servedBy.end() && it->second.size() == 1) {
      int c = *it->second.begin();
      channelNodes[c].push_back(w);
      // A manager's first input is its template root. The template goes into the channel of the
      // first manager found in word order, and placedTemplates keeps it from being placed twice.
      if (n.type == kVoiceManagerType && !n.inputs.empty())
        if (const ModelNode* t = m.NodeAt(n.inputs[0]); t && t->templateId >= 0 && placedTemplates.insert(t->templateId).second)
          channelTemplates[c].push_back(t->templateId);
    }
  }
  // The output and list nodes of silent channels are left out of clusters, the top level and the
  // edges.
  std::set<std::uint32_t> hidden;
  for (int c = 0; c < kChannels; ++c)
    if (SilentChannel(m, c)) {
      hidden.insert(3 * (c + 1));
      hidden.insert(m.ChannelList(c));
    }

  // Word 12 becomes DOT id n12.
  auto id = [](std::uint32_t w) { return "n" + std::to_string(w); };
  // HTML-like labels: the name in bold, the type, then constant inputs and fields small.
  auto label = [&](const ModelNode& n) {
    const TypeLang* lang = LangFor(n.type);
    std::string type = TypeName(n.type);
    if (lang->selector) type += std::string(" ") + EnumNameOf(lang->selectorValues, static_cast<std::uint32_t>(n.type));
    else if (n.type != DefaultTypeNumber(type)) type += " (" + std::to_string(n.type) + ")";
    std::string text = "<" + (n.local.empty() ? "" : "<b>" + Html(n.local) + "</b><br/>") + Html(type);
    std::string details;
    for (const DataBlockModel& b : m.blocks) {
      if (b.owner != n.word) continue;
      std::string shown;
      // NUL bytes are dropped, newlines become spaces and other non-printable bytes become '.'.
      for (char c : b.bytes)
        if (c != '\0') shown += c == '\n' ? ' ' : (c >= 0x20 && c < 0x7F ? c : '.');
      // A shown string longer than 28 is cut to 25 characters plus "...", so it is at most 28.
      if (shown.size() > 28) shown = shown.substr(0, 25) + "...";
      details += "<br/>\"" + Html(shown) + "\"";
    }
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
      std::uint32_t in = n.inputs[k];
      // Inputs that are nodes in the graph region are drawn as edges, so they are not repeated
      // here.
      if (m.NodeAt(in) && in < m.header.constantsStart) continue;
      std::string value;
      if (m.IsConstantWord(in)) {
        value = FormatFloat(m.ConstantValue(in, 0));
        if (in >= m.header.stereoConstantsStart) value = "(" + value + ", " + FormatFloat(m.ConstantValue(in, 1)) + ")";
      } else {
        // A word that is neither a node nor a constant is shown as its address, e.g. "@57".
        value = "@" + std::to_string(in);
      }
      details += "<br/>" + Html(RoleName(n.type, static_cast<int>(k)) + " " + value);
    }
    DecodedParams d = DecodeParams(*lang, n.params);
    for (auto [f, v] : d.fields) {
      std::string value = std::to_string(v);
      if (f->kind == FieldKind::kEnum)
        if (const char* e = EnumNameOf(f->names, v)) value = e;
      // The field holds a shift: v = 2 shows 64 >> 2 = 16 voices.
      if (f->kind == FieldKind::kPolyphony) value = std::to_string(64 >> v);
      // Low byte is the start and the high bits the end: v = 0x0C03 shows "3..12".
      if (f->kind == FieldKind::kRange) value = std::to_string(v & 0xFF) + ".." + std::to_string(v >> 8);
      // Flags show only their name.
      details += "<br/>" + Html(std::string(f->name) + (f->kind == FieldKind::kFlag ? "" : " " + value));
    }
    if (!details.empty()) text += "<font point-size=\"7\" color=\"#444444\">" + details + "</font>";
    return text + ">";
  };
  // Checks run in priority order: root, then voice manager, then channel output, then voice-time,
  // then any other load-time node.
  auto style = [&](const ModelNode& n) -> std::string {
    if (n.word == 0) return "fillcolor=\"#f2b8b5\", penwidth=2";
    if (n.type == kVoiceManagerType) return "fillcolor=\"#f9d29d\"";
    if (n.type == kChannelOutType) return "fillcolor=\"#b9e3c6\"";
    if (!n.loadTime) return "fillcolor=\"#fff6c7\"";
    return "fillcolor=\"#dbe6f4\"";
  };
  auto emitNode = [&](const ModelNode& n, const std::string& indent) {
    o << indent << id(n.word) << " [label=" << label(n) << ", " << style(n) << "];\n";
  };
  // One dashed cluster holding every non-overlapping node of template t.
  std::function<void(int, const std::string&)> emitTemplate = [&](int t, const std::string& indent) {
    const ModelTemplate& tpl = m.templates[t];
    o << indent << "subgraph cluster_t" << t << " {\n"
      << indent << "  label=\"voice template " << Escape(tpl.name) << "\"; style=\"rounded,dashed\"; color=\"#b08a2e\";\n";
    for (const auto& [w, n] : m.nodes)
      if (!n.overlapping && n.templateId == t) emitNode(n, indent + "  ");
    o << indent << "}\n";
  };

  o << "digraph patch {\n"
    << "  graph [rankdir=LR, fontname=\"Helvetica\", fontsize=12, labelloc=t, newrank=true, nodesep=0.15, "
       "ranksep=0.35, label=\""
    << Escape(title) << "\"];\n"
    << "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\", fontsize=9, margin=\"0.08,0.03\"];\n"
    << "  edge [fontname=\"Helvetica\", fontsize=7, color=\"#666666\", arrowsize=0.6];\n";
  // Every channel that is not hidden gets a cluster in channel order, even one with no nodes
  // placed in it.
  for (int c = 0; c < kChannels; ++c) {
    if (hidden.count(3 * (c + 1))) continue;
    o << "  subgraph cluster_ch" << c << " {\n"
      << "    label=\"channel " << c << "\"; style=rounded; color=\"#4d8a5e\";\n";
    for (std::uint32_t w : channelNodes[c]) emitNode(*m.NodeAt(w), "    ");
    for (int t : channelTemplates[c]) emitTemplate(t, "    ");
    o << "  }\n";
  }
  for (const auto& [w, n] : m.nodes) {
    if (n.overlapping || !n.loadTime || hidden.count(w)) continue;
    auto it = servedBy.find(w);
    // Skips nodes already drawn in a channel cluster; the root at word 0 is always drawn here.
    if (w != 0 && it != servedBy.end() && it->second.size() == 1) continue;
    emitNode(n, "  ");
  }
  // Templates not placed in a channel, such as one whose manager serves several channels or none,
  // are drawn at top level.
  for (std::size_t t = 0; t < m.templates.size(); ++t)
    if (!placedTemplates.count(static_cast<int>(t))) emitTemplate(static_cast<int>(t), "  ");

  // Edges from each input to its consumer; those that close a loop go back and are drawn
  // without pulling the layout.
  std::set<std::pair<std::uint32_t, std::uint32_t>> back;
  std::map<std::uint32_t, int> state;  // 1 on the stack, 2 done
  // An input still on the stack (state 1) closes a loop, so that input-to-consumer pair is
  // recorded as a back edge.
  std::function<void(std::uint32_t)> dfs = [&](std::uint32_t w) {
    state[w] = 1;
    if (const ModelNode* n = m.NodeAt(w))
      for (std::uint16_t in : n->inputs) {
        // Only node-to-node links inside the graph region are followed; the edge loop below
        // applies the same test, so every back pair matches a drawn edge.
        if (!m.NodeAt(in) || in >= m.header.constantsStart) continue;
        if (state[in] == 1) back.insert({in, w});
        else if (state[in] == 0) dfs(in);
      }
    state[w] = 2;
  };
  for (const auto& [w, n] : m.nodes)
    if (!n.overlapping && state[w] == 0) dfs(w);
  for (const auto& [w, n] : m.nodes) {
    if (n.overlapping || hidden.count(w)) continue;
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
      std::uint32_t in = n.inputs[k];
      if (!m.NodeAt(in) || in >= m.header.constantsStart || hidden.count(in)) continue;
      std::vector<std::string> attrs;
      const TypeLang* lang = LangFor(n.type);
      // Only inputs with a named role get a label; the channel output's first input, its list,
      // does not.
      if (k < lang->roles.size() && !(n.type == kChannelOutType && k == 0)) attrs.push_back("label=\"" + RoleName(n.type, static_cast<int>(k)) + "\"");
      // The manager's link to its template root is dashed.
      if (n.type == kVoiceManagerType && k == 0) attrs.push_back("style=dashed, color=\"#b08a2e\"");
      // constraint=false lets Graphviz ignore the edge when ranking, so loops do not bend the
      // left-to-right order.
      if (back.count({in, w})) attrs.push_back("constraint=false, color=\"#c0392b\", style=dashed");
      o << "  " << id(in) << " -> " << id(w);
      if (!attrs.empty()) {
        o << " [";
        for (std::size_t a = 0; a < attrs.size(); ++a) o << (a ? ", " : "") << attrs[a];
        o << "]";
      }
      o << ";\n";
    }
  }
  o << "}\n";
  return o.str();
}

}  // namespace exemusic::patchlang
