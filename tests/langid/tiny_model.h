// A hand-made three-class model: byte 'a' is feature 0, byte 'b' feature 1,
// every other byte leads to a state without features.
#pragma once

#include "langid/identifier.h"
#include "langid/record.h"

namespace zemo::langid::test {

inline ModelRecord tiny_record() {
  ModelRecord m;
  // feature-major: row 'a' favours x, row 'b' favours y, z never
  // wins unless alone.
  m.nb_ptc = {-1.0f, -3.0f, -2.5f,   // feature 0 ('a')
              -3.0f, -1.0f, -2.5f};  // feature 1 ('b')
  m.nb_pc = {0.0f, 0.0f, 0.0f};
  m.nb_classes = {"x", "y", "z"};
  m.tk_nextmove.assign(4 * 256, 3);
  for (int s = 0; s < 4; ++s) {
    m.tk_nextmove[s * 256 + 'a'] = 1;
    m.tk_nextmove[s * 256 + 'b'] = 2;
  }
  m.tk_output = {{1, {0}}, {2, {1}}, {3, {}}};
  return m;
}

inline LanguageIdentifier tiny(bool norm_probs, ModelRecord m = tiny_record()) {
  const std::size_t f = m.nb_ptc.size() / m.nb_pc.size();
  return LanguageIdentifier(m.nb_ptc, m.nb_pc, f, m.nb_classes, m.tk_nextmove, m.tk_output, norm_probs);
}

}  // namespace zemo::langid::test
