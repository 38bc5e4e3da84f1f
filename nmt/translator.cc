// Translator: source preparation, batched beam search and greedy search over
// the incremental decoder, with the reference's selection, finishing and
// normalisation rules.
#include "nmt/translator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "nmt/model.h"
#include "nmt/ops.h"
#include "nmt/select.h"
#include "nmt/transformer.h"

namespace zemo::nmt {

namespace {

// Finite, so it can be written into a logit and still lose to an ordinary one when the greedy
// search takes the maximum.
constexpr float kLowest = std::numeric_limits<float>::lowest();

// One ended hypothesis. The search stores the raw cumulative score here, and finalize later
// divides it by the length penalty, so score is normalised only after that.
struct Finished {
  std::vector<int> ids;  // prefix included, end token included when it ended with one
  float score = 0;       // normalised
};

}  // namespace

// State of one translator. Rows of the token history, beam_score and the decoder cache are
// physical: beam k of sentence s lives in row s * B + k for the whole batch. The row_* vectors
// instead describe the packed rows of a single decoder step.
struct Translator::Impl {
  std::unique_ptr<Model> model;
  Encoder encoder;
  Decoder decoder;
  std::mutex mutex;  // one batch at a time
  TranslatorStats stats;

  // Per-call buffers, kept so that decoding steps allocate nothing.
  std::vector<float> memory, logits, cand;
  // tok_hist is laid out [physical row][max_len] and holds the output tokens, forced prefix
  // included; tok_tmp has the same layout for the beams of one sentence.
  std::vector<int> ids_buf, tok_hist, tok_tmp, beam_tok, beam_origin;
  std::vector<float> beam_score, cand_score, score_tmp;
  std::vector<int> row_phys, row_sent, row_tok, cand_tok, cand_origin;
  // Per row: log-softmax shift and best candidates (raw logits, indices).
  std::vector<float> row_shift, row_top_x, sel_score;
  std::vector<int> row_top_i;

  // The encoder and decoder keep references to *model, so model must stay declared before them:
  // members are initialised in declaration order.
  explicit Impl(std::unique_ptr<Model> m) : model(std::move(m)), encoder(*model), decoder(*model) {}

