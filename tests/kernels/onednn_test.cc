// oneDNN's own int8 GEMM where the build has oneDNN: limited to AVX2 it
// clips its sums, which is why the dispatcher refuses it there.
#include <dnnl.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "nmt/kernels/gemm.h"
#include "tests/support/support.h"

namespace zemo::nmt::kernels {
namespace {

// In a child with oneDNN limited to AVX2: oneDNN's own u8s8s32 GEMM clips
// (the hazard is real on this build), and the oneDNN path is refused.
TEST(GemmChild, OnednnWithoutVnniSaturatesAndIsRefused) {
  if (!std::getenv("ZEMO_EXPECT_ONEDNN_SATURATES")) GTEST_SKIP() << "child-process test";
  EXPECT_FALSE(int8_path_available(Int8Path::onednn));
  EXPECT_EQ(static_cast<unsigned>(dnnl_get_effective_cpu_isa()) & 0x40u, 0u);
  const int m = 2, n = 16, k = 256;
  std::vector<std::uint8_t> u(static_cast<std::size_t>(m) * k, 255);
  std::vector<std::int8_t> b(static_cast<std::size_t>(n) * k, 127);
  std::vector<std::int32_t> comp(n, -128 * 127 * k), c(static_cast<std::size_t>(m) * n);
  ASSERT_EQ(dnnl_gemm_u8s8s32('N', 'T', 'R', m, n, k, 1.0f, u.data(), k, 0, b.data(), k, 0, 0.0f, c.data(), n,
                              comp.data()),
            dnnl_success);
  EXPECT_NE(c[0], 127 * 127 * k) << "oneDNN limited to AVX2 no longer saturates; the hazard test lost its meaning";
}

TEST(Int8Dispatch, OnednnLimitedToAvx2SaturatesInAChildProcess) {
  if (!int8_path_available(Int8Path::avx2)) GTEST_SKIP() << "needs AVX2";
  test::RunOptions opt;
  opt.env = {{"ONEDNN_MAX_CPU_ISA", "AVX2"},
             {"DNNL_MAX_CPU_ISA", "AVX2"},
             {"ZEMO_FORCE_ISA", ""},
             {"ZEMO_EXPECT_ONEDNN_SATURATES", "1"}};
  const auto r = test::run({test::self_program().string(), "--gtest_filter=GemmChild.OnednnWithoutVnniSaturatesAndIsRefused"}, opt);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zemo::nmt::kernels
