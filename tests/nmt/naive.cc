/*
 * Translates one sentence with a TinyModel by plain loops in double precision, choosing the most
 * probable token at each step. greedy encodes the source once, then runs the decoder again over
 * the whole prefix for every new token and adds up log-probabilities. The layers live in Net,
 * which looks weights up by name in the model and changes nothing in it, so a step depends only on
 * the weights, the encoder output and the tokens chosen so far. A weight that is needed but absent
 * raises an error.
 */
#include "tests/nmt/naive.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <map>
#include <stdexcept>

namespace zemo::nmt::naive {

namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;  // rows

// Holds the model by reference, so the model must outlive it. greedy fills the members by
// position: model, width, then the epsilon used by norm.
struct Net {
  const writer::TinyModel& m;
  int d;
  double eps;

  const std::vector<float>& w(const std::string& name) const {
    auto it = m.weights.find(name);
    if (it == m.weights.end()) throw std::runtime_error("naive: no " + name);
    return it->second;
  }
  bool has(const std::string& name) const { return m.weights.count(name) != 0; }

  // Takes the output size from the weight count, with rows stored one after another: 192 weights
  // on an input of 8 give 24 outputs. The input length must therefore be the true row width. A
  // missing bias counts as zero, while a missing weight throws.
  Vec linear(const std::string& scope, const Vec& x) const {
    const auto& W = w(scope + "/weight");
    const int in = static_cast<int>(x.size()), out = static_cast<int>(W.size()) / in;
    Vec y(out, 0.0);
    for (int o = 0; o < out; ++o) {
      double s = 0;
      for (int i = 0; i < in; ++i) s += W[static_cast<std::size_t>(o) * in + i] * x[i];
      y[o] = s + (has(scope + "/bias") ? w(scope + "/bias")[o] : 0.0);
    }
    return y;
  }
  // Divides the squared deviations by n, not n - 1. With eps inside the root, a constant vector
  // gives beta instead of a division by zero.
  Vec norm(const std::string& scope, const Vec& x) const {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= x.size();
    for (double v : x) var += (v - mean) * (v - mean);
    var /= x.size();
    Vec y(x.size());
    const auto& g = w(scope + "/gamma");
    const auto& b = w(scope + "/beta");
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps) * g[i] + b[i];
    return y;
  }
  // The codes select ReLU, GELU by its tanh formula, SiLU, GELU by erf, GELU by its sigmoid
  // approximation, tanh and sigmoid, in order from 0 to 6; other codes throw.
  double act(double v) const {
    switch (m.options.activation) {
      case 0: return std::max(v, 0.0);
      case 1: return 0.5 * v * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (v + 0.044715 * v * v * v)));
      case 2: return v / (1 + std::exp(-v));
      case 3: return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
      case 4: return v / (1 + std::exp(-1.702 * v));
      case 5: return std::tanh(v);
      case 6: return 1 / (1 + std::exp(-v));
    }
    throw std::runtime_error("naive: activation");
  }
  Vec position(const std::string& side, int t) const {
    Vec p(d);
    // Models with relative positions add nothing to the embedding, because attention brings in the
    // distances itself.
    if (m.options.relative_positions > 0) return Vec(d, 0.0);
    if (m.options.positions == writer::Positions::generated) {
      const int half = d / 2;
      for (int j = 0; j < half; ++j) {
        // Rates fall geometrically from 1 to 1/10000: with d = 8 they are 1, about 0.046, about
        // 0.0022 and 0.0001. Dividing by half - 1 needs d to be at least 4. Positions count from
        // 1, with the sines in the first half and the cosines in the second.
        const double ts = std::exp(-std::log(10000.0) / (half - 1) * j);
        p[j] = std::sin((t + 1) * ts);
        p[half + j] = std::cos((t + 1) * ts);
      }
    } else {
      // Row t of the stored table; t has to stay below its row count.
      const auto& tab = w(side + "/position_encodings/encodings");
      for (int j = 0; j < d; ++j) p[j] = tab[static_cast<std::size_t>(t) * d + j];
    }
    return p;
  }
  Vec embed(const std::string& name, int id, const std::string& side, int t) const {
    const auto& E = w(name);
    const double scale = m.options.scale_embeddings ? std::sqrt(static_cast<double>(d)) : 1.0;
    Vec x(d);
    Vec p = position(side, t);
    // Only the embedding is scaled, by the square root of d where the option is set; the position
    // is added unscaled.
    for (int j = 0; j < d; ++j) x[j] = E[static_cast<std::size_t>(id) * d + j] * scale + p[j];
    return x;
  }
  // Multi-head attention of queries q over keys k / values v (all d wide).
  // With `relative` (a self-attention scope of a relative-position model),
  // query i sits at position i + q_offset and key j at j; both terms use the
  // table row of the clipped distance.
  Mat attention(const Mat& q, const Mat& k, const Mat& v, const std::string& relative = "", int q_offset = 0) const {
    const int H = m.options.heads, dh = d / H, M = m.options.relative_positions;
    const std::vector<float>* rk = relative.empty() ? nullptr : &w(relative + "/relative_position_keys");
    const std::vector<float>* rv = relative.empty() ? nullptr : &w(relative + "/relative_position_values");
    // Gives the offset of the table row for the distance j - i. With M = 2 and dh = 4, a key 3
    // places ahead is clipped to 2 and uses row 4, offset 16, while a key 5 places behind uses row
    // 0.
    auto row = [&](std::size_t i, std::size_t j) {
      const int dist = static_cast<int>(j) - (static_cast<int>(i) + q_offset);
      return static_cast<std::size_t>(std::clamp(dist, -M, M) + M) * dh;
    };
    Mat out(q.size(), Vec(d, 0.0));
    for (std::size_t i = 0; i < q.size(); ++i)
      for (int h = 0; h < H; ++h) {
        Vec s(k.size());
        double mx = -1e300;
        for (std::size_t j = 0; j < k.size(); ++j) {
          double dot = 0;
          for (int c = 0; c < dh; ++c) dot += q[i][h * dh + c] * k[j][h * dh + c];
          // Added before the division below, so the relative term is scaled by the root of dh
          // together with the dot product.
          if (rk)
            for (int c = 0; c < dh; ++c) dot += q[i][h * dh + c] * (*rk)[row(i, j) + c];
          s[j] = dot / std::sqrt(static_cast<double>(dh));
          mx = std::max(mx, s[j]);
        }
        double z = 0;
        // Replaces each score by its exponential while summing them. Subtracting the maximum makes
        // the largest exponent 0, so exp cannot overflow, and the ratios s[j] / z stay the same.
        for (auto& x : s) z += (x = std::exp(x - mx));
        for (std::size_t j = 0; j < k.size(); ++j)
          for (int c = 0; c < dh; ++c)
            out[i][h * dh + c] += s[j] / z * (v[j][h * dh + c] + (rv ? (*rv)[row(i, j) + c] : 0.0));
      }
    return out;
  }
  // x = x + sublayer(x) with the model's norm placement.
  template <typename F>
  void block(Mat& x, const std::string& norm_scope, F sublayer) const {
    const bool pre = m.options.pre_norm;
    // The copy lets pre-norm models feed normalized rows to the sublayer while x keeps the raw
    // values for the residual sum. Post-norm models normalize that sum instead.
    Mat in = x;
    if (pre)
      for (auto& r : in) r = norm(norm_scope, r);
    Mat y = sublayer(in);
    for (std::size_t i = 0; i < x.size(); ++i) {
      for (int j = 0; j < d; ++j) x[i][j] += y[i][j];
      if (!pre) x[i] = norm(norm_scope, x[i]);
    }
  }
  Mat ffn(const std::string& p, const Mat& in) const {
    Mat out;
    for (const auto& r : in) {
      Vec h = linear(p + "/ffn/linear_0", r);
      for (auto& v : h) v = act(v);
      out.push_back(linear(p + "/ffn/linear_1", h));
    }
    return out;
  }
};