  std::vector<TranslationResult> run(const std::vector<std::vector<std::string>>& source,
                                     const TranslationOptions& opt,
                                     const std::vector<std::vector<std::string>>* target_prefix);
};

Translator::Translator(const std::string& model_dir, const TranslatorOptions& options) {
  if (options.device != "cpu")
    throw std::runtime_error("unsupported device \"" + options.device + "\" (only \"cpu\")");
  if (options.inter_threads < 1) throw std::runtime_error("inter_threads must be at least 1");
  if (options.intra_threads < 0) throw std::runtime_error("intra_threads must not be negative");
  int intra = options.intra_threads;
  // Zero means choose automatically, between 1 and 4. hardware_concurrency may return 0 when the
  // count is unknown, which gives 1; 2 cores give 2 and 16 give 4.
  if (intra == 0) intra = std::max(1, std::min(4, static_cast<int>(std::thread::hardware_concurrency())));
  kernels::set_num_threads(intra);
  impl_ = std::make_unique<Impl>(Model::load(model_dir, options.compute_type));
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header just
// declares that type.
Translator::~Translator() = default;

// The flag is process-wide, so it switches timing for all translators at once.
void Translator::set_profiling(bool on) { profile::enabled = on; }

// generated_tokens belongs to this translator; the timings and decoder counters are copied from
// the process-wide profile variables and so include the work of other translators.
TranslatorStats Translator::stats() const {
  TranslatorStats s = impl_->stats;
  s.gemm_seconds = profile::gemm_seconds;
  s.decoder_steps = profile::decoder_steps;
  s.decoder_seconds = profile::decoder_seconds;
  s.decoder_gemm_seconds = profile::decoder_gemm_seconds;
  s.decoder_macs = profile::decoder_macs;
  s.decoder_weight_bytes = profile::decoder_weight_bytes;
  for (int p = 0; p < profile::part_count; ++p) s.parts.emplace_back(profile::part_names[p], profile::part_seconds[p]);
  return s;
}

std::vector<TranslationResult> Translator::translate_batch(const std::vector<std::vector<std::string>>& source,
                                                           const TranslationOptions& options,
                                                           const std::vector<std::vector<std::string>>* target_prefix) {
  // Held for the whole call, since run works in the buffers of Impl and in the decoder's cache.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const ModelFile& file = *impl_->model->file;
  // Before: no work on a file known to have changed. After: a change during
  // the work (weights read as zeros or as the new bytes) voids its results.
  const char* what = "model.bin of the loaded model was changed on disk while in use; load it again";
  if (file.changed()) throw ModelFileChanged(what);
  std::vector<TranslationResult> results;
  try {
    results = impl_->run(source, options, target_prefix);
  } catch (const std::exception&) {
    // A changed file can itself be the cause of the error, so that explanation takes precedence.
    // Otherwise the original exception is rethrown with its type intact.
    if (file.changed()) throw ModelFileChanged(what);
    throw;
  }
  if (file.changed()) throw ModelFileChanged(what);
  return results;
}

// Prepares ids and prefixes, encodes the non-empty sentences together, then advances all
// unfinished ones by one token per decoder step. Each sentence leaves the batch when finalize
// writes its result at its original position.
std::vector<TranslationResult> Translator::Impl::run(const std::vector<std::vector<std::string>>& source,
                                                     const TranslationOptions& opt,
                                                     const std::vector<std::vector<std::string>>* target_prefix) {
  Model& M = *model;
  if (opt.beam_size < 1) throw std::runtime_error("beam_size must be at least 1");
  if (opt.max_decoding_length < 1) throw std::runtime_error("max_decoding_length must be at least 1");
  if (opt.num_hypotheses < 1 || opt.num_hypotheses > opt.beam_size)
    throw std::runtime_error("num_hypotheses must be between 1 and beam_size");
  if (target_prefix && target_prefix->size() != source.size())
    throw std::runtime_error("target_prefix must hold one token list per batch item");
  const int batch = static_cast<int>(source.size());
  const int B = opt.beam_size;
  const int max_len = opt.max_decoding_length;
  // Width of a logits row, taken from the projection and not from the vocabulary; this is why eos
  // is checked against V before it is used as an index.
  const int V = M.projection.out;
  const Vocabulary& sv = M.source_vocab;
  const Vocabulary& tv = M.target_vocab;
  const int eos = tv.id(M.config.eos_token);
  std::vector<TranslationResult> results(static_cast<std::size_t>(batch));

  // Source ids; sentences with nothing to encode are answered from their prefix.
  const int src_bos = sv.id(M.config.bos_token), src_eos = sv.id(M.config.eos_token);
  std::vector<std::vector<int>> src_ids;
  std::vector<std::vector<int>> prefixes;  // forced decoder outputs per encoded sentence
  std::vector<int> start_ids, batch_index;
  for (int b = 0; b < batch; ++b) {
    std::vector<int> ids;
    if (M.config.add_source_bos) ids.push_back(src_bos);
    for (const auto& t : source[b]) ids.push_back(sv.id(t));
    if (M.config.add_source_eos) ids.push_back(src_eos);
    // Zero or a negative max_input_length leaves the source uncut. The limit counts the added
    // special tokens too.
    const std::size_t limit = static_cast<std::size_t>(std::max(0, opt.max_input_length));
    if (limit > 0 && ids.size() > limit) {
      // Truncation keeps the closing end token: with limit 4, a b c d e eos becomes a b c eos.
      if (ids.back() == src_eos) {
        ids.resize(limit - 1);
        ids.push_back(src_eos);
      } else if (ids.size() >= 2 && ids[ids.size() - 2] == src_eos && limit >= 2) {
        // Here one more token follows the end token and both are kept: with limit 4, a b c d eos x
        // becomes a b eos x.
        const int last = ids.back();
        ids.resize(limit - 2);
        ids.push_back(src_eos);
        ids.push_back(last);
      } else {
        ids.resize(limit);
      }
    }
    std::vector<int> prefix;
    if (target_prefix)
      for (const auto& t : (*target_prefix)[b]) prefix.push_back(tv.id(t));
    int start;
    if (M.config.decoder_start_token) {
      start = tv.id(*M.config.decoder_start_token);
    } else {
      // Checked before the empty-source case below, so an empty sentence also needs a prefix with
      // such a model.
      if (prefix.empty())
        throw std::runtime_error("this model has no decoder start token: every target prefix must begin with one");
      // The first prefix token becomes the decoder's first input and leaves the prefix, so it does
      // not appear in the output.
      start = prefix.front();
      prefix.erase(prefix.begin());
    }
    // "Empty" = nothing but the specials added above.
    std::size_t content = source[b].size();
    // Tests the caller's tokens, not ids, which may already hold the specials. Such a sentence
    // skips the encoder and returns its prefix, cut to max_len, as num_hypotheses equal hypotheses
    // with score 0.
    if (content == 0) {
      TranslationResult& r = results[b];
      const std::size_t keep = std::min(prefix.size(), static_cast<std::size_t>(max_len));
      for (std::size_t i = 0; i < keep; ++i) r.tokens.push_back(tv.token(prefix[i]));
      r.score = 0;
      for (int h = 0; h < opt.num_hypotheses; ++h) r.hypotheses.push_back({r.tokens, 0.0f});
      continue;
    }
    src_ids.push_back(std::move(ids));
    prefixes.push_back(std::move(prefix));
    start_ids.push_back(start);
    // Maps the packed sentence index back to the batch: if item 1 of three is empty, this holds 0
    // and 2.
    batch_index.push_back(b);
  }
  const int S = static_cast<int>(src_ids.size());
  if (S == 0) return results;

  // Encoder.
  int longest_src = 0;
  for (const auto& s : src_ids) longest_src = std::max(longest_src, static_cast<int>(s.size()));
  // Positions are requested before any forward pass: the source needs its longest sentence,
  // specials included, and the target needs max_len because steps run from 0 to max_len - 1.
  M.source_positions.ensure(longest_src);
  M.target_positions.ensure(max_len);
  encoder.encode(src_ids, memory);
  std::vector<int> offsets(static_cast<std::size_t>(S)), lengths(static_cast<std::size_t>(S));
  // Offsets are running sums in encoder rows: lengths 3, 5, 2 give offsets 0, 3, 8.
  for (int s = 0, off = 0; s < S; ++s) {
    offsets[s] = off;
    lengths[s] = static_cast<int>(src_ids[s].size());
    off += lengths[s];
  }

  const int rows = S * B;
  decoder.start(memory.data(), offsets, lengths, rows, max_len);
  const std::size_t RL = static_cast<std::size_t>(rows) * max_len;
  // Buffers never shrink between calls, so their size() can exceed what this batch needs. Code
  // below must use rows, C and the like as bounds instead.
  auto grow_i = [](std::vector<int>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
  };
  auto grow_f = [](std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
  };
  grow_f(logits, static_cast<std::size_t>(rows) * V);
  grow_i(tok_hist, RL);
  grow_i(tok_tmp, static_cast<std::size_t>(B) * max_len);
  grow_f(beam_score, static_cast<std::size_t>(rows));
  grow_i(row_phys, static_cast<std::size_t>(rows));
  grow_i(row_sent, static_cast<std::size_t>(rows));
  grow_i(row_tok, static_cast<std::size_t>(rows));
  grow_f(cand, static_cast<std::size_t>(B) * V);
  grow_i(ids_buf, static_cast<std::size_t>(B) * V);
  // Twice the beam leaves enough replacements: each of at most B rows can offer the end token
  // once, so at least B of 2B candidates are other tokens when the vocabulary is large enough to
  // supply 2B.
  const int C = 2 * B;
  grow_i(cand_tok, static_cast<std::size_t>(C));
  grow_i(cand_origin, static_cast<std::size_t>(C));
  grow_f(cand_score, static_cast<std::size_t>(C));
  grow_f(row_shift, static_cast<std::size_t>(rows));
  // Candidates kept per row: c + 1 for the merge when every sentence can use it.
  const int row_k = C + 1 <= 32 && V >= C + 1 && B <= 16 ? C + 1 : 1;
  grow_f(row_top_x, static_cast<std::size_t>(rows) * row_k);
  grow_i(row_top_i, static_cast<std::size_t>(rows) * row_k);
  grow_f(sel_score, static_cast<std::size_t>(C));
  std::vector<int> dst(static_cast<std::size_t>(B)), src(static_cast<std::size_t>(B));
  std::vector<int> slot_cand(static_cast<std::size_t>(B));

  std::vector<char> done(static_cast<std::size_t>(S), 0);
  std::vector<int> live(static_cast<std::size_t>(S), B);  // beams per sentence after step 0
  std::vector<char> top_finished(static_cast<std::size_t>(S), 0);
  std::vector<std::vector<Finished>> finished(static_cast<std::size_t>(S));
  std::fill(beam_score.begin(), beam_score.begin() + rows, 0.0f);
  const bool greedy = B == 1;
  // Greedy search without scores can skip the log-softmax, because it does not change which token
  // is largest.
  const bool log_probs = !greedy || opt.return_scores;
  const float lp = opt.length_penalty;
  const std::size_t collect = static_cast<std::size_t>(B);  // round(beam_size · patience), patience 1

  // Ends sentence s: normalises, ranks and copies out its hypotheses. The score is divided by
  // length to the power lp, where the length counts the prefix and the end token; -6 over 4 tokens
  // with penalty 1 becomes -1.5.
  auto finalize = [&](int s) {
    auto& hyps = finished[s];
    for (auto& h : hyps) h.score = h.score / std::pow(static_cast<float>(h.ids.size()), lp);
    std::vector<int> order(hyps.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts indices, so the hypotheses themselves stay in place.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return hyps[a].score > hyps[b].score; });
    TranslationResult& r = results[batch_index[s]];
    const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(opt.num_hypotheses));
    for (std::size_t i = 0; i < keep; ++i) {
      const Finished& h = hyps[order[i]];
      Hypothesis out;
      std::size_t n = h.ids.size();
      // The end token counted towards the length above but is not returned.
      if (n > 0 && h.ids.back() == eos) --n;
      for (std::size_t j = 0; j < n; ++j) out.tokens.push_back(tv.token(h.ids[j]));
      out.score = opt.return_scores ? h.score : 0.0f;
      // Counts the best hypothesis alone, without its prefix: 7 tokens with a prefix of 2 add 5.
      // The min keeps the count at zero or above when max_len cut the prefix short.
      stats.generated_tokens +=
          i == 0 ? static_cast<long long>(n) - static_cast<long long>(std::min(n, prefixes[s].size())) : 0;
      r.hypotheses.push_back(std::move(out));
    }
    if (!r.hypotheses.empty()) {
      r.tokens = r.hypotheses.front().tokens;
      r.score = r.hypotheses.front().score;
    }
    // From the next step on, this sentence gets no decoder rows.
    done[s] = 1;
  };

