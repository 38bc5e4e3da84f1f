// The identifier's model: its text envelope (base64 of one bzip2 stream)
// and the five-part record inside it.
//
// Record byte format (all integers little-endian, floats IEEE-754 binary32):
//
//   "ZLID" magic, u32 version (1 or 2; 2 is written)
//   1 nb_ptc:      u32 length L, u8 mode
//                  mode 0: L float32 values
//                  mode 1: u16 K (1..256), K float32 code values, then L bytes,
//                          each an index < K into the code values
//                  mode 2: u16 K, K float32 code values, u8 W (row width, the
//                          class count), W default codes; then per row of W:
//                          u8 n, n class indices < W, n codes < K; entries
//                          not listed hold their column's default
//                  mode 3: as mode 2, but the rows' n come first (one byte
//                          per row), then all rows' class indices, then all
//                          their codes
//   2 nb_pc:       u32 C, C float32 values
//   3 nb_classes:  u32 count (must equal C), per code: u8 length, bytes
//   4 tk_nextmove: u32 S (1..65536), u8 form (version 2 only; version 1 has
//                  form 0 without the byte)
//                  form 0: per state s in order:
//                    u32 base (0xFFFFFFFF: a row of zeros, else an earlier state < s),
//                    u16 n, n × (u8 byte, u16 next state);
//                    row s is row `base` with the n listed entries replaced.
//                  form 1 (trie): u16 n_0 (<= 256), S-1 × u8 n_s, then
//                    n_0 + ... + n_{S-1} (must be S-1) bytes: each state's
//                    children's bytes, strictly increasing. States are
//                    numbered breadth first, so the children of s take the
//                    next unused numbers, and a state must have been given
//                    its number by its parent before its own turn. The other
//                    entries follow the failure link: row s starts as a copy
//                    of row fail(s) (zeros for state 0); a child of state 0
//                    fails to 0, a child of s by byte b to row fail(s)[b].
//   5 tk_output:   u8 form (version 2 only, as above)
//                  form 0: u32 count, per entry in strictly increasing state
//                    order: u32 state (< S), u8 n, n × u32 feature index (< F)
//                  form 1 (derived, only after a trie): ceil(S/8) bytes, bit
//                    s%8 of byte s/8 set when state s (never 0) completes a
//                    feature of its own; those features are 0, 1, 2, ... in
//                    state order (< F). A state's list is its own feature (if
//                    any) then its failure state's list, at most 255 long;
//                    states with an empty list are not entries.
//
// Nothing may follow the last part. The code-book and sparse forms of nb_ptc
// and the trie and derived forms exist because decompression time grows with
// the decompressed size; the tables in memory are the plain F × C floats and
// S × 256 entries either way.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::langid {

// Any defect of a model text or record.
class ModelFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using OutputMap = std::map<std::uint32_t, std::vector<std::uint32_t>>;

struct ModelRecord {
  std::vector<float> nb_ptc;
  std::vector<float> nb_pc;
  std::vector<std::string> nb_classes;
  std::vector<std::uint16_t> tk_nextmove;
  OutputMap tk_output;
};

// Decoding discards every character outside the base64 alphabet; padding
// must be right.
std::string decode_base64(std::string_view text);
// Lines of `line` characters (0: one line), no trailing line break.
std::string encode_base64(std::string_view bytes, std::size_t line = 76);

// Exactly one bzip2 stream, nothing after it.
std::string bunzip2(std::string_view bytes);
std::string bzip2(std::string_view bytes, int block_size_100k = 9);

// Room, in states, that the readers reserve in tk_nextmove beyond its
// S × 256 entries: the identifier pads the table to whole blocks of 256
// states and lays it out anew in the same memory.
inline constexpr std::size_t kNextmoveSpareStates = 511;

// Feature lists flattened for the counting loop: the states with a
// non-empty list, ascending; offsets (one per such state, then the end)
// into feats.
struct FlatOutputs {
  std::vector<std::uint32_t> states, offsets, feats;
};

// Parses and validates the record (shapes, state numbers, feature indices).
// With `flat`, the feature lists go there and tk_output stays empty.
ModelRecord read_record(std::string_view bytes, FlatOutputs* flat = nullptr);
// Writes the record. nb_ptc uses the code book when it has at most 256
// distinct values, in sparse rows when that is smaller; the automaton in
// the trie and derived forms when it has their shape, else `row_base`
// (optional, one per state) names for each state an earlier state whose row
// it mostly repeats, or -1.
std::string write_record(const ModelRecord& record, const std::vector<std::int32_t>& row_base = {});

// The whole envelope: base64 text -> record, and back (with one line break
// before and after the data).
ModelRecord decode_model_text(std::string_view text, FlatOutputs* flat = nullptr);
std::string encode_model_text(const ModelRecord& record, const std::vector<std::int32_t>& row_base = {},
                              int block_size_100k = 9);

}  // namespace zemo::langid