Vec slice(const Vec& v, int from, int n) { return Vec(v.begin() + from, v.begin() + from + n); }

}  // namespace

// Returns the tokens without start and end markers, and the mean log-probability per generated
// token. max_length must be at least 1, as the score is divided by the number of generated tokens.
Result greedy(const writer::TinyModel& model, const std::vector<std::string>& source, int max_length) {
  const auto& o = model.options;
  Net net{model, o.d_model, o.layer_norm_epsilon ? *o.layer_norm_epsilon : 1e-5};
  const int d = o.d_model;
  auto id_of = [](const std::vector<std::string>& vocab, const std::string& t) {
    auto it = std::find(vocab.begin(), vocab.end(), t);
    return it == vocab.end() ? 0 : static_cast<int>(it - vocab.begin());  // <unk> is id 0 in writer vocabularies
  };
  // Encoder.
  Mat x;
  for (std::size_t t = 0; t < source.size(); ++t)
    x.push_back(net.embed("encoder/embeddings_0/weight", id_of(model.source_tokens, source[t]), "encoder", static_cast<int>(t)));
  for (int l = 0; l < o.encoder_layers; ++l) {
    const std::string p = "encoder/layer_" + std::to_string(l);
    net.block(x, p + "/self_attention/layer_norm", [&](const Mat& in) {
      Mat q, k, v;
      for (const auto& r : in) {
        Vec qkv = net.linear(p + "/self_attention/linear_0", r);
        // One product gives query, key and value side by side: for d = 8 they are entries 0 to 7,
        // 8 to 15 and 16 to 23.
        q.push_back(slice(qkv, 0, d));
        k.push_back(slice(qkv, d, d));
        v.push_back(slice(qkv, 2 * d, d));
      }
      Mat c = net.attention(q, k, v, o.relative_positions > 0 ? p + "/self_attention" : "");
      for (auto& r : c) r = net.linear(p + "/self_attention/linear_1", r);
      return c;
    });
    net.block(x, p + "/ffn/layer_norm", [&](const Mat& in) { return net.ffn(p, in); });
  }
  if (o.pre_norm)
    for (auto& r : x) r = net.norm("encoder/layer_norm", r);
  // The encoder output stays fixed from here on; every decoder step reads it. In pre-norm models
  // it has just had the final norm that their layers leave out.
  const Mat memory = x;

  // Greedy decoding, recomputing the whole prefix each step (no cache).
  const int eos = 3, bos = 2;
  std::vector<int> out = {bos};
  double score = 0;
  for (int step = 0; step < max_length; ++step) {
    Mat y;
    for (std::size_t t = 0; t < out.size(); ++t)
      y.push_back(net.embed("decoder/embeddings/weight", out[t], "decoder", static_cast<int>(t)));
    for (int l = 0; l < o.decoder_layers; ++l) {
      const std::string p = "decoder/layer_" + std::to_string(l);
      net.block(y, p + "/self_attention/layer_norm", [&](const Mat& in) {
        Mat c(in.size());
        Mat q, k, v;
        for (const auto& r : in) {
          Vec qkv = net.linear(p + "/self_attention/linear_0", r);
          q.push_back(slice(qkv, 0, d));
          k.push_back(slice(qkv, d, d));
          v.push_back(slice(qkv, 2 * d, d));
        }
        for (std::size_t i = 0; i < in.size(); ++i) {  // causal
          // Position i sees only keys and values 0 to i, which takes the place of a mask.
          Mat ki(k.begin(), k.begin() + i + 1), vi(v.begin(), v.begin() + i + 1);
          // The single query has index 0 inside attention, so its true position is passed as the
          // offset: for i = 2, keys 0, 1 and 2 lie at distances -2, -1 and 0.
          c[i] = net.linear(p + "/self_attention/linear_1",
                            net.attention({q[i]}, ki, vi, o.relative_positions > 0 ? p + "/self_attention" : "",
                                          static_cast<int>(i))[0]);
        }
        return c;
      });
      net.block(y, p + "/attention/layer_norm", [&](const Mat& in) {
        Mat k, v, q;
        for (const auto& r : memory) {
          // Keys and values come from the encoder output, two widths in one product, and queries
          // from the decoder rows. The block normalizes only the decoder side.
          Vec kv = net.linear(p + "/attention/linear_1", r);
          k.push_back(slice(kv, 0, d));
          v.push_back(slice(kv, d, d));
        }
        for (const auto& r : in) q.push_back(net.linear(p + "/attention/linear_0", r));
        Mat c = net.attention(q, k, v);
        for (auto& r : c) r = net.linear(p + "/attention/linear_2", r);
        return c;
      });
      net.block(y, p + "/ffn/layer_norm", [&](const Mat& in) { return net.ffn(p, in); });
    }
    Vec last = y.back();
    if (o.pre_norm) last = net.norm("decoder/layer_norm", last);
    Vec logits = net.linear("decoder/projection", last);
    // Bars the end token from the first step, so at least one other token is produced. Its
    // exponential then becomes 0, which also takes it out of the probability sum.
    if (step == 0) logits[eos] = -1e300;
    double mx = *std::max_element(logits.begin(), logits.end()), z = 0;
    for (double v : logits) z += std::exp(v - mx);
    const int best = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // Log-softmax of the chosen token. As best has the maximum logit, this adds -log(z): two equal
    // logits far above the rest give z = 2 and about -0.693. On a tie the lowest id wins.
    score += logits[best] - mx - std::log(z);
    out.push_back(best);
    if (best == eos) break;
  }
  Result r;
  // Leaves out the start token but counts the end token: {2, 7, 5, 3} has length 3 and returns two
  // tokens.
  const int len = static_cast<int>(out.size()) - 1;
  r.score = score / len;
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] != eos) r.tokens.push_back(model.target_tokens[out[i]]);
  return r;
}

}  // namespace zemo::nmt::naive