  for (int t = 0; t < max_len; ++t) {
    // Rows to run: one per sentence at step 0 (all beams are equal), B after.
    int m = 0;
    // Packs the rows of unfinished sentences without gaps. With beam 4 and sentence 1 of three
    // done, physical rows 0-3 and 8-11 become logits rows 0-7. The selection loop below must visit
    // sentences in the same order.
    for (int s = 0; s < S; ++s) {
      if (done[s]) continue;
      const int n_rows = (t == 0 || greedy) ? 1 : live[s];
      for (int k = 0; k < n_rows; ++k) {
        const int p = s * B + k;
        row_phys[m] = p;
        row_sent[m] = s;
        row_tok[m] = t == 0 ? start_ids[s] : tok_hist[static_cast<std::size_t>(p) * max_len + t - 1];
        ++m;
      }
    }
    if (m == 0) break;
    decoder.step(t, m, row_phys.data(), row_sent.data(), row_tok.data(), logits.data());
    profile::PartTimer beam_timer(profile::beam);  // the rest of the step is the search's
    const bool bar_eos = t < opt.min_decoding_length && eos >= 0 && eos < V;
    if (greedy) {
      float* lg = logits.data();
      kernels::parallel_for(m, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
          float* lr = lg + static_cast<std::size_t>(r) * V;
          // Done before the log-softmax, so the other tokens are normalised without the end
          // token's share.
          if (bar_eos) lr[eos] = kLowest;
          if (log_probs) ops::log_softmax(lr, V);
        }
      });
    } else {
      // Log-softmax and each row's best candidates in one read-only pass per
      // row, on the pool; the per-sentence merge below falls back to the
      // materialised log-probabilities when it needs the full ordering.
      float* lg = logits.data();
      kernels::parallel_for(m, [&](int begin, int end) {
        for (int r = begin; r < end; ++r)
          select_row(lg + static_cast<std::size_t>(r) * V, V, row_k, bar_eos ? eos : -1, row_shift.data() + r,
                     row_top_x.data() + static_cast<std::size_t>(r) * row_k,
                     row_top_i.data() + static_cast<std::size_t>(r) * row_k);
      });
    }
    int r0 = 0;  // first row of the current sentence in `logits`
    for (int s = 0; s < S; ++s) {
      if (done[s]) continue;
      const std::vector<int>& prefix = prefixes[s];
      const int plen = static_cast<int>(prefix.size());
      const bool last = t + 1 == max_len;
      if (greedy) {
        const float* lr = logits.data() + static_cast<std::size_t>(r0) * V;
        const int p = s * B;
        int tok;
        float add = 0;
        // A forced token replaces the decoder's choice and adds nothing to the score.
        if (t < plen) {
          tok = prefix[t];
        } else {
          // On a tie the lowest token id wins, as max_element returns the first maximum.
          tok = static_cast<int>(std::max_element(lr, lr + V) - lr);
          add = lr[tok];
        }
        beam_score[p] += add;
        tok_hist[static_cast<std::size_t>(p) * max_len + t] = tok;
        // Source and destination are the same row: the single beam simply continues its own cached
        // history through step t.
        decoder.reorder(t, 1, &p, &p);
        // An end token inside the forced prefix does not end the sentence; reaching max_len does,
        // whatever the token.
        if ((tok == eos && t >= plen) || last) {
          Finished f;
          f.ids.assign(tok_hist.begin() + static_cast<std::ptrdiff_t>(p) * max_len,
                       tok_hist.begin() + static_cast<std::ptrdiff_t>(p) * max_len + t + 1);
          f.score = beam_score[p];
          finished[s].push_back(std::move(f));
          finalize(s);
        }
        r0 += 1;
        continue;
      }

      // Beam search: candidates over the sentence's rows.
      const int n_rows = t == 0 ? 1 : live[s];
      const int n = n_rows * V;
      int* ids = ids_buf.data();
      // A small vocabulary can offer fewer than 2B candidates, above all at step 0 with its single
      // row: V = 3 and beam 4 give 3.
      const int c_n = std::min(C, n);
      const float* cs = cand.data();
      // The order of the tests matters: select_merge runs only when each row kept one candidate
      // more than needed and the fast path applies. If it returns false, the full ordering below
      // takes over.
      const bool merged = row_k == c_n + 1 && select_fast_possible(n_rows, V, c_n) &&
                          select_merge(beam_score.data() + s * B, t > 0, n_rows, V, c_n, row_shift.data() + r0,
                                       row_top_x.data() + static_cast<std::size_t>(r0) * row_k,
                                       row_top_i.data() + static_cast<std::size_t>(r0) * row_k, ids, sel_score.data());
      if (merged) {
        for (int c = 0; c < c_n; ++c) {
          // Candidates are numbered row * V + token: with V = 1000, 2345 is token 345 from beam 2.
          cand_tok[c] = ids[c] % V;
          cand_origin[c] = ids[c] / V;
          cand_score[c] = sel_score[c];
        }
      } else {
        // Adding each row's shift turns its raw logits into log-probabilities in place, for the
        // rows of this sentence.
        float* lr0 = logits.data() + static_cast<std::size_t>(r0) * V;
        for (int b = 0; b < n_rows; ++b) {
          float* lr = lr0 + static_cast<std::size_t>(b) * V;
          const float shift = row_shift[r0 + b];
          for (int v = 0; v < V; ++v) lr[v] += shift;
        }
        top_candidates(lr0, beam_score.data() + s * B, t > 0, n_rows, V, c_n, ids, cand.data());
        for (int c = 0; c < c_n; ++c) {
          cand_tok[c] = ids[c] % V;
          cand_origin[c] = ids[c] / V;
          // Here scores are looked up by flat candidate number, unlike sel_score, which is in
          // candidate order.
          cand_score[c] = cs[ids[c]];
        }
      }
      // While the prefix lasts, all slots copy beam 0 with the forced token. The first restarts at
      // score 0 and the rest sit at -1e10; with equal scores, the first free step would pick the
      // same continuation several times.
      if (t < plen) {
        for (int c = 0; c < c_n; ++c) {
          cand_tok[c] = prefix[t];
          cand_origin[c] = 0;
          cand_score[c] = c == 0 ? 0.0f : -1e10f;
        }
      } else if (t == plen && plen > 0) {
        // Right after the prefix, an end token that is not the top candidate is replaced by token
        // 0 with a score too low to compete.
        for (int c = 1; c < c_n; ++c)
          if (cand_tok[c] == eos) {
            cand_tok[c] = 0;
            cand_score[c] = -1e10f;
          }
      }
      const int slots = std::min(B, c_n);
      // First spare candidate. With beam 4, if slot 1 ends it takes candidate 4, or 5 when 4 is
      // the end token as well; spares are handed out once each.
      int next = slots;
      for (int k = 0; k < slots; ++k) {
        slot_cand[k] = k;
        if ((cand_tok[k] == eos && t >= plen) || last) {
          Finished f;
          const int o = s * B + cand_origin[k];
          // Copies t tokens from the origin beam, whose history does not yet hold this step's
          // token; that one is appended next.
          f.ids.assign(tok_hist.begin() + static_cast<std::ptrdiff_t>(o) * max_len,
                       tok_hist.begin() + static_cast<std::ptrdiff_t>(o) * max_len + t);
          f.ids.push_back(cand_tok[k]);
          f.score = cand_score[k];
          finished[s].push_back(std::move(f));
          if (k == 0) top_finished[s] = 1;
          while (next < c_n && cand_tok[next] == eos) ++next;
          if (next < c_n) slot_cand[k] = next++;
        }
      }
      bool stop = last;
      if (!stop) {
        // With no length penalty a sum of log-probabilities can only fall as tokens are added, so
        // nothing overtakes a top candidate that has ended. With a penalty a longer hypothesis may
        // still rank higher, so the search waits for a full beam of finished ones.
        if (lp == 0.0f) stop = top_finished[s] && finished[s].size() >= static_cast<std::size_t>(opt.num_hypotheses);
        else stop = finished[s].size() >= collect;
      }
      if (stop) {
        finalize(s);
      } else {
        // Slots continue from their origin beams: token history, score, cache.
        for (int k = 0; k < slots; ++k) {
          const int c = slot_cand[k];
          const int o = s * B + cand_origin[c];
          // All new histories are built aside first, because slots can share or swap origins: if
          // slot 0 continues beam 1 and slot 1 continues beam 0, copying directly would overwrite
          // beam 0 before it is read.
          int* tmp = tok_tmp.data() + static_cast<std::size_t>(k) * max_len;
          std::copy(tok_hist.begin() + static_cast<std::ptrdiff_t>(o) * max_len,
                    tok_hist.begin() + static_cast<std::ptrdiff_t>(o) * max_len + t, tmp);
          tmp[t] = cand_tok[c];
          dst[k] = s * B + k;
          src[k] = o;
        }
        for (int k = 0; k < slots; ++k) {
          std::copy(tok_tmp.begin() + static_cast<std::ptrdiff_t>(k) * max_len,
                    tok_tmp.begin() + static_cast<std::ptrdiff_t>(k) * max_len + t + 1,
                    tok_hist.begin() + static_cast<std::ptrdiff_t>(s * B + k) * max_len);
          beam_score[s * B + k] = cand_score[slot_cand[k]];
        }
        // The decoder cache must follow the same moves as the token history before the next step
        // reads it.
        decoder.reorder(t, slots, dst.data(), src.data());
        // Below B when the vocabulary offered too few candidates; the next step then runs just
        // these rows.
        live[s] = slots;
      }
      // Advances by the rows this step ran, not by live[s], which may have just changed.
      r0 += n_rows;
    }
  }
  return results;
}

}  // namespace zemo::nmt
